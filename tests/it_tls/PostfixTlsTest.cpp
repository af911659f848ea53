// The TLS requests of the SMTP client against the real Postfix of the `postfix` fixture:
// STARTTLS on its submission port followed by EHLO and AUTH, implicit TLS on its wrapper
// port, and the refusal where STARTTLS is not offered. The server's certificate chains to
// the fixture's CA, so verification stays on.
#include "smtp/SslSmtpClient.h"
#include "support/ServerEnv.h"
#include "support/TlsClientRecorder.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <memory>

namespace postrix {
namespace {

using Done = test::RequestReport;

// Every test calls start() first. The fixture's run() executes one client request and returns its
// type and code, and displayed() searches the text the client has logged.
class PostfixTls : public ::testing::Test, public test::TlsClientRecorder {
protected:
    void start(int port, TSmtpSslType type)
    {
        // Allows up to 20 seconds for each request to report.
        reportTimeoutMs = 20000;
        // Verification stays on; the fixture's CA is the only trust anchor set here.
        ctx.SslVerifyPeer = true;
        ctx.setSslCAFile(testenv::caFile());
        cli.Host = testenv::kLoopback;
        cli.Port = std::to_string(port);
        cli.SignOn = "postrix-it";
        cli.SslType = type;
    }
};

TEST_F(PostfixTls, StartTlsThenEhloOffersAuthAndLoginSucceeds)
{
    start(testenv::smtpPortStartTls(), TSmtpSslType::smtpTlsExplicit);
    ASSERT_EQ(run(&TCustomSslSmtpCli::Connect).code, 0) << cli.ErrorMessage();
    ASSERT_EQ(run(&TCustomSslSmtpCli::Ehlo).code, 0) << cli.ErrorMessage();
    EXPECT_TRUE(cli.SmtpTlsSupported());
    // This port offers AUTH only after TLS, so no mechanisms appear before the upgrade.
    EXPECT_TRUE(cli.AuthTypesSupported().empty());

    const Done tls = run(&TCustomSslSmtpCli::StartTls);
    ASSERT_EQ(tls.code, 0) << cli.ErrorMessage();
    EXPECT_EQ(tls.type, TSmtpRequest::smtpStartTls);
    // 220 is Postfix's go-ahead for the handshake.
    EXPECT_EQ(cli.LastResponse().substr(0, 3), "220");
    EXPECT_TRUE(displayed("Starting SSL handshake"));
    // The "TLSv1." prefix matches any TLS 1.x version that is negotiated.
    EXPECT_TRUE(displayed("SSL Connected OK with TLSv1."));

    ASSERT_EQ(run(&TCustomSslSmtpCli::Ehlo).code, 0) << cli.ErrorMessage();
    // The second EHLO, made inside TLS, no longer offers STARTTLS but now lists the AUTH
    // mechanisms.
    EXPECT_FALSE(cli.SmtpTlsSupported());
    EXPECT_FALSE(cli.AuthTypesSupported().empty());

    cli.AuthType = TSmtpAuthType::smtpAuthLogin;
    cli.Username = testenv::saslUser();
    cli.Password = testenv::saslPassword();
    EXPECT_EQ(run(&TCustomSslSmtpCli::Auth).code, 0) << cli.ErrorMessage();
    EXPECT_EQ(run(&TCustomSslSmtpCli::Quit).code, 0) << cli.ErrorMessage();
}

TEST_F(PostfixTls, OpenRunsTheWholeUpgradeWithAuth)
{
    start(testenv::smtpPortStartTls(), TSmtpSslType::smtpTlsExplicit);
    cli.AuthType = TSmtpAuthType::smtpAuthLogin;
    cli.Username = testenv::saslUser();
    cli.Password = testenv::saslPassword();
    // A single Open request runs connect, EHLO, STARTTLS, EHLO and AUTH, and reports itself as
    // smtpOpen.
    const Done d = run(&TCustomSslSmtpCli::Open);
    EXPECT_EQ(d.type, TSmtpRequest::smtpOpen);
    EXPECT_EQ(d.code, 0) << cli.ErrorMessage();
    EXPECT_EQ(run(&TCustomSslSmtpCli::Quit).code, 0);
}

TEST_F(PostfixTls, ImplicitTlsReadsTheGreetingThroughTls)
{
    // On this port the handshake comes before the greeting, so the 220 below has already passed
    // through TLS.
    start(testenv::smtpPortImplicitTls(), TSmtpSslType::smtpTlsImplicit);
    const Done c = run(&TCustomSslSmtpCli::Connect);
    ASSERT_EQ(c.code, 0) << cli.ErrorMessage();
    EXPECT_EQ(cli.LastResponse().substr(0, 3), "220");
    EXPECT_TRUE(displayed("! Starting SSL handshake"));
    EXPECT_TRUE(displayed("SSL Connected OK with TLSv1."));
    ASSERT_EQ(run(&TCustomSslSmtpCli::Ehlo).code, 0) << cli.ErrorMessage();
    EXPECT_FALSE(cli.AuthTypesSupported().empty());
    EXPECT_EQ(run(&TCustomSslSmtpCli::Quit).code, 0);
}

TEST_F(PostfixTls, StartTlsNotOfferedIsRefusedWithoutSendingIt)
{
    start(testenv::smtpPortNoAuth(), TSmtpSslType::smtpTlsExplicit);
    ASSERT_EQ(run(&TCustomSslSmtpCli::Connect).code, 0) << cli.ErrorMessage();
    ASSERT_EQ(run(&TCustomSslSmtpCli::Ehlo).code, 0) << cli.ErrorMessage();
    // The port offers no STARTTLS, so the client refuses on its own. The report keeps the EHLO
    // request type with code 500 and a local message, and no STARTTLS line reaches the wire.
    const Done d = run(&TCustomSslSmtpCli::StartTls);
    EXPECT_EQ(d.type, TSmtpRequest::smtpEhlo);
    EXPECT_EQ(d.code, 500);
    EXPECT_EQ(cli.LastResponse(), "500 STARTTLS is not available.");
    EXPECT_FALSE(displayed("> STARTTLS"));
    EXPECT_EQ(run(&TCustomSslSmtpCli::Quit).code, 0);
}

// A client that keeps the newest session Postfix gives and offers it on the next
// connection: the second handshake must be a resumption, on both TLS ports. This also
// needs the orderly TLS end after QUIT, without which OpenSSL drops the session.
TEST_F(PostfixTls, ASecondConnectionResumesTheSessionOfTheFirst)
{
    struct Case {
        int port;
        TSmtpSslType type;
    };
    for (const Case& c : {Case{testenv::smtpPortStartTls(), TSmtpSslType::smtpTlsExplicit},
                          Case{testenv::smtpPortImplicitTls(), TSmtpSslType::smtpTlsImplicit}}) {
        SCOPED_TRACE(c.port);
        start(c.port, c.type);
        // Any session stored here is freed with SSL_SESSION_free when it is replaced or when kept
        // goes out of scope.
        std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> kept(nullptr, SSL_SESSION_free);
        int reported = 0;
        cli.OnSslCliNewSession() = [&](QObject*, ssl_session_st* session, bool wasReused, bool& incRefCount) {
            EXPECT_EQ(SSL_SESSION_is_resumable(session), 1);
            EXPECT_FALSE(wasReused);
            // reset frees any earlier session, so the newest one reported is the one kept.
            kept.reset(session);
            incRefCount = true;
            ++reported;
        };
        // The kept session is offered for the next handshake, and kept still holds it afterwards.
        cli.OnSslCliGetSession() = [&](QObject*, ssl_session_st*& session, bool& freeSession) {
            session = kept.get();
            freeSession = false;
        };
        ASSERT_EQ(run(&TCustomSslSmtpCli::Open).code, 0) << cli.ErrorMessage();
        EXPECT_FALSE(cli.SslSocket().SslSessionReused());
        EXPECT_EQ(run(&TCustomSslSmtpCli::Quit).code, 0) << cli.ErrorMessage();
        // Postfix may report more than one session; the last one is the one kept.
        ASSERT_GE(reported, 1);

        // With the handler cleared, the resumed session neither replaces kept nor trips the
        // wasReused expectation.
        cli.OnSslCliNewSession() = nullptr;
        ASSERT_EQ(run(&TCustomSslSmtpCli::Open).code, 0) << cli.ErrorMessage();
        EXPECT_TRUE(cli.SslSocket().SslSessionReused());
        EXPECT_EQ(run(&TCustomSslSmtpCli::Quit).code, 0) << cli.ErrorMessage();
        // Both handlers capture kept by reference, and kept is destroyed when the iteration ends.
        // Clearing them stops the next port's connection from reaching a pointer that no longer
        // exists.
        cli.OnSslCliGetSession() = nullptr;
    }
}

} // namespace
} // namespace postrix
