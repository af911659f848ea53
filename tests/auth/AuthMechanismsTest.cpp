// The wire messages of each mechanism, decoded back and compared with their published
// layouts, and the conversion of texts to the system code page before hashing/encoding.
#include "smtp/AuthMechanisms.h"

#include "platform/text/CodePage.h"
#include "smtp/Base64.h"
#include "smtp/Ntlm.h"
#include "smtp/crypto/Digest.h"

#include <gtest/gtest.h>

using namespace postrix;
using namespace postrix::auth;

namespace {

std::string decoded(const std::string& b64)
{
    const auto bytes = Base64Decode(b64);
    EXPECT_TRUE(bytes.has_value()) << b64;
    return bytes.value_or("");
}

// Pins the system code page for one test.
class PinnedCodePage {
public:
    explicit PinnedCodePage(std::uint32_t cp) { PinSystemCodePage(cp); }
    ~PinnedCodePage() { PinSystemCodePage(std::nullopt); }
};

const std::string kRfc2195Challenge = "PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+";

} // namespace

TEST(AuthMechanisms, PlainAndLoginLayouts)
{
    using namespace std::string_literals;
    EXPECT_EQ(decoded(PlainArgument("tim", "secret")), "tim\0tim\0secret"s);
    EXPECT_EQ(decoded(PlainArgument("", "")), "\0\0"s);
    EXPECT_EQ(LoginLine("tim"), "dGlt");
    EXPECT_EQ(LoginLine(""), "");
    // However long, one unbroken line.
    const std::string longLine = LoginLine(std::string(3000, 'p'));
    EXPECT_EQ(longLine.size(), 4000u);
    EXPECT_EQ(longLine.find_first_of("\r\n"), std::string::npos);
}

TEST(AuthMechanisms, CramAnswersTheRfc2195Example)
{
    EXPECT_EQ(CramResponse(CramHash::md5, kRfc2195Challenge, "tim", "tanstaaftanstaaf"),
              "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw");
    // CR and LF inside the challenge are skipped.
    EXPECT_EQ(CramResponse(CramHash::md5, kRfc2195Challenge.substr(0, 20) + "\r\n" + kRfc2195Challenge.substr(20),
                           "tim", "tanstaaftanstaaf"),
              "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw");

    const std::string challenge = decoded(kRfc2195Challenge);
    const std::string sha1 =
        decoded(CramResponse(CramHash::sha1, kRfc2195Challenge, "tim", "tanstaaftanstaaf").value());
    EXPECT_EQ(sha1, "tim " + crypto::hexLower(crypto::hmacSha1("tanstaaftanstaaf", challenge)));
    EXPECT_EQ(sha1.size(), 4u + 40u);

    // A password longer than the HMAC block is hashed first, which OpenSSL's HMAC does.
    const std::string longPassword(200, 'k');
    EXPECT_EQ(decoded(CramResponse(CramHash::md5, kRfc2195Challenge, "tim", longPassword).value()),
              "tim " + crypto::hexLower(crypto::hmacMd5(crypto::md5(longPassword), challenge)));
}

TEST(AuthMechanisms, UnusableChallenges)
{
    for (const char* bad : {"not base64!", "PDE4OTYu*", "=abc", "\x80\xff"}) {
        EXPECT_FALSE(CramResponse(CramHash::md5, bad, "u", "p").has_value()) << bad;
        const NtlmResult r = NtlmResponse(bad, "u", "p");
        EXPECT_FALSE(r.response.has_value()) << bad;
        EXPECT_TRUE(r.malformedChallenge) << bad;
    }
    // Base64 that decodes to something that is not an NTLM challenge.
    const NtlmResult garbage = NtlmResponse(Base64Encode("hello, this is no NTLM message at all"), "u", "p");
    EXPECT_TRUE(garbage.malformedChallenge);
    EXPECT_NE(garbage.error.find("signature"), std::string::npos) << garbage.error;
    // An empty challenge is still a challenge for CRAM (the HMAC of nothing).
    EXPECT_TRUE(CramResponse(CramHash::md5, "", "u", "p").has_value());
}

TEST(AuthMechanisms, NtlmAnswer)
{
    EXPECT_EQ(NtlmNegotiateArgument(), "TlRMTVNTUAABAAAAB4IAAAAAAAAgAAAAAAAAACAAAAA=");

    std::string challenge = std::string("NTLMSSP\0", 8) + std::string("\x02\0\0\0", 4) + std::string(8, '\0') +
                            std::string("\x01\x02\0\0", 4) + "\x01\x23\x45\x67\x89\xab\xcd\xef";
    const NtlmResult ok = NtlmResponse(Base64Encode(challenge), "tim", "secret");
    ASSERT_TRUE(ok.response.has_value()) << ok.error;
    const std::string type3 = decoded(*ok.response);
    EXPECT_EQ(type3.substr(0, 12), std::string("NTLMSSP\0\x03\0\0\0", 12));

    // A user name no NTLM message can carry: no answer, and the challenge was not at fault.
    const NtlmResult tooLong = NtlmResponse(Base64Encode(challenge), std::string(70000, 'u'), "secret");
    EXPECT_FALSE(tooLong.response.has_value());
    EXPECT_FALSE(tooLong.malformedChallenge);
    EXPECT_FALSE(tooLong.error.empty());
}

TEST(AuthMechanisms, OAuthLayouts)
{
    using namespace std::string_literals;
    EXPECT_EQ(decoded(XOAuth2Argument("someuser@example.com", "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg")),
              "user=someuser@example.com\x01"
              "auth=Bearer ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg\x01\x01"s);
    EXPECT_EQ(decoded(OAuthBearerArgument("user@example.com", "server.example.com", "587",
                                          "vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==")),
              "n,a=user@example.com,\x01"
              "host=server.example.com\x01"
              "port=587\x01"
              "auth=Bearer vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==\x01\x01"s);

    const std::string json = R"({"status":"invalid_token","scope":"example_scope"})";
    EXPECT_EQ(OAuthErrorText(Base64Encode(json)), json);
    EXPECT_EQ(OAuthErrorText("not base64!"), "not base64!");
}

TEST(AuthMechanisms, TextsGoOutInTheSystemCodePage)
{
    const PinnedCodePage cp1250(1250);
    const std::string user = "Győző", password = "jelszó";
    const std::string userAnsi = "Gy\xF5z\xF5", passwordAnsi = "jelsz\xF3";
    ASSERT_EQ(ToAnsi(user), userAnsi);

    using namespace std::string_literals;
    EXPECT_EQ(decoded(PlainArgument(user, password)), userAnsi + "\0"s + userAnsi + "\0"s + passwordAnsi);
    EXPECT_EQ(decoded(LoginLine(password)), passwordAnsi);
    // CRAM hashes the same bytes that would be sent.
    EXPECT_EQ(decoded(CramResponse(CramHash::md5, kRfc2195Challenge, user, password).value()),
              userAnsi + " " + crypto::hexLower(crypto::hmacMd5(passwordAnsi, decoded(kRfc2195Challenge))));
    // A character the code page lacks gets the converter's stable substitute in both places.
    EXPECT_EQ(decoded(LoginLine("a中b")), ToAnsi("a中b"));
    // The OAuth error text comes back through the same code page.
    EXPECT_EQ(OAuthErrorText(Base64Encode("hib\xE1s")), "hibás");
}
