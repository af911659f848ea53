// Fuzzes what a server can send during authentication: raw NTLM challenge messages, the
// challenge text of CRAM, NTLM and OAuth error replies as it arrives after "334 ", and
// whole AUTH exchanges of the client over the in-memory socket. The first byte picks the
// path; the rest is the server's input. Checked besides the sanitizers: an accepted NTLM
// challenge only names bytes inside it, and one Auth is reported at most once.
#include "support/socket/MemorySocket.h"
#include "smtp/AuthMechanisms.h"
#include "smtp/Ntlm.h"
#include "smtp/SmtpClient.h"

#include <QCoreApplication>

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
    if (challenge.serverChallenge.size() != 8 || challenge.targetName.size() > message.size() ||
        challenge.targetInfo.size() > message.size())
        std::abort();
    const std::string answer = ntlm::authenticateMessage(challenge, {"user", "secret", "", ""}, identity);
    if (answer.size() < 64 + 48)
        std::abort();
}

QCoreApplication& app()
{
    static int argc = 1;
    static char name[] = "fuzz_auth";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

void pump()
{
    for (int i = 0; i < 3; ++i)
        postrix::processMessages();
}

// One Auth with the mechanism `selector` picks; every input line is a server reply.
void clientExchange(std::uint8_t selector, std::string_view replies)
{
    app();
    auto owned = std::make_unique<MemorySocket>();
    MemorySocket* sock = owned.get();
    TSmtpCli cli(std::move(owned));
    cli.Host = "fuzz.example.test";
    cli.SignOn = "fuzz";
    cli.Username = "user";
    cli.Password = "secret";
    cli.OAuthToken = "token";
    cli.TokenExpireDT = std::chrono::system_clock::now() + std::chrono::hours(1);
    int authDone = 0;
    cli.OnRequestDone = [&](QObject*, TSmtpRequest rq, std::uint16_t) {
        if (rq == TSmtpRequest::smtpAuth)
            ++authDone;
    };

    cli.Connect();
    pump();
    sock->PeerSend("220 fuzz\r\n");
    pump();
    cli.Ehlo();
    pump();
    sock->PeerSend("250-fuzz\r\n250 AUTH LOGIN PLAIN CRAM-MD5 CRAM-SHA1 NTLM\r\n");
    pump();
    cli.AuthType = static_cast<TSmtpAuthType>(selector % 9);
    cli.Auth();
    pump();
    std::size_t pos = 0;
    while (pos < replies.size() && cli.State() != TSmtpState::smtpReady) {
        std::size_t end = replies.find('\n', pos);
        end = end == std::string_view::npos ? replies.size() : end + 1;
        sock->PeerSend(std::string(replies.substr(pos, end - pos)) + (replies[end - 1] == '\n' ? "" : "\r\n"));
        pump();
        pos = end;
    }
    if (authDone > 1)
        std::abort();
    cli.Abort();
    pump();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 6) {
    case 0: challengeMessage(input); break;
    case 1: {
        const auth::NtlmResult r = auth::NtlmResponse(input, "user", "secret");
        if (r.response.has_value() == r.malformedChallenge)
            std::abort();
        break;
    }
    case 2: (void)auth::CramResponse(auth::CramHash::md5, input, "user", "secret"); break;
    case 3: (void)auth::CramResponse(auth::CramHash::sha1, input, "user", "secret"); break;
    case 4: (void)auth::OAuthErrorText(input); break;
    default: clientExchange(size > 1 ? data[1] : 0, input.substr(input.empty() ? 0 : 1)); break;
    }
    return 0;
}
