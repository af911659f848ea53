// The TLS-capable control socket: the TCP line socket with a TLS channel inserted at its
// transport seam. Plain until SslEnable is set and StartSslHandshake is called (after
// STARTTLS, or right after the TCP connect for implicit TLS); then every byte on the wire
// is TLS while line mode, the data-sent event and Close/Abort behave as before.
//
// Promises: the handshake runs from the event loop without blocking and ends in exactly
// one OnSslHandshakeDone (ErrCode 0 and the summary in SslHandshakeRespMsg, or ErrCode 1
// and the library's reason there), also when the peer closes the connection or stays
// silent for SslHandshakeTimeout ms during the handshake. Plaintext received before the
// handshake starts but not yet read is dropped, so nothing sent ahead of the TLS start can
// pose as a reply that came through TLS. A handshake that cannot start raises
// SslContextException from StartSslHandshake and reports no event.
#pragma once

#include "platform/net/SocketTcp.h"
#include "platform/net/TlsChannel.h"

#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct ssl_session_st;

namespace postrix {

class TSslWSocket : public TcpLineSocket {
public:
    using HandshakeDoneEvent =
        std::function<void(QObject* Sender, std::uint16_t ErrCode, const TSslCertificate& PeerCert, bool& Disconnect)>;
    using VerifyPeerEvent = std::function<void(QObject* Sender, int& Ok, const TSslCertificate& Cert)>;
    // Asks for a session to resume; set FreeSession when the socket may release it after use.
    using CliGetSessionEvent = std::function<void(QObject* Sender, ssl_session_st*& Session, bool& FreeSession)>;
    // Reports each resumable session the server gives: with TLS 1.2 when the handshake ends,
    // with TLS 1.3 when its tickets arrive, which is after the handshake, usually with the
    // first reply read through TLS. A TLS 1.2 resumption that brought no new session
    // reports the resumed one (WasReused true); a TLS 1.3 ticket serves only once. Set IncRefCount to keep the session
    // beyond the event (the handler then owns one reference and frees it).
    using CliNewSessionEvent =
        std::function<void(QObject* Sender, ssl_session_st* Session, bool WasReused, bool& IncRefCount)>;

    TSslWSocket();
    ~TSslWSocket() override;

    // Kept, not owned: the program owns its context for the whole run.
    TSslContext* SslContext = nullptr;
    // The server's name for SNI (sent in its ASCII form) and the name its certificate must carry.
    std::string SslServerName;
    // Not read by the socket; kept for OnSslVerifyPeer handlers.
    std::vector<std::string> SslAcceptableHosts;
    // A handshake that makes no progress for this long fails; 0 waits for ever.
    int SslHandshakeTimeout = 30000;

    HandshakeDoneEvent OnSslHandshakeDone;
    VerifyPeerEvent OnSslVerifyPeer;
    CliGetSessionEvent OnSslCliGetSession;
    CliNewSessionEvent OnSslCliNewSession;

    bool SslEnable() const { return FSslEnable; }
    // Switching TLS off drops the channel of the connection (a new connection starts plain).
    void SetSslEnable(bool on);
    // Starts a client handshake on the connected socket; on first use it builds the context.
    void StartSslHandshake();
    const std::string& SslHandshakeRespMsg() const { return FHandshakeRespMsg; }
    bool SslEstablished() const { return FChannel && FChannel->progress() == TlsChannel::Progress::established; }
    // The established connection resumed a session given by OnSslCliGetSession.
    bool SslSessionReused() const { return SslEstablished() && FChannel->sessionReused(); }

    void Close() override;
    void Abort() override;

protected:
    void FilterReceived(std::string_view wire) override;
    void FilterSend(std::string_view plain, bool appData) override;
    void PeerClosing(std::uint16_t err) override;

private:
    void DriveHandshake();
    void HandshakeEnded(TlsChannel::Progress result);
    void HandshakeTimedOut();
    void FlushChannel(bool appData);
    void DeliverPlain();
    // Raises OnSslCliNewSession for what the channel collected; false when a handler's
    // failure ended the connection.
    bool ReportNewSessions();
    // Sends close_notify on the established channel.
    void EndTls();
    void DropChannel();

    bool FSslEnable = false;
    std::unique_ptr<TlsChannel> FChannel;
    unsigned FChannelSerial = 0; // tells an event handler's abort or restart apart
    std::string FHandshakeRespMsg;
    std::string FPendingPlain;    // written while the handshake still ran
    bool FPendingAppData = false; // FPendingPlain owes a data-sent event
    QTimer FHandshakeTimer;
};

} // namespace postrix
