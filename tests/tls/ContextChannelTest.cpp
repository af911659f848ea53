// TSslContext and TlsChannel against a real OpenSSL server object, wired back to back in
// memory: the verification policy over the test certificates, both handshake summaries,
// SNI, broken peers, and the context's file handling and error texts.
#include "platform/net/SslContext.h"
#include "platform/net/TlsChannel.h"
#include "support/ScratchDir.h"
#include "support/TestPki.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace postrix {
namespace {

namespace fs = std::filesystem;
using test::TestPki;

// A server SSL object over memory BIOs: enough to drive a real handshake with a channel.
class MemoryServer {
public:
    // The certificate varies per test; the key is always pki.serverKey, which belongs to every
    // server certificate TestPki makes.
    explicit MemoryServer(const fs::path& cert, int maxVersion = 0)
        : ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free), ssl_(nullptr, SSL_free)
    {
        const auto& pki = TestPki::instance();
        SSL_CTX_use_certificate_file(ctx_.get(), cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx_.get(), pki.serverKey.c_str(), SSL_FILETYPE_PEM);
        if (maxVersion)
            SSL_CTX_set_max_proto_version(ctx_.get(), maxVersion);
        // The SNI callback records the name the client sent, or an empty string when none came,
        // for tests to read through sni().
        SSL_CTX_set_tlsext_servername_callback(ctx_.get(), &MemoryServer::onServerName);
        SSL_CTX_set_tlsext_servername_arg(ctx_.get(), this);
        ssl_.reset(SSL_new(ctx_.get()));
        rbio_ = BIO_new(BIO_s_mem());
        wbio_ = BIO_new(BIO_s_mem());
        // SSL_set_bio gives both BIOs to the SSL object, which frees them; rbio_ and wbio_ remain
        // borrowed pointers.
        SSL_set_bio(ssl_.get(), rbio_, wbio_);
        SSL_set_accept_state(ssl_.get());
    }

    // Runs both ends until the client's handshake ends.
    TlsChannel::Progress handshakeWith(TlsChannel& client)
    {
        // Twenty rounds bound the loop; a handshake that is still unfinished after that returns
        // whatever progress the client reports.
        for (int round = 0; round < 20; ++round) {
            const auto p = client.handshake();
            flushTo(client);
            if (p != TlsChannel::Progress::handshaking)
                return p;
        }
        return client.progress();
    }

    // One round trip: the client's output goes to the server, the server moves its handshake
    // forward, and its reply goes back to the client.
    void flushTo(TlsChannel& client)
    {
        feed(client.takeOutgoing());
        SSL_do_handshake(ssl_.get());
        // OpenSSL's error queue is per thread, so server-side errors such as a received alert are
        // cleared here to keep them out of the client's error text.
        ERR_clear_error();
        client.putReceived(pending());
    }

    void feed(const std::string& bytes) { BIO_write(rbio_, bytes.data(), static_cast<int>(bytes.size())); }

    std::string pending()
    {
        // BIO_ctrl_pending gives the number of waiting bytes; reading all of them empties the
        // write BIO.
        std::string data(BIO_ctrl_pending(wbio_), '\0');
        if (!data.empty())
            BIO_read(wbio_, data.data(), static_cast<int>(data.size()));
        return data;
    }

    SSL* ssl() { return ssl_.get(); }
    const std::string& sni() const { return sni_; }

private:
    static int onServerName(SSL* ssl, int*, void* arg)
    {
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        static_cast<MemoryServer*>(arg)->sni_ = name ? name : "";
        return SSL_TLSEXT_ERR_OK;
    }

    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx_;
    std::unique_ptr<SSL, void (*)(SSL*)> ssl_;
    BIO* rbio_ = nullptr;
    BIO* wbio_ = nullptr;
    std::string sni_;
};

// verify only sets SslVerifyPeer; both the CA file and the hashed CA folder are always configured.
std::unique_ptr<TSslContext> contextWithCa(bool verify)
{
    const auto& pki = TestPki::instance();
    auto ctx = std::make_unique<TSslContext>();
    ctx->SslVerifyPeer = verify;
    ctx->setSslCAFile(pki.caCert);
    ctx->setSslCAPath(pki.caDir);
    ctx->InitContext();
    return ctx;
}

struct VerifyCase {
    const char* name;
    // A pointer to member picks the TestPki path for each case, so the table can be built before
    // instance() has generated anything.
    fs::path TestPki::*cert;
    std::string host;
    bool verify;
    bool passes;
    // Empty for cases that pass, which never read it.
    const char* reason; // part of the failure text
    friend void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }
};

class VerifyMatrix : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyMatrix, OnlyTheGoodChainPassesWhenVerifying)
{
    const auto& c = GetParam();
    auto ctx = contextWithCa(c.verify);
    MemoryServer server(TestPki::instance().*(c.cert));
    TlsChannel client(*ctx, c.host);
    const auto result = server.handshakeWith(client);
    if (c.passes) {
        EXPECT_EQ(result, TlsChannel::Progress::established) << client.handshakeRespMsg();
        // With no version limit the server negotiates TLS 1.3, so the summary starts that way.
        EXPECT_EQ(client.handshakeRespMsg().rfind("SSL Connected OK with TLSv1.3", 0), 0u) << client.handshakeRespMsg();
    } else {
        EXPECT_EQ(result, TlsChannel::Progress::failed);
        EXPECT_NE(client.handshakeRespMsg().find("certificate verify failed"), std::string::npos)
            << client.handshakeRespMsg();
        EXPECT_NE(client.handshakeRespMsg().find(c.reason), std::string::npos) << client.handshakeRespMsg();
    }
}

// Each bad certificate appears with verification on, where it fails with the library's reason, and
// with verification off, where the handshake completes.
INSTANTIATE_TEST_SUITE_P(
    Certificates, VerifyMatrix,
    ::testing::Values(
        VerifyCase{"GoodOn", &TestPki::goodCert, "localhost", true, true, ""},
        VerifyCase{"GoodByAddressOn", &TestPki::goodCert, "127.0.0.1", true, true, ""},
        VerifyCase{"ExpiredOn", &TestPki::expiredCert, "localhost", true, false, "certificate has expired"},
        VerifyCase{"SelfSignedOn", &TestPki::selfSignedCert, "localhost", true, false, "self-signed certificate"},
        VerifyCase{"WrongNameOn", &TestPki::wrongNameCert, "localhost", true, false, "hostname mismatch"},
        VerifyCase{"GoodCertOtherHostOn", &TestPki::goodCert, "mail.other.test", true, false, "hostname mismatch"},
        VerifyCase{"ExpiredOff", &TestPki::expiredCert, "localhost", false, true, ""},
        VerifyCase{"SelfSignedOff", &TestPki::selfSignedCert, "localhost", false, true, ""},
        VerifyCase{"WrongNameOff", &TestPki::wrongNameCert, "localhost", false, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TlsChannel, Tls12SummaryNamesEveryAlgorithmAndDataFlowsBothWays)
{
    auto ctx = contextWithCa(true);
    MemoryServer server(TestPki::instance().goodCert, TLS1_2_VERSION);
    TlsChannel client(*ctx, "localhost");
    ASSERT_EQ(server.handshakeWith(client), TlsChannel::Progress::established) << client.handshakeRespMsg();
    // Limited to TLS 1.2 with the RSA server key, the summary names the cipher, key
    // authentication, key exchange, encryption and message authentication.
    EXPECT_EQ(client.handshakeRespMsg(),
              "SSL Connected OK with TLSv1.2, cipher ECDHE-RSA-AES256-GCM-SHA384, key auth RSA, key exchange "
              "ECDH, encryption AESGCM(256), message auth AEAD");

    client.writePlain("EHLO me\r\n");
    const std::string wire = client.takeOutgoing();
    // What goes on the wire is encrypted, so the plaintext command must not appear in it.
    EXPECT_EQ(wire.find("EHLO"), std::string::npos);
    server.feed(wire);
    char buf[64];
    const int n = SSL_read(server.ssl(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "EHLO me\r\n");
    SSL_write(server.ssl(), "250 ok\r\n", 8);
    client.putReceived(server.pending());
    // Starts as true so the test can see readPlain clear it for ordinary data.
    bool closeNotify = true;
    EXPECT_EQ(client.readPlain(closeNotify), "250 ok\r\n");
    EXPECT_FALSE(closeNotify);
    // The server's close_notify reaches the client as empty data with the flag set.
    SSL_shutdown(server.ssl());
    client.putReceived(server.pending());
    EXPECT_EQ(client.readPlain(closeNotify), "");
    EXPECT_TRUE(closeNotify);
}

TEST(TlsChannel, Tls13UsesTheShortSummary)
{
    // The summary is built from the cipher description text; with Kx=any and Au=any under TLS 1.3,
    // the key exchange and key authentication parts are left out.
    EXPECT_EQ(
        handshakeSummary("TLSv1.3", "TLS_AES_256_GCM_SHA384",
                         "TLS_AES_256_GCM_SHA384  TLSv1.3 Kx=any      Au=any   Enc=AESGCM(256) Mac=AEAD\n"),
        "SSL Connected OK with TLSv1.3, cipher TLS_AES_256_GCM_SHA384, encryption AESGCM(256), message auth AEAD");
}

TEST(TlsChannel, ServerNameGoesOutInAsciiForm)
{
    auto ctx = contextWithCa(false);
    MemoryServer server(TestPki::instance().goodCert);
    // An internationalised host name must be sent in SNI as its ASCII A-label form.
    TlsChannel client(*ctx, "bücher.example");
    server.handshakeWith(client);
    EXPECT_EQ(server.sni(), "xn--bcher-kva.example");
}

TEST(TlsChannel, AddressLiteralIsNotSentAsServerName)
{
    auto ctx = contextWithCa(false);
    MemoryServer server(TestPki::instance().goodCert);
    TlsChannel client(*ctx, "127.0.0.1");
    // With verification off the handshake completes, while an IP address given as the host is not
    // sent as a server name.
    EXPECT_EQ(server.handshakeWith(client), TlsChannel::Progress::established);
    EXPECT_EQ(server.sni(), "");
}

TEST(TlsChannel, GarbageOrEndOfStreamFailsWithTheLibrarysReason)
{
    auto ctx = contextWithCa(false);
    {
        TlsChannel client(*ctx, "localhost");
        client.handshake();
        // A plain SMTP greeting arrives where a TLS server reply is expected; the library rejects
        // it as a wrong version number.
        client.putReceived("220 this is not TLS at all\r\n");
        EXPECT_EQ(client.handshake(), TlsChannel::Progress::failed);
        EXPECT_NE(client.handshakeRespMsg().find("wrong version number"), std::string::npos)
            << client.handshakeRespMsg();
    }
    {
        TlsChannel client(*ctx, "localhost");
        client.handshake();
        // A peer closing mid-handshake fails the channel with a non-empty reason, and writing
        // plaintext afterwards throws.
        EXPECT_EQ(client.peerClosed(), TlsChannel::Progress::failed);
        EXPECT_FALSE(client.handshakeRespMsg().empty());
        EXPECT_THROW(client.writePlain("x"), SslContextException);
    }
}

TEST(TlsChannel, VerifyHookSeesEachCertificateAndCanOverrule)
{
    auto ctx = contextWithCa(true);
    MemoryServer server(TestPki::instance().selfSignedCert);
    std::vector<std::string> subjects;
    // The hook runs for each certificate in the chain; setting ok to 1 accepts a self-signed
    // certificate that verification would otherwise refuse.
    TlsChannel client(*ctx, "localhost", [&](int& ok, const TSslCertificate& cert) {
        subjects.push_back(cert.subjectOneLine());
        ok = 1;
    });
    EXPECT_EQ(server.handshakeWith(client), TlsChannel::Progress::established);
    ASSERT_FALSE(subjects.empty());
    EXPECT_NE(subjects.front().find("CN=localhost"), std::string::npos);
    EXPECT_NE(client.peerCertificate().subjectOneLine().find("CN=localhost"), std::string::npos);
}

// ---- the context's files and texts ----

class ContextFiles : public ::testing::Test {
protected:
    // The context resolves its files against the working folder.
    testenv::ScratchWorkingDir scratch_{"postrix-ctx"};
    // The program's settings, relative to the current directory.
    static void configure(TSslContext& ctx, const std::string& pass = TestPki::kClientPassPhrase)
    {
        // Relative paths resolve against the scratch working folder that scratch_ switches to.
        ctx.setSslPrivKeyFile("PEM/01key.pem");
        ctx.setSslPassPhrase(pass);
        ctx.setSslCertFile("PEM/01cert.pem");
        ctx.setSslCAFile("PEM/TrustedCABundle.pem");
        ctx.setSslCAPath("PEM/TrustedCaStore");
    }
    // Returns the exception text, or an empty string when InitContext succeeds.
    static std::string initError(TSslContext& ctx)
    {
        try {
            ctx.InitContext();
        } catch (const SslContextException& e) {
            return e.what();
        }
        return {};
    }
};

TEST_F(ContextFiles, EachBrokenFileGivesItsTextAndAFixedFolderThenBuilds)
{
    const auto& pki = TestPki::instance();
    // Each case breaks the freshly written layout in one way; the expected text is matched as a
    // prefix of the error.
    struct Case {
        const char* expected;
        std::function<void()> breakIt;
    } cases[] = {
        {"File not found \"PEM/01key.pem\"", [] { fs::remove_all("PEM"); }},
        {"Can't read private key lines: ", [] {}}, // wrong pass phrase, see below
        {"File empty \"PEM/01cert.pem\"", [] { std::ofstream("PEM/01cert.pem", std::ios::trunc); }},
        {"Error on reading certificate lines - No PEM Content Found",
         [] { std::ofstream("PEM/01cert.pem", std::ios::trunc) << "just text\n"; }},
        {"Directory not found \"PEM/TrustedCaStore\"", [] { fs::remove_all("PEM/TrustedCaStore"); }},
        {"File not found \"PEM/TrustedCABundle.pem\"", [] { fs::remove("PEM/TrustedCABundle.pem"); }},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].expected);
        pki.writePemFolder(".");
        cases[i].breakIt();
        TSslContext ctx;
        // Case 1 leaves every file intact and differs only in the pass phrase.
        configure(ctx, i == 1 ? "not the phrase" : TestPki::kClientPassPhrase);
        const std::string err = initError(ctx);
        // rfind with a start of 0 is a prefix test.
        EXPECT_EQ(err.rfind(cases[i].expected, 0), 0u) << err;
        EXPECT_FALSE(ctx.IsInitialized());
        // The files appear: the next attempt builds the context from the start.
        pki.writePemFolder(".");
        if (i == 1)
            ctx.setSslPassPhrase(TestPki::kClientPassPhrase);
        // The same context object succeeds this time, so a failed InitContext leaves nothing
        // behind that blocks a complete build later.
        EXPECT_EQ(initError(ctx), "");
        EXPECT_TRUE(ctx.IsInitialized());
        // The folder is removed so the next case starts from an empty working folder.
        fs::remove_all("PEM");
    }
}

TEST_F(ContextFiles, WrongPassPhraseNamesTheLibrarysReason)
{
    TestPki::instance().writePemFolder(".");
    TSslContext ctx;
    configure(ctx, "wrong");
    const std::string err = initError(ctx);
    EXPECT_EQ(err.rfind("Can't read private key lines: error:", 0), 0u) << err;
    // A wrong phrase makes the key decryption fail, and that failure's library text is passed
    // through.
    EXPECT_NE(err.find("cipherfinal error"), std::string::npos) << err;
}

TEST_F(ContextFiles, UnreadableCertificateBlockIsNamed)
{
    TestPki::instance().writePemFolder(".");
    // A PEM block whose body is not a valid certificate is appended after the good certificates
    // already in the file.
    std::ofstream("PEM/01cert.pem", std::ios::app) << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    TSslContext ctx;
    configure(ctx);
    const std::string err = initError(ctx);
    EXPECT_EQ(err.rfind("Error on reading certificate file - ", 0), 0u) << err;
    EXPECT_NE(err.find(" - PEM/01cert.pem"), std::string::npos) << err;
}

TEST_F(ContextFiles, ChangedFileSettingIsLoadedAtOnceAndSameValueDoesNothing)
{
    TestPki::instance().writePemFolder(".");
    TSslContext ctx;
    configure(ctx);
    ASSERT_EQ(initError(ctx), "");
    fs::remove_all("PEM");
    // Same values: nothing is read, so the missing folder goes unnoticed.
    EXPECT_NO_THROW(configure(ctx));
    try {
        // A changed value is loaded as soon as it is set, so the missing file throws from the
        // setter itself.
        ctx.setSslCertFile("PEM/other.pem");
        ADD_FAILURE() << "a changed file setting must be loaded at once";
    } catch (const SslContextException& e) {
        EXPECT_STREQ(e.what(), "File not found \"PEM/other.pem\"");
    }
    // The failed reload leaves the context that was already built in place.
    EXPECT_TRUE(ctx.IsInitialized());
}

TEST_F(ContextFiles, CertificateFileExtrasBecomeTrusted)
{
    // 01cert.pem holds the client certificate and then the CA: with no CA file or folder
    // configured, a server certificate from that CA still verifies.
    TestPki::instance().writePemFolder(".");
    TSslContext ctx;
    ctx.setSslPrivKeyFile("PEM/01key.pem");
    ctx.setSslPassPhrase(TestPki::kClientPassPhrase);
    ctx.setSslCertFile("PEM/01cert.pem");
    ASSERT_EQ(initError(ctx), "");
    MemoryServer server(TestPki::instance().goodCert);
    TlsChannel client(ctx, "localhost");
    EXPECT_EQ(server.handshakeWith(client), TlsChannel::Progress::established) << client.handshakeRespMsg();
}

TEST(SslContext, SettingTextsAndVersionCheck)
{
    // Versions inside the supported range pass; 0x1010007F below the range and 0x40000000 above it
    // throw.
    EXPECT_NO_THROW(checkOpenSslVersion(0x30000000UL, "x"));
    EXPECT_NO_THROW(checkOpenSslVersion(0x1010100FUL, "x"));
    try {
        checkOpenSslVersion(0x1010007FUL, "/usr/lib/libcrypto.so.1.1");
        ADD_FAILURE();
    } catch (const SslContextException& e) {
        EXPECT_STREQ(e.what(), "Unsupported OpenSSL version (0x1010007F) !\r\n"
                               "Supported versions are 0x1010100F - 0x3FFFFFFF\r\n"
                               "FileName: /usr/lib/libcrypto.so.1.1");
    }
    EXPECT_THROW(checkOpenSslVersion(0x40000000UL, "x"), SslContextException);

    TSslContext empty;
    empty.SslCipherList.clear();
    // The wrapper checks the message text and then rethrows, so EXPECT_THROW also checks the
    // exception type.
    EXPECT_THROW(
        {
            try {
                empty.InitContext();
            } catch (const SslContextException& e) {
                EXPECT_STREQ(e.what(), "Cipher list empty");
                throw;
            }
        },
        SslContextException);
    TSslContext bad;
    bad.SslCipherList = "NO-SUCH-CIPHER";
    try {
        bad.InitContext();
        ADD_FAILURE();
    } catch (const SslContextException& e) {
        EXPECT_STREQ(e.what(), "Error loading cipher list");
    }
    TSslContext dh;
    // DH parameters with an invalid body make InitContext fail with a fixed prefix followed by the
    // library's reason.
    dh.SslDHParamLines = "-----BEGIN DH PARAMETERS-----\nAAAA\n-----END DH PARAMETERS-----\n";
    try {
        dh.InitContext();
        ADD_FAILURE();
    } catch (const SslContextException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Error on reading DH parameters - ", 0), 0u) << e.what();
    }
}

TEST(SslContext, ProgramDefaultsReachTheLibrary)
{
    TSslContext ctx;
    ctx.InitContext();
    // These are the values a default context hands to the library; checking them makes any change
    // to the defaults show up as a failure.
    EXPECT_EQ(SSL_CTX_get_security_level(ctx.handle()), 1);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.handle()), TLS1_3_VERSION);
    EXPECT_EQ(SSL_CTX_sess_get_cache_size(ctx.handle()), 20480);
    EXPECT_EQ(SSL_CTX_get_verify_depth(ctx.handle()), 9);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.handle()), SSL_VERIFY_PEER);
}

} // namespace
} // namespace postrix
