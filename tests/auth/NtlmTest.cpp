// NTLM messages: the NTLMv1 example of the protocol documentation (user "User", domain
// "Domain", password "Password", server challenge 0123456789abcdef), a second well-known
// example, the layout of our negotiate message, and strict decoding of challenges.
#include "smtp/Ntlm.h"
#include "smtp/crypto/Digest.h"

#include <gtest/gtest.h>

using namespace postrix;
using namespace postrix::ntlm;

namespace {

std::string unhex(std::string_view hex)
{
    std::string digits;
    for (char c : hex)
        if (c != ' ')
            digits.push_back(c);
    std::string out;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string hex(std::string_view bytes) { return crypto::hexLower(bytes); }

std::string identity(std::string_view s) { return std::string(s); }

unsigned le(std::string_view m, std::size_t pos, int n)
{
    unsigned v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(m[pos + i]);
    return v;
}

// The field that the security buffer at pos points to, checked to lie inside the message.
std::string field(std::string_view m, std::size_t pos)
{
    const unsigned len = le(m, pos, 2), offset = le(m, pos + 4, 4);
    EXPECT_EQ(le(m, pos + 2, 2), len);
    EXPECT_LE(offset + len, m.size());
    return std::string(m.substr(offset, len));
}

std::string utf16(std::string_view ascii)
{
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// The challenge message of the documentation's example: target "Server" in UTF-16, flags
// e2028233, a version field and no target information.
const std::string kDocChallenge =
    unhex("4e544c4d53535000 02000000 0c000c00 38000000 338202e2 0123456789abcdef 0000000000000000"
          " 0000000000000000 060070170000000f 530065007200760065007200");

} // namespace

TEST(Ntlm, HashesAndResponsesOfTheDocumentedExample)
{
    const std::string challenge = unhex("0123456789abcdef");
    EXPECT_EQ(hex(lmHash("Password", identity)), "e52cac67419a9a224a3b108f3fa6cb6d");
    EXPECT_EQ(hex(ntHash("Password")), "a4f49c406510bdcab6824ee7c30fd852");
    EXPECT_EQ(hex(challengeResponse(lmHash("Password", identity), challenge)),
              "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
    EXPECT_EQ(hex(challengeResponse(ntHash("Password"), challenge)),
              "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");

    // The mixed-case example: the LM hash upper-cases the password, the NT hash does not.
    EXPECT_EQ(hex(lmHash("SecREt01", identity)), "ff3750bcc2b22412c2265b23734e0dac");
    EXPECT_EQ(hex(ntHash("SecREt01")), "cd06ca7c7e10c99b1d33b7485a2ed808");
    EXPECT_EQ(hex(challengeResponse(lmHash("SecREt01", identity), challenge)),
              "c337cd5cbd44fc9782a667af6d427c6de67c20c2d3e77c56");
    EXPECT_EQ(hex(challengeResponse(ntHash("SecREt01"), challenge)),
              "25a98c1c31e81847466b29b2df4680f39958fb8c213a9cc6");
}

TEST(Ntlm, NegotiateMessageLayout)
{
    EXPECT_EQ(hex(negotiateMessage()), "4e544c4d53535000"
                                       "01000000"
                                       "07820000"
                                       "0000000020000000"
                                       "0000000020000000");
}

TEST(Ntlm, DecodesTheDocumentedChallenge)
{
    ASSERT_EQ(kDocChallenge.size(), 68u);
    const ChallengeMessage c = decodeChallengeMessage(kDocChallenge);
    EXPECT_EQ(c.flags, 0xe2028233u);
    EXPECT_EQ(hex(c.serverChallenge), "0123456789abcdef");
    EXPECT_EQ(c.targetName, utf16("Server"));
    EXPECT_TRUE(c.targetInfo.empty());
}

TEST(Ntlm, AuthenticateMessageCarriesBothResponses)
{
    const ChallengeMessage challenge = decodeChallengeMessage(kDocChallenge);
    const std::string m = authenticateMessage(challenge, {"User", "Password", "Domain", "COMPUTER"}, identity);

    EXPECT_EQ(m.substr(0, 12), unhex("4e544c4d53535000 03000000"));
    EXPECT_EQ(hex(field(m, 12)), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
    EXPECT_EQ(hex(field(m, 20)), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    EXPECT_EQ(field(m, 28), utf16("Domain"));
    EXPECT_EQ(field(m, 36), utf16("User"));
    EXPECT_EQ(field(m, 44), utf16("COMPUTER"));
    EXPECT_EQ(field(m, 52), "");
    EXPECT_EQ(le(m, 60, 4), 0x00008205u); // Unicode chosen, OEM dropped

    // A server that does not offer Unicode gets the names in the ANSI code page.
    ChallengeMessage oem = challenge;
    oem.flags &= ~kFlagUnicode;
    auto upperAnsi = [](std::string_view s) { return "<" + std::string(s) + ">"; };
    const std::string o = authenticateMessage(oem, {"User", "Password", "", ""}, upperAnsi);
    EXPECT_EQ(field(o, 36), "<User>");
    EXPECT_EQ(field(o, 28), "<>");
    EXPECT_EQ(le(o, 60, 4), 0x00008206u);
}

TEST(Ntlm, LongCredentials)
{
    const ChallengeMessage challenge = decodeChallengeMessage(kDocChallenge);
    // The LM hash uses the first 14 characters only; the NT hash takes everything.
    EXPECT_EQ(lmHash("PASSWORD123456", identity), lmHash("password123456789", identity));
    const std::string longPassword(5000, 'x');
    EXPECT_NE(ntHash(longPassword), ntHash(longPassword + "y"));
    EXPECT_NO_THROW(authenticateMessage(challenge, {"u", longPassword, "", ""}, identity));
    // A user name that no security buffer can hold is refused, not truncated.
    EXPECT_THROW(authenticateMessage(challenge, {std::string(40000, 'u'), "p", "", ""}, identity), NtlmFormatError);
    EXPECT_NO_THROW(authenticateMessage(challenge, {"", "", "", ""}, identity));
}

TEST(Ntlm, MalformedChallengesAreRefused)
{
    auto with = [](std::size_t pos, std::string_view bytes) {
        std::string m = kDocChallenge;
        m.replace(pos, bytes.size(), bytes);
        return m;
    };
    const std::pair<std::string, const char*> cases[] = {
        {"", "shorter than its header"},
        {kDocChallenge.substr(0, 31), "shorter than its header"},
        {with(0, "NTLMSSX"), "signature"},
        {with(8, unhex("03000000")), "type 3"},
        // Target name: offset past the end, length past the end, offset + length overflowing 32 bits.
        {with(16, unhex("45000000")), "target name lies outside"},
        {with(12, unhex("0d00")), "target name lies outside"},
        {with(16, unhex("fcffffff")), "target name lies outside"},
        // Target information announced by the flag, pointing beyond the message.
        {with(20, unhex("338282e2")).replace(40, 8, unhex("0800080040000000")), "target information lies outside"},
    };
    for (const auto& [message, text] : cases) {
        try {
            decodeChallengeMessage(message);
            ADD_FAILURE() << "accepted: " << hex(message);
        } catch (const NtlmFormatError& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    }

    // A minimal old-style challenge (header only, empty target) is fine.
    const ChallengeMessage minimal =
        decodeChallengeMessage(kDocChallenge.substr(0, 12) + unhex("0000000000000000") + kDocChallenge.substr(20, 12));
    EXPECT_EQ(hex(minimal.serverChallenge), "0123456789abcdef");
    EXPECT_TRUE(minimal.targetName.empty());
}
