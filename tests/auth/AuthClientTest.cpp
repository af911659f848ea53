// The Auth request over a scripted server on loopback: the exact lines of every mechanism,
// auto-select with its 504 fallback chain inside one request, the refusals that send
// nothing, and server input that cannot be used (each a failed request with a clear text,
// reported once).
#include "smtp/SmtpClient.h"

#include "smtp/Base64.h"
#include "smtp/crypto/Digest.h"
#include "support/FakeSmtpServer.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace postrix;
using namespace postrix::test;
using V = std::vector<std::string>;

namespace {

// Base64 challenge shared by the CRAM cases; the CRAM-MD5 answers below are fixed text, while the
// CRAM-SHA1 answer is computed from this challenge's decoded bytes at run time.
const std::string kRfc2195Challenge = "PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+";
// The challenge message of the NTLM documentation's example (server challenge 0123456789abcdef).
const std::string kNtlmChallenge = std::string("NTLMSSP\0\x02\0\0\0\x0c\0\x0c\0\x38\0\0\0\x33\x82\x02\xe2", 24) +
                                   "\x01\x23\x45\x67\x89\xab\xcd\xef" + std::string(16, '\0') +
                                   std::string("\x06\0\x70\x17\0\0\0\x0f", 8) + std::string("S\0e\0r\0v\0e\0r\0", 12);

// Shorthand for Base64Encode, used to build expected command lines from raw credential strings.
std::string b64(std::string_view s) { return Base64Encode(s); }

// Greeting and EHLO with the given AUTH line (none when empty).
FakeScript greeted(const std::string& authLine = "AUTH LOGIN PLAIN CRAM-MD5")
{
    FakeScript s;
    s.reply("220 fake ESMTP").expect("EHLO client");
    // With no AUTH line the EHLO reply is one "250" line; otherwise it is a two-line reply whose
    // last line carries the offer, "250 AUTH LOGIN PLAIN CRAM-MD5" by default.
    s.reply(authLine.empty() ? "250 fake" : "250-fake\r\n250 " + authLine);
    return s;
}

// A synchronous client connected to a fake server, greeted with EHLO, counting every
// OnRequestDone of the Auth request.
struct Session {
    // server is declared before cli, so it is constructed first and its port is known when the
    // constructor body fills in the client.
    explicit Session(const FakeScript& script) : server({script})
    {
        cli.Host = "127.0.0.1";
        cli.Port = std::to_string(server.port());
        cli.SignOn = "client";
        cli.Timeout = 10;
        cli.OnRequestDone = [this](QObject*, TSmtpRequest rq, std::uint16_t code) {
            // Connect and EHLO completions are filtered out, so done holds only the Auth report;
            // Open is kept for the OpenSync cases, where it is the request under test.
            if (rq == TSmtpRequest::smtpAuth || rq == TSmtpRequest::smtpOpen)
                done.push_back(code);
        };
    }

    // Connects, says EHLO (unless told not to) and runs Auth; returns the Auth's code.
    int auth(bool ehlo = true)
    {
        // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions
        // returning void and this one returns the code.
        EXPECT_TRUE(cli.ConnectSync()) << cli.ErrorMessage();
        if (ehlo) {
            EXPECT_TRUE(cli.EhloSync()) << cli.ErrorMessage();
        }
        // The boolean result is ignored; the code comes from what OnRequestDone recorded.
        cli.AuthSync();
        // One report, and no late second one.
        waitAndProcessMessages(20);
        EXPECT_EQ(done.size(), 1u);
        // -1 when nothing was reported, so a missing report also fails any comparison with an
        // expected code.
        return done.empty() ? -1 : done.back();
    }

    // The lines the server received after EHLO.
    V authLines()
    {
        // Aborting closes the connection, so the fake server's script can finish and its
        // transcript is complete.
        cli.Abort();
        EXPECT_TRUE(server.waitFinished());
        // An empty error list means every expect in the script matched the line that arrived.
        EXPECT_EQ(server.errors(), V{});
        V lines = server.transcript(0);
        const auto ehlo = std::find(lines.begin(), lines.end(), "EHLO client");
        // When no EHLO was sent (the no-EHLO refusal), the whole transcript is returned.
        return V(ehlo == lines.end() ? lines.begin() : ehlo + 1, lines.end());
    }

    FakeSmtpServer server;
    TSyncSmtpCli cli;
    std::vector<int> done;
};

// Reads n bytes little-endian, starting at the highest byte and shifting left: bytes 40 00 00 00
// give 64. The unsigned char cast keeps bytes of 0x80 and up from sign-extending.
unsigned le(std::string_view m, std::size_t pos, int n)
{
    unsigned v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(m[pos + i]);
    return v;
}

// A field is a 2-byte length at pos and a 4-byte offset at pos+4; length 0x18 with offset 0x40
// returns the 24 bytes starting at 64. std::string_view::substr throws std::out_of_range when the
// offset lies past the end.
std::string ntlmField(std::string_view m, std::size_t pos)
{
    return std::string(m.substr(le(m, pos + 4, 4), le(m, pos, 2)));
}

} // namespace

// Each case gets its own Session, so it has its own fake server and port; only the mechanism and
// FromName vary, and every other credential is set identically.
TEST(AuthClient, EachMechanismsTranscript)
{
    using namespace std::string_literals;
    // The answer is "tim ", a blank, then lowercase hex of the HMAC-SHA1 of the decoded challenge
    // keyed by the password, all base64-encoded. The * assumes the constant decodes.
    const std::string cramSha1 =
        b64("tim " + crypto::hexLower(crypto::hmacSha1("tanstaaftanstaaf", *Base64Decode(kRfc2195Challenge))));
    struct Case {
        const char* name;
        TSmtpAuthType type;
        std::string fromName;
        FakeScript script;
        // The expected lines after EHLO. They are compared after the script has already checked
        // each line as it arrived.
        V lines;
    };
    // The s suffix keeps the embedded NULs in the PLAIN strings. The XOAUTH2 literal is split
    // after \x01 because "\x01auth" would be read as the hex escape \x01a.
    Case cases[] = {
        {"LOGIN",
         TSmtpAuthType::smtpAuthLogin,
         "",
         greeted()
             .expect("AUTH LOGIN")
             .reply("334 VXNlcm5hbWU6")
             .expect("dGlt")
             .reply("334 UGFzc3dvcmQ6")
             .expect("dGFuc3RhYWZ0YW5zdGFhZg==")
             .reply("235 2.7.0 Authentication successful"),
         {"AUTH LOGIN", "dGlt", "dGFuc3RhYWZ0YW5zdGFhZg=="}},
        {"PLAIN",
         TSmtpAuthType::smtpAuthPlain,
         "",
         greeted().expectPrefix("AUTH PLAIN ").reply("235 ok"),
         {"AUTH PLAIN " + b64("tim\0tim\0tanstaaftanstaaf"s)}},
        // The envelope sender is no login: the user stands in both identities (a server
        // checks the password against the second one).
        {"PLAIN with a FromName",
         TSmtpAuthType::smtpAuthPlain,
         "ops@example.org",
         greeted().expectPrefix("AUTH PLAIN ").reply("235 ok"),
         {"AUTH PLAIN " + b64("tim\0tim\0tanstaaftanstaaf"s)}},
        {"CRAM-MD5",
         TSmtpAuthType::smtpAuthCramMD5,
         "",
         greeted()
             .expect("AUTH CRAM-MD5")
             .reply("334 " + kRfc2195Challenge)
             .expect("dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw")
             .reply("235 ok"),
         {"AUTH CRAM-MD5", "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw"}},
        {"CRAM-SHA1",
         TSmtpAuthType::smtpAuthCramSha1,
         "",
         greeted().expect("AUTH CRAM-SHA1").reply("334 " + kRfc2195Challenge).expect(cramSha1).reply("235 ok"),
         {"AUTH CRAM-SHA1", cramSha1}},
        {"XOAUTH2",
         TSmtpAuthType::smtpAuthXOAuth2,
         "",
         greeted().expectPrefix("AUTH XOAUTH2 ").reply("235 ok"),
         {"AUTH XOAUTH2 " + b64("user=tim\x01"
                                "auth=Bearer tok-123\x01\x01"s)}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s(c.script);
        s.cli.AuthType = c.type;
        s.cli.Username = "tim";
        s.cli.Password = "tanstaaftanstaaf";
        s.cli.FromName = c.fromName;
        s.cli.OAuthToken = "tok-123";
        s.cli.TokenExpireDT = std::chrono::system_clock::now() + std::chrono::hours(1);
        // LastResponse is streamed into the failure message, so a refused exchange shows the
        // server's text.
        EXPECT_EQ(s.auth(), 0) << s.cli.LastResponse();
        EXPECT_EQ(s.authLines(), c.lines);
    }
}

TEST(AuthClient, OAuthBearerCarriesHostAndPort)
{
    Session s(greeted().expectPrefix("AUTH OAUTHBEARER ").reply("235 ok"));
    s.cli.AuthType = TSmtpAuthType::smtpAuthOAuthBearer;
    s.cli.Username = "tim@example.test";
    s.cli.OAuthToken = "tok";
    s.cli.TokenExpireDT = std::chrono::system_clock::now() + std::chrono::hours(1);
    EXPECT_EQ(s.auth(), 0);
    const V lines = s.authLines();
    ASSERT_EQ(lines.size(), 1u);
    // substr(17) drops "AUTH OAUTHBEARER " (5 + 11 + 1 characters). The port comes from the client
    // because the fake server's port changes per run.
    EXPECT_EQ(Base64Decode(lines[0].substr(17)), "n,a=tim@example.test,\x01host=127.0.0.1\x01port=" + s.cli.Port +
                                                     "\x01"
                                                     "auth=Bearer tok\x01\x01");
}

TEST(AuthClient, NtlmSendsTheVersion1Responses)
{
    // The first NTLM line is fixed text. The answer to the challenge is checked only as base64
    // characters here; its content is parsed below.
    Session s(greeted("AUTH NTLM")
                  .expect("AUTH NTLM TlRMTVNTUAABAAAAB4IAAAAAAAAgAAAAAAAAACAAAAA=")
                  .reply("334 " + b64(kNtlmChallenge))
                  .expectRegex("[A-Za-z0-9+/=]+")
                  .reply("235 ok"));
    s.cli.AuthType = TSmtpAuthType::smtpAuthNtlm;
    s.cli.Username = "User";
    s.cli.Password = "Password";
    EXPECT_EQ(s.auth(), 0) << s.cli.LastResponse();
    const V lines = s.authLines();
    ASSERT_EQ(lines.size(), 2u);
    // value_or("") turns an undecodable line into a failed size assertion instead of a throw.
    const std::string type3 = Base64Decode(lines[1]).value_or("");
    // Every length and offset pair read below lies within the first 52 bytes, so 64 bytes are
    // enough to parse them.
    ASSERT_GE(type3.size(), 64u);
    // The expected values at 12 and 20 are each 24 bytes (48 hex digits). The field at 36 holds
    // the user name in UTF-16LE, while the fields at 28 and 44 are empty.
    EXPECT_EQ(crypto::hexLower(ntlmField(type3, 12)), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
    EXPECT_EQ(crypto::hexLower(ntlmField(type3, 20)), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    EXPECT_EQ(ntlmField(type3, 36), std::string("U\0s\0e\0r\0", 8));
    EXPECT_EQ(ntlmField(type3, 28), "");
    EXPECT_EQ(ntlmField(type3, 44), "");
}

TEST(AuthClient, AutoSelectFallsBackOn504WithinOneRequest)
{
    using namespace std::string_literals;
    // CRAM-MD5 is the strongest offered; each 504 hands over to the next mechanism.
    Session s(greeted("AUTH LOGIN PLAIN CRAM-MD5")
                  .expect("AUTH CRAM-MD5")
                  .reply("504 5.5.4 mechanism not available")
                  .expect("AUTH CRAM-SHA1")
                  .reply("504 5.5.4 no")
                  .expect("AUTH LOGIN")
                  .reply("504 5.5.4 no")
                  .expectPrefix("AUTH PLAIN ")
                  .reply("235 2.7.0 ok"));
    // Under auto-select, each 504 moves the same Auth request to the next mechanism, with no new
    // request and no second report.
    s.cli.AuthType = TSmtpAuthType::smtpAuthAutoSelect;
    s.cli.Username = "tim";
    s.cli.Password = "pw";
    EXPECT_EQ(s.auth(), 0);
    EXPECT_EQ(s.authLines(),
              (V{"AUTH CRAM-MD5", "AUTH CRAM-SHA1", "AUTH LOGIN", "AUTH PLAIN " + b64("tim\0tim\0pw"s)}));
    // The fallback does not rewrite AuthType, so the next Auth starts from auto-select again.
    EXPECT_EQ(s.cli.AuthType, TSmtpAuthType::smtpAuthAutoSelect);
    // The engine kept the first refusal; the request itself succeeded.
    EXPECT_EQ(s.cli.ErrorMessage(), "504 5.5.4 mechanism not available");
}

TEST(AuthClient, AutoSelectEndsWithPlainsAnswer)
{
    Session s(greeted("AUTH PLAIN").expectPrefix("AUTH PLAIN ").reply("504 5.5.4 not even this"));
    s.cli.AuthType = TSmtpAuthType::smtpAuthAutoSelect;
    s.cli.Username = "tim";
    // PLAIN is last in the chain, so its 504 has no successor and becomes the request's code.
    EXPECT_EQ(s.auth(), 504);
    EXPECT_EQ(s.cli.ErrorMessage(), "504 5.5.4 not even this");
    EXPECT_EQ(s.authLines().size(), 1u);
}

TEST(AuthClient, AutoSelectPriorityAndOtherRefusals)
{
    // The first command tells which mechanism was chosen; a refusal other than 504 ends
    // the request with its code and says the type could not be determined.
    const std::pair<std::string, std::string> cases[] = {
        {"AUTH PLAIN", "AUTH PLAIN "},
        {"AUTH PLAIN LOGIN", "AUTH LOGIN"},
        {"AUTH LOGIN CRAM-SHA1 PLAIN", "AUTH CRAM-SHA1"},
        {"AUTH CRAM-SHA1 CRAM-MD5", "AUTH CRAM-MD5"},
        {"AUTH=login cram-md5 ntlm", "AUTH NTLM "},
        {"AUTH XOAUTH2 OAUTHBEARER", "AUTH CRAM-MD5"},
        {"", "AUTH CRAM-MD5"},
    };
    // Reading the table, an offer with no mechanism the client uses, or no offer at all, still
    // starts with CRAM-MD5. The lower-case "AUTH=" form is also read, and it picks NTLM over
    // CRAM-MD5.
    for (const auto& [offer, first] : cases) {
        SCOPED_TRACE(offer);
        Session s(greeted(offer).expectPrefix(first).reply("535 5.7.8 refused"));
        s.cli.AuthType = TSmtpAuthType::smtpAuthAutoSelect;
        s.cli.Username = "tim";
        // The code is the server's 535, while ErrorMessage carries the client's own 500 text and
        // LastResponse the server's line.
        EXPECT_EQ(s.auth(), 535);
        EXPECT_EQ(s.cli.ErrorMessage(), "500 Authentication Type could not be determined.");
        EXPECT_EQ(s.cli.LastResponse(), "535 5.7.8 refused");
        EXPECT_EQ(s.authLines().size(), 1u);
    }
}

TEST(AuthClient, FailuresAfterTheFirstCommandDoNotFallBack)
{
    // Wrong password: the 535 ends the request, even under auto-select.
    for (TSmtpAuthType type : {TSmtpAuthType::smtpAuthLogin, TSmtpAuthType::smtpAuthAutoSelect}) {
        // The same three-step exchange runs for LOGIN and for auto-select, which picks LOGIN since
        // it is the only mechanism offered.
        Session s(greeted("AUTH LOGIN")
                      .expect("AUTH LOGIN")
                      .reply("334 VXNlcm5hbWU6")
                      .expect("dGlt")
                      .reply("334 UGFzc3dvcmQ6")
                      .expect("d3Jvbmc=")
                      .reply("535 5.7.8 Error: authentication failed"));
        s.cli.AuthType = type;
        s.cli.Username = "tim";
        s.cli.Password = "wrong";
        EXPECT_EQ(s.auth(), 535);
        EXPECT_EQ(s.cli.ErrorMessage(), "535 5.7.8 Error: authentication failed");
        // After a refused login the session is still connected and ready for another command.
        EXPECT_EQ(s.cli.State(), TSmtpState::smtpReady);
        EXPECT_TRUE(s.cli.Connected());
    }
    // Without auto-select a 504 is final.
    Session s(greeted().expect("AUTH LOGIN").reply("504 5.5.4 no LOGIN here"));
    s.cli.AuthType = TSmtpAuthType::smtpAuthLogin;
    EXPECT_EQ(s.auth(), 504);
    EXPECT_EQ(s.authLines(), V{"AUTH LOGIN"});
}

TEST(AuthClient, RefusalsThatSendNothing)
{
    {
        Session s(greeted());
        // With smtpAuthNone, the refusal happens in the client and no line is sent.
        s.cli.AuthType = TSmtpAuthType::smtpAuthNone;
        EXPECT_EQ(s.auth(), 500);
        EXPECT_EQ(s.cli.LastResponse(), "500 No Authentication Type Selected.");
        EXPECT_EQ(s.cli.ErrorMessage(), "500 No Authentication Type Selected.");
        EXPECT_EQ(s.authLines(), V{});
    }
    {
        // No EHLO since Connect.
        Session s(FakeScript().reply("220 fake ESMTP"));
        s.cli.AuthType = TSmtpAuthType::smtpAuthLogin;
        EXPECT_EQ(s.auth(false), 500);
        EXPECT_EQ(s.cli.LastResponse(), "500 ESMTP not supported.");
        EXPECT_EQ(s.authLines(), V{});
    }
    {
        // An EHLO that failed.
        Session s(FakeScript().reply("220 fake").expect("EHLO client").reply("502 5.5.1 no EHLO"));
        s.cli.AuthType = TSmtpAuthType::smtpAuthLogin;
        EXPECT_TRUE(s.cli.ConnectSync());
        EXPECT_FALSE(s.cli.EhloSync());
        EXPECT_FALSE(s.cli.AuthSync());
        // done holds only the Auth report; the failed EHLO itself is not recorded.
        EXPECT_EQ(s.done, std::vector<int>{500});
        EXPECT_EQ(s.cli.LastResponse(), "500 ESMTP not supported.");
        // ErrorMessage keeps the EHLO's 502, while LastResponse holds the client's own 500.
        EXPECT_EQ(s.cli.ErrorMessage(), "502 5.5.1 no EHLO");
        EXPECT_EQ(s.authLines(), V{});
    }
}

TEST(AuthClient, UnusableChallenges)
{
    struct Case {
        TSmtpAuthType type;
        std::string challenge;
        std::string text;
    };
    // The challenge is copied first so the shared constant stays intact for the other cases.
    std::string outOfRange = kNtlmChallenge;
    outOfRange[16] = '\x40'; // target name offset 0x40 + 12 bytes > 68
    const Case cases[] = {
        {TSmtpAuthType::smtpAuthCramMD5, "334 ", "500 Malformed MD5 Challenge: 334 "},
        {TSmtpAuthType::smtpAuthCramMD5, "334", "500 Malformed MD5 Challenge: 334"},
        {TSmtpAuthType::smtpAuthCramMD5, "334 not base64!", "500 Malformed MD5 Challenge: 334 not base64!"},
        {TSmtpAuthType::smtpAuthCramSha1, "334 ", "500 Malformed SHA1 Challenge: 334 "},
        {TSmtpAuthType::smtpAuthCramSha1, "334 ***", "500 Malformed SHA1 Challenge: 334 ***"},
        {TSmtpAuthType::smtpAuthNtlm, "334 ", "500 Malformed NtlmMsg2: 334 "},
        {TSmtpAuthType::smtpAuthNtlm, "334 %%%%", "500 Malformed NtlmMsg2: 334 %%%%"},
        {TSmtpAuthType::smtpAuthNtlm, "334 " + b64("garbage that is no NTLM message"),
         "500 Malformed NtlmMsg2: 334 " + b64("garbage that is no NTLM message")},
        {TSmtpAuthType::smtpAuthNtlm, "334 " + b64(outOfRange), "500 Malformed NtlmMsg2: 334 " + b64(outOfRange)},
        {TSmtpAuthType::smtpAuthNtlm, "334 " + b64(kNtlmChallenge.substr(0, 31)),
         "500 Malformed NtlmMsg2: 334 " + b64(kNtlmChallenge.substr(0, 31))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.challenge);
        // The prefix "AUTH " fits whichever mechanism the case selects, and all three are offered.
        Session s(greeted("AUTH CRAM-MD5 CRAM-SHA1 NTLM").expectPrefix("AUTH ").reply(c.challenge));
        s.cli.AuthType = c.type;
        s.cli.Username = "tim";
        s.cli.Password = "pw";
        EXPECT_EQ(s.auth(), 500);
        EXPECT_EQ(s.cli.LastResponse(), c.text);
        EXPECT_EQ(s.cli.ErrorMessage(), c.text);
        // A single line means only the AUTH command went out.
        EXPECT_EQ(s.authLines().size(), 1u) << "nothing is answered to an unusable challenge";
    }
}

TEST(AuthClient, FiveCharacterChallengeIsUsed)
{
    // "334" and two blanks: the tail is a blank, which decodes to an empty challenge.
    const std::string answer = b64("tim " + crypto::hexLower(crypto::hmacMd5("pw", "")));
    // "334" with two blanks is five characters long.
    Session s(greeted().expect("AUTH CRAM-MD5").reply("334  ").expect(answer).reply("235 ok"));
    s.cli.AuthType = TSmtpAuthType::smtpAuthCramMD5;
    s.cli.Username = "tim";
    s.cli.Password = "pw";
    EXPECT_EQ(s.auth(), 0) << s.cli.LastResponse();
}

TEST(AuthClient, OAuthErrorChallengeIsAcknowledgedAndEndsWithTheFinalReply)
{
    // RFC 7628: after the error challenge the client sends a dummy response (0x01 for
    // OAUTHBEARER, an empty line for XOAUTH2) and the server ends the exchange.
    const std::string json = R"({"status":"401","schemes":"bearer","scope":"https://mail.example.test/"})";
    const struct {
        TSmtpAuthType type;
        std::string acknowledgement;
    } cases[] = {{TSmtpAuthType::smtpAuthXOAuth2, ""}, {TSmtpAuthType::smtpAuthOAuthBearer, "AQ=="}};
    for (const auto& c : cases) {
        // The server sends an error challenge, expects the client's acknowledgement, then ends
        // with 535.
        Session s(greeted("AUTH XOAUTH2 OAUTHBEARER")
                      .expectPrefix("AUTH ")
                      .reply("334 " + b64(json))
                      .expect(c.acknowledgement)
                      .reply("535 5.7.8 token refused"));
        s.cli.AuthType = c.type;
        s.cli.Username = "tim";
        s.cli.OAuthToken = "expired";
        s.cli.TokenExpireDT = std::chrono::system_clock::now() + std::chrono::hours(1);
        EXPECT_EQ(s.auth(), 535);
        // ErrorMessage holds "334", two blanks and the decoded challenge text; the final 535 is in
        // LastResponse.
        EXPECT_EQ(s.cli.ErrorMessage(), "334  " + json);
        EXPECT_EQ(s.cli.LastResponse(), "535 5.7.8 token refused");
        const V lines = s.authLines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], c.acknowledgement);
    }
}

TEST(AuthClient, ExtremeCredentials)
{
    using namespace std::string_literals;
    {
        // Empty user and password still make a well-formed exchange.
        Session s(greeted()
                      .expect("AUTH LOGIN")
                      .reply("334 VXNlcm5hbWU6")
                      .expect("")
                      .reply("334 UGFzc3dvcmQ6")
                      .expect("")
                      .reply("535 5.7.8 no"));
        // No Username or Password is set, so both answer lines are empty.
        s.cli.AuthType = TSmtpAuthType::smtpAuthLogin;
        EXPECT_EQ(s.auth(), 535);
    }
    {
        // A password longer than any server line: one line all the same; the server's
        // refusal ends the request.
        const std::string password(100000, 'p');
        Session s(greeted().expectPrefix("AUTH PLAIN ").reply("500 5.5.0 line too long"));
        s.cli.AuthType = TSmtpAuthType::smtpAuthPlain;
        s.cli.Username = "tim";
        s.cli.Password = password;
        EXPECT_EQ(s.auth(), 500);
        const V lines = s.authLines();
        ASSERT_EQ(lines.size(), 1u);
        // The whole password travels in one line, and there is no splitting on the client side.
        EXPECT_EQ(lines[0], "AUTH PLAIN " + b64("tim\0tim\0"s + password));
    }
    {
        // A user name that no NTLM message can carry: the client refuses before answering.
        Session s(greeted("AUTH NTLM").expectPrefix("AUTH NTLM ").reply("334 " + b64(kNtlmChallenge)));
        s.cli.AuthType = TSmtpAuthType::smtpAuthNtlm;
        // 70,000 characters cannot fit the 2-byte lengths of an NTLM field, whose largest value is
        // 65,535.
        s.cli.Username = std::string(70000, 'u');
        EXPECT_EQ(s.auth(), 500);
        // rfind with position 0 matches only at the start, so this is a starts-with check.
        EXPECT_EQ(s.cli.LastResponse().rfind("500 NTLM ", 0), 0u) << s.cli.LastResponse();
        EXPECT_EQ(s.authLines().size(), 1u);
    }
}

TEST(AuthClient, InsideOpenAFailedLoginFailsTheOpen)
{
    // The client's own refusal of a challenge must reach the high-level request too.
    Session s(greeted().expect("AUTH CRAM-MD5").reply("334 "));
    s.cli.AuthType = TSmtpAuthType::smtpAuthCramMD5;
    // The client's refusal of the challenge fails OpenSync as well, and the single recorded report
    // is a 500.
    EXPECT_FALSE(s.cli.OpenSync());
    EXPECT_EQ(s.done, std::vector<int>{500});
    EXPECT_EQ(s.cli.ErrorMessage(), "500 Malformed MD5 Challenge: 334 ");

    Session ok(greeted()
                   .expect("AUTH CRAM-MD5")
                   .reply("334 " + kRfc2195Challenge)
                   .expect("dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw")
                   .reply("235 ok"));
    // Auto-select picks CRAM-MD5 from the default offer, so this script mirrors the fixed CRAM-MD5
    // case.
    ok.cli.AuthType = TSmtpAuthType::smtpAuthAutoSelect;
    ok.cli.Username = "tim";
    ok.cli.Password = "tanstaaftanstaaf";
    EXPECT_TRUE(ok.cli.OpenSync()) << ok.cli.ErrorMessage();
    EXPECT_EQ(ok.done, std::vector<int>{0});
}

TEST(AuthClient, AuthWhileAnotherRequestRunsRaises)
{
    // Even with no EHLO yet (the refusal that sends nothing), a busy client raises instead
    // of completing the request in flight.
    Session s(FakeScript().reply("220 fake").expect("EHLO client").delay(100).reply("250 fake"));
    s.cli.AuthType = TSmtpAuthType::smtpAuthLogin;
    ASSERT_TRUE(s.cli.ConnectSync());
    s.cli.Ehlo();
    EXPECT_THROW(s.cli.Auth(), SmtpException);
    // Polls for up to 100 × 50 ms for the EHLO to complete, so its result can be checked after the
    // throw.
    for (int i = 0; i < 100 && s.cli.State() != TSmtpState::smtpReady; ++i)
        waitAndProcessMessages(50);
    EXPECT_TRUE(s.cli.ESmtpSupported()) << "the EHLO went on undisturbed: " << s.cli.ErrorMessage();
    // An Auth that threw records no report.
    EXPECT_TRUE(s.done.empty());
}
