// The SMTP client's TLS requests against a scripted server that upgrades with real
// OpenSSL: STARTTLS with verification on and off, both summaries, refusals, the server's
// 454, broken handshakes, missing key files with a later retry, implicit TLS and Open.
#include "smtp/SslSmtpClient.h"
#include "support/FakeSmtpServer.h"
#include "support/ScratchDir.h"
#include "support/TestPki.h"
#include "support/TlsClientRecorder.h"
#include "support/TlsTestServer.h"
#include "tls/TlsSmtpServer.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <filesystem>

namespace postrix {
namespace {

namespace fs = std::filesystem;
using test::TestPki;
using test::TlsSmtpScript;
using test::TlsSmtpServer;

using Done = test::RequestReport;

// One client with a context that trusts the test CA, and a record of what it reported.
class Client : public test::TlsClientRecorder {
public:
    // The verify flag sets the context's SslVerifyPeer, and the test CA is given both as a file
    // and as a directory. Host is a name rather than an address, so verified handshakes check the
    // certificate against "localhost". The WrongNameVerified row depends on this check to fail
    // with "hostname mismatch".
    explicit Client(int port, bool verify = true)
    {
        const auto& pki = TestPki::instance();
        ctx.SslVerifyPeer = verify;
        ctx.setSslCAFile(pki.caCert);
        ctx.setSslCAPath(pki.caDir);
        cli.Host = "localhost";
        cli.Port = std::to_string(port);
        // SignOn is sent as the EHLO argument, which is why every server command list expects
        // "EHLO tester".
        cli.SignOn = "tester";
    }

    // Connect, EHLO, STARTTLS: the report of STARTTLS.
    Done upToStartTls()
    {
        // EXPECT is used rather than ASSERT because gtest's ASSERT macros only work in functions
        // returning void. A failed Connect or EHLO is recorded, and STARTTLS is still attempted.
        EXPECT_EQ(run(&TCustomSslSmtpCli::Connect).code, 0) << cli.ErrorMessage();
        EXPECT_EQ(run(&TCustomSslSmtpCli::Ehlo).code, 0) << cli.ErrorMessage();
        return run(&TCustomSslSmtpCli::StartTls);
    }
};

// Each row is one parameterised run. cert picks the server certificate, verify sets SslVerifyPeer,
// and passes says whether STARTTLS should succeed. reason is the text the error must contain when
// it fails, and it is left empty for passing rows.
struct CertCase {
    const char* name;
    // A pointer to a TestPki member, so a row names a certificate without holding a path. It is
    // resolved against TestPki::instance() inside the test body.
    fs::path TestPki::*cert;
    bool verify;
    bool passes;
    const char* reason;
    // gtest finds this friend by argument-dependent lookup. Failure output then shows the row's
    // name instead of the raw bytes of the struct.
    friend void PrintTo(const CertCase& c, std::ostream* os) { *os << c.name; }
};

// The fixture is empty; it only binds CertCase as the parameter type for TEST_P.
class StartTlsCertificates : public ::testing::TestWithParam<CertCase> {};

TEST_P(StartTlsCertificates, VerificationDecidesAndSessionGoesOnThroughTls)
{
    const auto& c = GetParam();
    TlsSmtpScript script;
    script.cert = TestPki::instance().*(c.cert);
    TlsSmtpServer server(script);
    Client client(server.port(), c.verify);

    const Done tls = client.upToStartTls();
    EXPECT_EQ(tls.type, TSmtpRequest::smtpStartTls);
    // A failed handshake must give all of the following: code 500, an error starting with the
    // fixed prefix, OpenSSL's reason text, the prefix on the display, and a dropped connection.
    if (!c.passes) {
        EXPECT_EQ(tls.code, 500);
        // rfind with a start position of 0 can only match at index 0, so comparing its result with
        // 0 is a starts-with check.
        EXPECT_EQ(client.cli.ErrorMessage().rfind("SSL handshake failed - ", 0), 0u) << client.cli.ErrorMessage();
        EXPECT_NE(client.cli.ErrorMessage().find(c.reason), std::string::npos) << client.cli.ErrorMessage();
        EXPECT_TRUE(client.displayed("SSL handshake failed - "));
        EXPECT_FALSE(client.cli.Connected());
        return;
    }
    // On success, the STARTTLS reply is kept as the last response, and the session must go on over
    // TLS through EHLO and QUIT.
    ASSERT_EQ(tls.code, 0) << client.cli.ErrorMessage();
    EXPECT_EQ(client.cli.LastResponse(), "220 Ready to start TLS");
    EXPECT_TRUE(client.cli.SmtpTlsSupported()); // kept until the next EHLO
    ASSERT_EQ(client.run(&TCustomSslSmtpCli::Ehlo).code, 0);
    // After the upgrade, the new EHLO replaces the capability list, and this test expects STARTTLS
    // to be gone from it.
    EXPECT_FALSE(client.cli.SmtpTlsSupported());
    EXPECT_EQ(client.cli.AuthTypesSupported(), (TStringList{"LOGIN", "PLAIN"}));
    EXPECT_EQ(client.run(&TCustomSslSmtpCli::Quit).code, 0);
    // The second "EHLO tester" shows the client restarted the SMTP session after the upgrade, as
    // STARTTLS requires.
    EXPECT_EQ(server.commands(), (std::vector<std::string>{"EHLO tester", "STARTTLS", "EHLO tester", "QUIT"}));
    // The server's close_notify after 221 was answered: an orderly end keeps the session.
    EXPECT_TRUE(server.clientEndedTls());
}

// There are seven rows. The good certificate is verified once, and each of the three bad
// certificates is tried with verification on (it must fail with its OpenSSL reason) and off (it
// must pass). The lambda names each instance after its row; gtest accepts only letters, digits and
// underscores, which these names meet.
INSTANTIATE_TEST_SUITE_P(
    Server, StartTlsCertificates,
    ::testing::Values(CertCase{"GoodVerified", &TestPki::goodCert, true, true, ""},
                      CertCase{"ExpiredVerified", &TestPki::expiredCert, true, false, "certificate has expired"},
                      CertCase{"SelfSignedVerified", &TestPki::selfSignedCert, true, false, "self-signed certificate"},
                      CertCase{"WrongNameVerified", &TestPki::wrongNameCert, true, false, "hostname mismatch"},
                      CertCase{"ExpiredUnverified", &TestPki::expiredCert, false, true, ""},
                      CertCase{"SelfSignedUnverified", &TestPki::selfSignedCert, false, true, ""},
                      CertCase{"WrongNameUnverified", &TestPki::wrongNameCert, false, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The TLS 1.2 summary names key authentication and key exchange. The TLS 1.3 summary leaves them
// out, because a TLS 1.3 cipher suite does not fix either one.
TEST(StartTls, DisplaysTheHandshakeInBothSummaryForms)
{
    struct {
        int maxVersion;
        std::string summary;
    } cases[] = {
        {TLS1_2_VERSION, "SSL Connected OK with TLSv1.2, cipher ECDHE-RSA-AES256-GCM-SHA384, key auth RSA, "
                         "key exchange ECDH, encryption AESGCM(256), message auth AEAD"},
        {TLS1_3_VERSION, "SSL Connected OK with TLSv1.3, cipher TLS_AES_256_GCM_SHA384, encryption AESGCM(256), "
                         "message auth AEAD"},
    };
    // Each pass caps the server at one protocol version and uses a fresh server and client.
    for (const auto& c : cases) {
        TlsSmtpScript script;
        script.maxVersion = c.maxVersion;
        TlsSmtpServer server(script);
        Client client(server.port());
        ASSERT_EQ(client.upToStartTls().code, 0) << client.cli.ErrorMessage();
        // The summary must be the display line right after the handshake marker. The second ASSERT
        // keeps start + 1 from being dereferenced at the end of the list.
        const auto start = std::find(client.display.begin(), client.display.end(), "Starting SSL handshake");
        ASSERT_NE(start, client.display.end());
        ASSERT_NE(start + 1, client.display.end());
        EXPECT_EQ(*(start + 1), c.summary);
        // Abort ends the pass without a QUIT exchange, since only the displayed summary is being
        // checked.
        client.cli.Abort();
    }
}

// Both refusals happen locally. The report keeps the type of the previous request, and the
// server's command list shows STARTTLS was never sent.
TEST(StartTls, RefusalsSendNothingAndKeepThePreviousRequestType)
{
    TlsSmtpScript script;
    script.startTlsLine = "250-STARTTLS PARAM"; // a keyword with parameters is no offer
    TlsSmtpServer server(script);
    Client client(server.port());

    ASSERT_EQ(client.run(&TCustomSslSmtpCli::Connect).code, 0);
    // No EHLO has run yet, so there is no extension list. The refusal is about ESMTP as a whole
    // and is reported under smtpConnect.
    Done d = client.run(&TCustomSslSmtpCli::StartTls);
    EXPECT_EQ(d.type, TSmtpRequest::smtpConnect);
    EXPECT_EQ(d.code, 500);
    EXPECT_EQ(client.cli.LastResponse(), "500 ESMTP not supported.");
    // The refusal text fills both LastResponse and ErrorMessage, even though no server sent it.
    EXPECT_EQ(client.cli.ErrorMessage(), "500 ESMTP not supported.");

    ASSERT_EQ(client.run(&TCustomSslSmtpCli::Ehlo).code, 0);
    EXPECT_FALSE(client.cli.SmtpTlsSupported());
    // The EHLO has now run, but its reply only had "STARTTLS PARAM", so the refusal changes to
    // "not available" and is reported under smtpEhlo.
    d = client.run(&TCustomSslSmtpCli::StartTls);
    EXPECT_EQ(d.type, TSmtpRequest::smtpEhlo);
    EXPECT_EQ(d.code, 500);
    EXPECT_EQ(client.cli.LastResponse(), "500 STARTTLS is not available.");
    // A refusal leaves the plain connection open, so QUIT still works afterwards.
    EXPECT_TRUE(client.cli.Connected());
    EXPECT_EQ(client.run(&TCustomSslSmtpCli::Quit).code, 0);
    EXPECT_EQ(server.commands(), (std::vector<std::string>{"EHLO tester", "QUIT"}));
}

TEST(StartTls, BothOfferFormsAreRecognised)
{
    // The forms are a continuation line, lowercase with a trailing space, and the final line of
    // the reply. All three must count as an offer, so matching ignores case and trailing spaces.
    for (const char* offer : {"250-STARTTLS", "250-starttls ", "250 STARTTLS"}) {
        TlsSmtpScript script;
        script.startTlsLine = offer;
        TlsSmtpServer server(script);
        Client client(server.port());
        // "250 STARTTLS" ends the reply early; the SIZE line after it is read as a stray line.
        EXPECT_EQ(client.upToStartTls().code, 0) << offer << ": " << client.cli.ErrorMessage();
        client.cli.Abort();
    }
}

// The engine's fake server with its STARTTLS step handed to a real OpenSSL server.
TEST(StartTlsWithFakeServer, UpgradeCarriesTheRestOfTheSession)
{
    // The script alternates reply and expect steps. The startTls step is where the hand-off to the
    // upgrade set below takes place, after "220 go ahead" has been sent in plain text.
    const auto& pki = TestPki::instance();
    test::FakeSmtpServer server({test::FakeScript()
                                     .reply("220 fake ESMTP")
                                     .expect("EHLO tester")
                                     .reply("250-fake\r\n250 STARTTLS")
                                     .expect("STARTTLS")
                                     .reply("220 go ahead")
                                     .startTls()
                                     .expect("EHLO tester")
                                     .reply("250-fake\r\n250 AUTH LOGIN")
                                     .expect("QUIT")
                                     .reply("221 bye")
                                     .close()});
    // The upgrade runs a real OpenSSL server with the good certificate and server key on the fake
    // server's socket.
    server.setTlsUpgrade(test::fakeServerTlsUpgrade({pki.goodCert, pki.serverKey}));
    Client client(server.port());
    ASSERT_EQ(client.upToStartTls().code, 0) << client.cli.ErrorMessage();
    EXPECT_EQ(client.cli.LastResponse(), "220 go ahead");
    ASSERT_EQ(client.run(&TCustomSslSmtpCli::Ehlo).code, 0);
    // The EHLO reply sent over TLS, "250 AUTH LOGIN", is parsed into a single-entry list.
    EXPECT_EQ(client.cli.AuthTypesSupported(), (TStringList{"LOGIN"}));
    EXPECT_EQ(client.run(&TCustomSslSmtpCli::Quit).code, 0);
    // waitFinished lets the fake server run to the end of its script. An empty errors() list means
    // every expect step matched what the client sent.
    ASSERT_TRUE(server.waitFinished());
    EXPECT_TRUE(server.errors().empty());
}

// A 454 reply is passed through as the report code under smtpStartTls. No handshake starts, and
// the plain session goes on with EHLO and QUIT.
TEST(StartTlsWithFakeServer, RefusalLeavesThePlainConnectionUsable)
{
    test::FakeSmtpServer server({test::FakeScript()
                                     .reply("220 fake ESMTP")
                                     .expect("EHLO tester")
                                     .reply("250-fake\r\n250 STARTTLS")
                                     .expect("STARTTLS")
                                     .reply("454 TLS not available due to temporary reason")
                                     .expect("EHLO tester")
                                     .reply("250-fake\r\n250 STARTTLS")
                                     .expect("QUIT")
                                     .reply("221 bye")
                                     .close()});
    Client client(server.port());
    const Done d = client.upToStartTls();
    EXPECT_EQ(d.type, TSmtpRequest::smtpStartTls);
    EXPECT_EQ(d.code, 454);
    EXPECT_EQ(client.cli.ErrorMessage(), "454 TLS not available due to temporary reason");
    EXPECT_FALSE(client.displayed("Starting SSL handshake"));
    EXPECT_EQ(client.run(&TCustomSslSmtpCli::Ehlo).code, 0);
    EXPECT_EQ(client.run(&TCustomSslSmtpCli::Quit).code, 0);
    ASSERT_TRUE(server.waitFinished());
    EXPECT_TRUE(server.errors().empty());
}

// Three broken upgrades are tried: garbage bytes give OpenSSL's "wrong version number", an
// immediate close gives "unexpected eof", and a stalled server hits the client's own handshake
// timeout.
TEST(StartTls, BrokenHandshakesEndWith500AndAReason)
{
    struct {
        TlsSmtpScript::Upgrade upgrade;
        const char* reason;
    } cases[] = {
        {TlsSmtpScript::Upgrade::garbage, "wrong version number"},
        {TlsSmtpScript::Upgrade::closeAtOnce, "unexpected eof"},
        {TlsSmtpScript::Upgrade::stall, "Handshake timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        TlsSmtpScript script;
        script.upgrade = c.upgrade;
        TlsSmtpServer server(script);
        Client client(server.port());
        // The timeout is set to 300, so the stall case ends by the timeout instead of waiting on
        // the server.
        client.cli.SslSocket().SslHandshakeTimeout = 300;
        const Done d = client.upToStartTls();
        EXPECT_EQ(d.type, TSmtpRequest::smtpStartTls);
        EXPECT_EQ(d.code, 500);
        EXPECT_NE(client.cli.ErrorMessage().find(c.reason), std::string::npos) << client.cli.ErrorMessage();
        EXPECT_FALSE(client.cli.Connected());
        // Exactly one report for the request.
        waitAndProcessMessages(50);
        // The count of 3 is one report each for Connect, EHLO and STARTTLS. The wait before
        // counting gives a duplicate STARTTLS report time to arrive.
        EXPECT_EQ(client.done.size(), 3u);
    }
}

// The server writes a plaintext reply after its 220 and before the handshake. The client must drop
// it rather than take it as the answer to the next EHLO over TLS, which is why LOGIN and PLAIN
// must appear.
TEST(StartTls, PlaintextSentAheadOfTheHandshakeIsNotTakenAsAReply)
{
    TlsSmtpScript script;
    script.afterReady = "250 injected before TLS\r\n";
    TlsSmtpServer server(script);
    Client client(server.port());
    ASSERT_EQ(client.upToStartTls().code, 0) << client.cli.ErrorMessage();
    ASSERT_EQ(client.run(&TCustomSslSmtpCli::Ehlo).code, 0);
    EXPECT_NE(client.cli.LastResponse(), "250 injected before TLS");
    EXPECT_EQ(client.cli.AuthTypesSupported(), (TStringList{"LOGIN", "PLAIN"}));
    client.cli.Abort();
}

// The scratch working folder makes the relative PEM names below resolve inside a fresh folder.
class MissingFiles : public ::testing::Test {
protected:
    // The context resolves its files against the working folder.
    testenv::ScratchWorkingDir scratch_{"postrix-starttls"};
};

// The same context is used twice. The first STARTTLS is sent, and answered, before the missing key
// file is noticed. The second succeeds once the files are written, which shows the failed load
// does not block a later retry.
TEST_F(MissingFiles, FirstStartTlsFailsAfter220AndALaterOneSucceedsOnceTheFilesAppear)
{
    // The program's configuration: relative names, verification off.
    TSslContext ctx;
    ctx.SslVerifyPeer = false;
    ctx.setSslPrivKeyFile("PEM/01key.pem");
    ctx.setSslPassPhrase(TestPki::kClientPassPhrase);
    ctx.setSslCertFile("PEM/01cert.pem");
    ctx.setSslCAFile("PEM/TrustedCABundle.pem");
    ctx.setSslCAPath("PEM/TrustedCaStore");
    {
        // The braces destroy the first server and client before the second round starts.
        TlsSmtpServer server({});
        Client client(server.port());
        client.cli.SetSslContext(&ctx);
        const Done d = client.upToStartTls();
        EXPECT_EQ(d.type, TSmtpRequest::smtpStartTls);
        EXPECT_EQ(d.code, 500);
        EXPECT_EQ(client.cli.LastResponse(), "SslContextException File not found \"PEM/01key.pem\"");
        // The context's exception text takes the place of a server reply, in both LastResponse and
        // ErrorMessage.
        EXPECT_EQ(client.cli.ErrorMessage(), client.cli.LastResponse());
        EXPECT_TRUE(client.displayed("Starting SSL handshake"));
        EXPECT_FALSE(client.cli.Connected());
        EXPECT_EQ(server.commands(), (std::vector<std::string>{"EHLO tester", "STARTTLS"}));
        waitAndProcessMessages(50);
        // The count of 3 is one report each for Connect, EHLO and STARTTLS.
        EXPECT_EQ(client.done.size(), 3u); // one report for STARTTLS
    }
    // The files are written into the scratch working folder. The second round depends on this
    // creating the relative names set on ctx above.
    TestPki::instance().writePemFolder(".");
    TlsSmtpScript selfSigned;
    selfSigned.cert = TestPki::instance().selfSignedCert;
    // A self-signed server certificate passes here only because ctx turns verification off.
    TlsSmtpServer server(selfSigned);
    Client client(server.port());
    client.cli.SetSslContext(&ctx);
    EXPECT_EQ(client.upToStartTls().code, 0) << client.cli.ErrorMessage();
    client.cli.Abort();
}

// With implicit TLS, the handshake runs inside Connect before the greeting is read, so the 220
// arrives over TLS. A later STARTTLS on that connection is refused with 500.
TEST(ImplicitTls, GreetingComesThroughTlsAndStartTlsIsRefused)
{
    TlsSmtpScript script;
    script.implicitTls = true;
    TlsSmtpServer server(script);
    Client client(server.port());
    client.cli.SslType = TSmtpSslType::smtpTlsImplicit;
    const Done c = client.run(&TCustomSslSmtpCli::Connect);
    ASSERT_EQ(c.code, 0) << client.cli.ErrorMessage();
    EXPECT_EQ(c.type, TSmtpRequest::smtpConnect);
    EXPECT_EQ(client.cli.LastResponse(), "220 tls.test ESMTP ready");
    EXPECT_TRUE(client.displayed("! Starting SSL handshake"));
    EXPECT_TRUE(client.displayed("SSL Connected OK with TLSv1.3"));
    ASSERT_EQ(client.run(&TCustomSslSmtpCli::Ehlo).code, 0);
    const Done s = client.run(&TCustomSslSmtpCli::StartTls);
    EXPECT_EQ(s.code, 500);
    EXPECT_EQ(client.cli.LastResponse(), "500 STARTTLS is not supported with a implicite SSL connection");
    EXPECT_EQ(client.run(&TCustomSslSmtpCli::Quit).code, 0);
}

// Client verifies by default, so the self-signed certificate fails the handshake, and the Connect
// report itself carries the 500.
TEST(ImplicitTls, FailedHandshakeEndsTheConnectWith500)
{
    TlsSmtpScript script;
    script.implicitTls = true;
    script.cert = TestPki::instance().selfSignedCert;
    TlsSmtpServer server(script);
    Client client(server.port());
    client.cli.SslType = TSmtpSslType::smtpTlsImplicit;
    const Done c = client.run(&TCustomSslSmtpCli::Connect);
    EXPECT_EQ(c.type, TSmtpRequest::smtpConnect);
    EXPECT_EQ(c.code, 500);
    EXPECT_NE(client.cli.ErrorMessage().find("self-signed certificate"), std::string::npos);
}

// The handler is called with err 0, the peer certificate and the SSL socket as sender. Setting
// disconnect to true turns a good handshake into a 500 and a dropped connection.
TEST(StartTls, HandshakeHandlerSeesThePeerAndMayDisconnect)
{
    TlsSmtpServer server({});
    Client client(server.port());
    std::string subject;
    QObject* sender = nullptr;
    client.cli.OnSslHandshakeDone = [&](QObject* s, std::uint16_t err, const TSslCertificate& peer, bool& disconnect) {
        EXPECT_EQ(err, 0);
        sender = s;
        subject = peer.subjectOneLine();
        disconnect = true;
    };
    const Done d = client.upToStartTls();
    EXPECT_EQ(d.code, 500);
    EXPECT_EQ(sender, &client.cli.SslSocket());
    EXPECT_NE(subject.find("CN=localhost"), std::string::npos);
    EXPECT_FALSE(client.cli.Connected());
}

// Open chains Connect, EHLO, STARTTLS and EHLO into one request, so a fresh client has exactly one
// report.
TEST(OpenWithStartTls, RunsConnectEhloStartTlsEhloAndReportsOnce)
{
    TlsSmtpServer server({});
    Client client(server.port());
    const Done d = client.run(&TCustomSslSmtpCli::Open);
    EXPECT_EQ(d.type, TSmtpRequest::smtpOpen);
    EXPECT_EQ(d.code, 0) << client.cli.ErrorMessage();
    EXPECT_EQ(client.done.size(), 1u);
    EXPECT_EQ(client.cli.AuthTypesSupported(), (TStringList{"LOGIN", "PLAIN"}));
    EXPECT_EQ(client.run(&TCustomSslSmtpCli::Quit).code, 0);
    EXPECT_EQ(server.commands(), (std::vector<std::string>{"EHLO tester", "STARTTLS", "EHLO tester", "QUIT"}));
}

// TLS 1.3 gives its tickets only after the handshake, so the session of a finished TLS 1.3
// handshake cannot be resumed: what the event reports must be a session that can.
TEST(OpenWithStartTls, ReportsOnlySessionsThatCanBeResumed)
{
    // Setting both the minimum and maximum pins each pass to a single protocol version.
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        TlsSmtpScript script;
        script.minVersion = script.maxVersion = version;
        TlsSmtpServer server(script);
        Client client(server.port());
        int newSessions = 0;
        // Each session reported must be resumable, carry the pinned version, and be new, since
        // this is a fresh connection.
        client.cli.OnSslCliNewSession() = [&](QObject* sender, ssl_session_st* session, bool reused, bool&) {
            EXPECT_EQ(sender, &client.cli.SslSocket());
            EXPECT_EQ(SSL_SESSION_is_resumable(session), 1);
            EXPECT_EQ(SSL_SESSION_get_protocol_version(session), version);
            EXPECT_FALSE(reused);
            ++newSessions;
        };
        EXPECT_EQ(client.run(&TCustomSslSmtpCli::Open).code, 0) << client.cli.ErrorMessage();
        // EXPECT_GE is used rather than EQ because a TLS 1.3 server may issue more than one
        // ticket, and each ticket can raise the event.
        EXPECT_GE(newSessions, 1);
        EXPECT_EQ(client.run(&TCustomSslSmtpCli::Quit).code, 0);
    }
}

} // namespace
} // namespace postrix
