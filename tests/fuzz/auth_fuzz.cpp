// Fuzzes what a server can send during authentication: raw NTLM challenge messages, and
// the challenge text of CRAM, NTLM and OAuth error replies as it arrives after "334 ".
// The first byte picks the path; the rest is the server's input.
#include "smtp/AuthMechanisms.h"
#include "smtp/Ntlm.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace postrix;

namespace {

std::string identity(std::string_view s) { return std::string(s); }

void challengeMessage(std::string_view message)
{
    ntlm::ChallengeMessage challenge;
    try {
        challenge = ntlm::decodeChallengeMessage(message);
    } catch (const ntlm::NtlmFormatError&) {
        return;
    }
    // Whatever was accepted lies inside the message, and an answer can be built from it.
    if (challenge.serverChallenge.size() != 8 || challenge.targetName.size() > message.size()
        || challenge.targetInfo.size() > message.size())
        std::abort();
    const std::string answer = ntlm::authenticateMessage(challenge, {"user", "secret", "", ""}, identity);
    if (answer.size() < 64 + 48)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 5) {
    case 0:
        challengeMessage(input);
        break;
    case 1: {
        const auth::NtlmResult r = auth::NtlmResponse(input, "user", "secret");
        if (r.response.has_value() == r.malformedChallenge)
            std::abort();
        break;
    }
    case 2:
        (void)auth::CramResponse(auth::CramHash::md5, input, "user", "secret");
        break;
    case 3:
        (void)auth::CramResponse(auth::CramHash::sha1, input, "user", "secret");
        break;
    default:
        (void)auth::OAuthErrorText(input);
        break;
    }
    return 0;
}
