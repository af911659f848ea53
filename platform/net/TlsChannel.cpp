// A client SSL object over memory BIOs (see TlsChannel.h).
#include "platform/net/TlsChannel.h"

#include "platform/net/HostLookup.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <utility>

namespace postrix {
namespace {

BIO* asBio(void* p) { return static_cast<BIO*>(p); }

std::string nameOneLine(X509_NAME* name)
{
    if (!name)
        return {};
    char buf[512];
    X509_NAME_oneline(name, buf, sizeof buf);
    return buf;
}

// The value of one "Key=value" field of a cipher description.
std::string descriptionField(const std::string& description, const std::string& key)
{
    std::istringstream words(description);
    std::string word;
    while (words >> word)
        if (word.rfind(key + "=", 0) == 0)
            return word.substr(key.size() + 1);
    return {};
}

} // namespace

void TSslCertificate::Free::operator()(x509_st* x) const { X509_free(x); }

TSslCertificate::TSslCertificate(x509_st* cert)
{
    if (cert && X509_up_ref(cert) == 1)
        cert_ = std::shared_ptr<x509_st>(cert, Free{});
}

std::string TSslCertificate::subjectOneLine() const
{
    return cert_ ? nameOneLine(X509_get_subject_name(cert_.get())) : std::string();
}

std::string handshakeSummary(const std::string& protocol, const std::string& cipher, const std::string& description)
{
    const std::string kx = descriptionField(description, "Kx");
    const std::string au = descriptionField(description, "Au");
    const std::string enc = descriptionField(description, "Enc");
    const std::string mac = descriptionField(description, "Mac");
    // TLS 1.3 suites do not fix authentication and key exchange, so they are left out.
    if (au == "any")
        return "SSL Connected OK with " + protocol + ", cipher " + cipher + ", encryption " + enc + ", message auth " +
               mac;
    return "SSL Connected OK with " + protocol + ", cipher " + cipher + ", key auth " + au + ", key exchange " + kx +
           ", encryption " + enc + ", message auth " + mac;
}

void TlsChannel::SslFree::operator()(ssl_st* s) const { SSL_free(s); }

TlsChannel::TlsChannel(TSslContext& context, const std::string& serverName, VerifyPeerHook verifyPeer)
    : verifyPeer_(std::move(verifyPeer))
{
    if (!context.IsInitialized())
        throw SslContextException("Context not initialized");
    ERR_clear_error();
    ssl_.reset(SSL_new(context.handle()));
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    if (!ssl_ || !rbio || !wbio) {
        BIO_free(rbio);
        BIO_free(wbio);
        throw SslContextException("Failed to create SSL connection: " + takeOpenSslErrorText());
    }
    SSL_set_bio(ssl_.get(), rbio, wbio);
    rbio_ = rbio;
    wbio_ = wbio;
    SSL_set_app_data(ssl_.get(), this);
    SSL_set_connect_state(ssl_.get());
    SSL_set_verify(ssl_.get(), context.verifyModeBits(), &TlsChannel::verifyCallback);

    if (!serverName.empty()) {
        const std::string ace = QUrl::toAce(QString::fromStdString(serverName)).toStdString();
        const std::string name = ace.empty() ? serverName : ace;
        // An address literal is never sent as a server name, but is still what the
        // certificate must carry.
        if (!HostLookup::isAddressLiteral(name))
            SSL_set_tlsext_host_name(ssl_.get(), name.c_str());
        SSL_set1_host(ssl_.get(), name.c_str());
    }
}

TlsChannel::~TlsChannel() = default;

TlsChannel::SessionPtr TlsChannel::copySession(ssl_session_st* session)
{
    return SessionPtr(session ? SSL_SESSION_dup(session) : nullptr);
}

void TlsChannel::SessionFree::operator()(ssl_session_st* s) const { SSL_SESSION_free(s); }

void TlsChannel::ReportSessionsOf(ssl_ctx_st* ctx)
{
    // OpenSSL tells a client of a resumable session only through the context's new-session
    // callback, and only with client caching on. TLS 1.3 sends its tickets after the
    // handshake, so the session of a finished handshake is not yet one to resume; the
    // callback is the one moment that is right for both versions. Without an explicit
    // client cache setting nothing is stored in the context: the socket's owner keeps what
    // it wants through the session events.
    const long mode = SSL_CTX_get_session_cache_mode(ctx);
    if ((mode & SSL_SESS_CACHE_CLIENT) == 0)
        SSL_CTX_set_session_cache_mode(ctx, mode | SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, &TlsChannel::sessionArrived);
}

int TlsChannel::sessionArrived(ssl_st* ssl, ssl_session_st* session)
{
    auto* self = static_cast<TlsChannel*>(SSL_get_app_data(ssl));
    if (!self)
        return 0;
    // Kept until the socket hands it on outside OpenSSL: 1 tells OpenSSL the reference is ours.
    self->newSessions_.emplace_back(session);
    return 1;
}

std::vector<TlsChannel::SessionPtr> TlsChannel::takeNewSessions() { return std::exchange(newSessions_, {}); }

bool TlsChannel::sessionReused() const { return SSL_session_reused(ssl_.get()) == 1; }

int TlsChannel::verifyCallback(int preverifyOk, x509_store_ctx_st* store)
{
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl ? static_cast<TlsChannel*>(SSL_get_app_data(ssl)) : nullptr;
    if (!self || !self->verifyPeer_)
        return preverifyOk;
    int ok = preverifyOk;
    self->verifyPeer_(ok, TSslCertificate(X509_STORE_CTX_get_current_cert(store)));
    return ok;
}

void TlsChannel::putReceived(std::string_view bytes)
{
    if (!bytes.empty())
        BIO_write(asBio(rbio_), bytes.data(), static_cast<int>(bytes.size()));
}

std::string TlsChannel::takeOutgoing()
{
    std::string out(BIO_ctrl_pending(asBio(wbio_)), '\0');
    if (!out.empty())
        out.resize(
            static_cast<std::size_t>(std::max(0, BIO_read(asBio(wbio_), out.data(), static_cast<int>(out.size())))));
    return out;
}

bool TlsChannel::hasOutgoing() const { return BIO_ctrl_pending(asBio(wbio_)) > 0; }

void TlsChannel::recordFailure(int sslError)
{
    std::string reason = takeOpenSslErrorText();
    const long verify = SSL_get_verify_result(ssl_.get());
    if (verify != X509_V_OK && reason.find("certificate verify failed") != std::string::npos)
        reason += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
    if (reason.empty())
        reason = sslError == SSL_ERROR_SYSCALL ? "Connection closed by peer" : "SSL error " + std::to_string(sslError);
    errorText_ = reason;
    progress_ = Progress::failed;
}

TlsChannel::Progress TlsChannel::handshake()
{
    if (progress_ != Progress::handshaking)
        return progress_;
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_.get());
    if (rc == 1) {
        const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_.get());
        char desc[256] = {};
        SSL_CIPHER_description(cipher, desc, sizeof desc);
        respMsg_ = handshakeSummary(SSL_get_version(ssl_.get()), SSL_CIPHER_get_name(cipher), desc);
        // A TLS 1.2 resumption by session id brings no new session: the resumed one stays
        // good and is reported again. (A TLS 1.3 ticket serves once; the library marks it
        // used, so only the tickets that follow are worth reporting.)
        if (newSessions_.empty() && sessionReused() && SSL_SESSION_is_resumable(SSL_get0_session(ssl_.get())) == 1)
            newSessions_.emplace_back(SSL_get1_session(ssl_.get()));
        progress_ = Progress::established;
        return progress_;
    }
    const int err = SSL_get_error(ssl_.get(), rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
        return progress_;
    recordFailure(err);
    respMsg_ = errorText_;
    return progress_;
}

void TlsChannel::fail(const std::string& reason)
{
    errorText_ = reason;
    respMsg_ = reason;
    progress_ = Progress::failed;
}

TlsChannel::Progress TlsChannel::peerClosed()
{
    // From now on the read BIO reports end of file instead of "try again".
    BIO_set_mem_eof_return(asBio(rbio_), 0);
    return handshake();
}

std::string TlsChannel::readPlain(bool& closeNotify)
{
    closeNotify = false;
    std::string plain;
    if (progress_ != Progress::established)
        return plain;
    char buf[16384];
    for (;;) {
        ERR_clear_error();
        const int n = SSL_read(ssl_.get(), buf, sizeof buf);
        if (n > 0) {
            plain.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        const int err = SSL_get_error(ssl_.get(), n);
        if (err == SSL_ERROR_ZERO_RETURN)
            closeNotify = true;
        else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
            recordFailure(err);
        return plain;
    }
}

void TlsChannel::writePlain(std::string_view data)
{
    if (progress_ != Progress::established)
        throw SslContextException("TLS connection not established");
    if (data.empty())
        return;
    ERR_clear_error();
    // A memory BIO never pushes back, so one call takes everything.
    if (SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size())) <= 0)
        recordFailure(SSL_get_error(ssl_.get(), 0));
}

void TlsChannel::shutdown()
{
    if (progress_ == Progress::established) {
        ERR_clear_error();
        SSL_shutdown(ssl_.get());
        ERR_clear_error();
    }
}

TSslCertificate TlsChannel::peerCertificate() const
{
    // SSL_get0_peer_certificate does not add a reference; TSslCertificate takes its own.
    return TSslCertificate(SSL_get0_peer_certificate(ssl_.get()));
}

} // namespace postrix
