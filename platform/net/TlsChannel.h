// One client TLS connection as a pure byte transformer: OpenSSL works on two memory BIOs,
// the socket feeds it what arrived from the wire and sends what it hands back. No I/O and
// no event loop here, so the socket stays in charge of non-blocking reads and writes.
//
// Promises: the server name goes out as SNI in its ASCII ("xn--") form and is the host name
// the certificate must match when the context verifies peers; after the handshake
// `handshakeRespMsg()` holds the one-line account of the connection or the library's reason
// for the failure; plaintext written before the handshake is refused (the caller queues it).
#pragma once

#include "platform/net/SslContext.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;
struct ssl_session_st;
struct x509_st;

namespace postrix {

// A certificate handed to the TLS events; it keeps its own reference to the certificate.
class TSslCertificate {
public:
    TSslCertificate() = default;
    explicit TSslCertificate(x509_st* cert); // takes a new reference
    bool isNull() const { return !cert_; }
    std::string subjectOneLine() const;
    x509_st* handle() const { return cert_.get(); }

private:
    struct Free {
        void operator()(x509_st* x) const;
    };
    std::shared_ptr<x509_st> cert_;
};

// Builds the text of a successful handshake from the protocol name, the cipher name and
// OpenSSL's cipher description ("... Kx=ECDH Au=RSA Enc=AESGCM(256) Mac=AEAD").
std::string handshakeSummary(const std::string& protocol, const std::string& cipher, const std::string& description);

class TlsChannel {
public:
    enum class Progress { handshaking, established, failed };

    // Called once for every certificate of the chain while it is verified: ok is the
    // library's verdict for that certificate and may be changed.
    using VerifyPeerHook = std::function<void(int& ok, const TSslCertificate& cert)>;

    // The context must already be initialised. Raises SslContextException when OpenSSL
    // cannot make the connection object.
    TlsChannel(TSslContext& context, const std::string& serverName, VerifyPeerHook verifyPeer = {});
    ~TlsChannel();
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    // Ciphertext that arrived from the peer.
    void putReceived(std::string_view bytes);
    // Ciphertext waiting to go to the peer (handshake records, encrypted data, alerts).
    std::string takeOutgoing();
    bool hasOutgoing() const;

    // Starts or continues the handshake with what has arrived so far.
    Progress handshake();
    // The peer closed the connection: a handshake in progress fails with the library's reason.
    Progress peerClosed();
    Progress progress() const { return progress_; }
    // Ends a handshake in progress as failed for a reason found outside the library.
    void fail(const std::string& reason);

    // Decrypts everything that has arrived. closeNotify reports the peer's orderly TLS end;
    // a record-layer failure sets failed() and leaves the reason in errorText().
    std::string readPlain(bool& closeNotify);
    // Encrypts data for sending (only once established).
    void writePlain(std::string_view data);
    // Queues the close_notify alert.
    void shutdown();

    const std::string& handshakeRespMsg() const { return respMsg_; }
    const std::string& errorText() const { return errorText_; }
    TSslCertificate peerCertificate() const;
    ssl_st* handle() const { return ssl_.get(); }

    // Sets up a client context so that its channels collect the resumable sessions the
    // server gives (takeNewSessions); called once for each context as it is built.
    static void ReportSessionsOf(ssl_ctx_st* ctx);

    struct SessionFree {
        void operator()(ssl_session_st* s) const;
    };
    using SessionPtr = std::unique_ptr<ssl_session_st, SessionFree>;
    // Resumable sessions the server gave since the last call, oldest first: with TLS 1.2 at
    // the end of the handshake, with TLS 1.3 as its tickets are read after it; a TLS 1.2
    // resumption without a new one gives the resumed session.
    std::vector<SessionPtr> takeNewSessions();
    bool sessionReused() const;
    // A copy of a session to offer for resumption. The client session cache marks a TLS 1.3
    // session it has resumed as used up; offering copies keeps the original resumable, so
    // one ticket serves every later connection for as long as the server accepts it (Postfix
    // issues new tickets only on full handshakes). Null when the copy fails.
    static SessionPtr copySession(ssl_session_st* session);

private:
    struct SslFree {
        void operator()(ssl_st* s) const;
    };
    static int verifyCallback(int preverifyOk, x509_store_ctx_st* store);
    static int sessionArrived(ssl_st* ssl, ssl_session_st* session);

    void recordFailure(int sslError);

    std::unique_ptr<ssl_st, SslFree> ssl_;
    void* rbio_ = nullptr; // owned by ssl_
    void* wbio_ = nullptr; // owned by ssl_
    Progress progress_ = Progress::handshaking;
    std::string respMsg_;
    std::string errorText_;
    VerifyPeerHook verifyPeer_;
    std::vector<SessionPtr> newSessions_;
};

} // namespace postrix
