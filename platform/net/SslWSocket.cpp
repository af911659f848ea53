// TLS at the transport seam of the TCP line socket (see SslWSocket.h).
#include "platform/net/SslWSocket.h"

#include <openssl/ssl.h>

#include <utility>

namespace postrix {

namespace {
constexpr std::uint16_t kHandshakeFailed = 1;
}

TSslWSocket::TSslWSocket()
{
    FHandshakeTimer.setSingleShot(true);
    QObject::connect(&FHandshakeTimer, &QTimer::timeout, this, [this] { HandshakeTimedOut(); });
}

TSslWSocket::~TSslWSocket() = default;

void TSslWSocket::DropChannel()
{
    FChannel.reset();
    ++FChannelSerial;
}

void TSslWSocket::SetSslEnable(bool on)
{
    FSslEnable = on;
    if (!on) {
        // What was written under TLS must still leave encrypted.
        if (FChannel && HasHandle())
            FlushWriteBatch();
        DropChannel();
        FPendingPlain.clear();
        FPendingAppData = false;
        FHandshakeTimer.stop();
    }
}

void TSslWSocket::StartSslHandshake()
{
    if (!FSslEnable)
        throw SslContextException("SSL not enabled");
    if (!SslContext)
        throw SslContextException("SSL context not set");
    if (State() != TSocketState::wsConnected)
        throw SslContextException("Socket not connected");
    SslContext->InitContext();
    // Written before the TLS start, so it goes out in clear ahead of the handshake.
    FlushWriteBatch();
    auto channel =
        std::make_unique<TlsChannel>(*SslContext, SslServerName, [this](int& ok, const TSslCertificate& cert) {
            if (!OnSslVerifyPeer)
                return;
            // Runs inside OpenSSL: nothing may unwind
            // through it, and a failing check rejects.
            try {
                OnSslVerifyPeer(this, ok, cert);
            } catch (...) {
                ok = 0;
            }
        });
    if (OnSslCliGetSession) {
        ssl_session_st* session = nullptr;
        bool freeSession = false;
        OnSslCliGetSession(this, session, freeSession);
        if (session) {
            SSL_set_session(channel->handle(), session);
            if (freeSession)
                SSL_SESSION_free(session);
        }
    }
    // Plaintext that arrived before the handshake and was not read yet cannot be trusted
    // as part of the protected session.
    ResetReceiveBuffer();
    FHandshakeRespMsg.clear();
    FPendingPlain.clear();
    FPendingAppData = false;
    FChannel = std::move(channel);
    ++FChannelSerial;
    if (SslHandshakeTimeout > 0)
        FHandshakeTimer.start(SslHandshakeTimeout);
    DriveHandshake();
}

void TSslWSocket::DriveHandshake()
{
    const auto result = FChannel->handshake();
    FlushChannel(false);
    if (result != TlsChannel::Progress::handshaking)
        HandshakeEnded(result);
}

void TSslWSocket::HandshakeEnded(TlsChannel::Progress result)
{
    FHandshakeTimer.stop();
    FHandshakeRespMsg = FChannel->handshakeRespMsg();
    const bool ok = result == TlsChannel::Progress::established;
    const TSslCertificate peer = FChannel->peerCertificate();
    const unsigned serial = FChannelSerial;
    if (ok && !ReportNewSessions())
        return; // a handler's failure aborted the connection
    bool disconnect = false;
    RaiseGuarded([&] {
        if (OnSslHandshakeDone)
            OnSslHandshakeDone(this, ok ? 0 : kHandshakeFailed, peer, disconnect);
    });
    if (serial != FChannelSerial || !HasHandle())
        return; // the handler aborted or restarted the connection
    if (ok && disconnect) {
        Close();
        return;
    }
    if (ok) {
        if (!FPendingPlain.empty()) {
            const std::string pending = std::move(FPendingPlain);
            FPendingPlain.clear();
            FilterSend(pending, std::exchange(FPendingAppData, false));
        }
        DeliverPlain();
    }
}

bool TSslWSocket::ReportNewSessions()
{
    const unsigned serial = FChannelSerial;
    const bool reused = FChannel->sessionReused();
    for (auto& session : FChannel->takeNewSessions()) {
        if (!OnSslCliNewSession)
            continue;
        bool incRefCount = false;
        RaiseGuarded([&] { OnSslCliNewSession(this, session.get(), reused, incRefCount); });
        if (incRefCount)
            session.release(); // the handler now holds the channel's reference
        if (serial != FChannelSerial)
            return false;
    }
    return true;
}

void TSslWSocket::EndTls()
{
    // close_notify tells the peer the end is orderly, and keeps the session resumable:
    // OpenSSL drops the session of a connection that ends without it.
    FChannel->shutdown();
    FlushChannel(false);
}

void TSslWSocket::HandshakeTimedOut()
{
    if (!FChannel || FChannel->progress() != TlsChannel::Progress::handshaking)
        return;
    FChannel->fail("Handshake timed out");
    HandshakeEnded(TlsChannel::Progress::failed);
}

void TSslWSocket::FlushChannel(bool appData)
{
    if (FChannel && FChannel->hasOutgoing())
        QueueWire(FChannel->takeOutgoing(), appData);
}

void TSslWSocket::DeliverPlain()
{
    bool closeNotify = false;
    const std::string plain = FChannel->readPlain(closeNotify);
    // Reading can produce records too (key updates, alerts).
    FlushChannel(false);
    if (FChannel->progress() == TlsChannel::Progress::failed) {
        // A broken record layer leaves nothing usable on this connection.
        Abort();
        return;
    }
    if (!ReportNewSessions())
        return;
    if (closeNotify)
        EndTls(); // answered in kind, or the library takes the connection for cut short
    if (!plain.empty())
        DeliverReceived(plain);
}

void TSslWSocket::FilterReceived(std::string_view wire)
{
    if (!FChannel) {
        TcpLineSocket::FilterReceived(wire);
        return;
    }
    FChannel->putReceived(wire);
    switch (FChannel->progress()) {
    case TlsChannel::Progress::handshaking:
        if (SslHandshakeTimeout > 0)
            FHandshakeTimer.start(SslHandshakeTimeout);
        DriveHandshake();
        break;
    case TlsChannel::Progress::established: DeliverPlain(); break;
    case TlsChannel::Progress::failed: break; // the failure was reported; the rest is noise
    }
}

void TSslWSocket::FilterSend(std::string_view plain, bool appData)
{
    if (!FChannel) {
        TcpLineSocket::FilterSend(plain, appData);
        return;
    }
    switch (FChannel->progress()) {
    case TlsChannel::Progress::handshaking:
        FPendingPlain.append(plain);
        FPendingAppData = FPendingAppData || appData;
        break;
    case TlsChannel::Progress::established:
        // One batch, one write: the channel cuts it into as few records as it can.
        FChannel->writePlain(plain);
        FlushChannel(appData);
        break;
    case TlsChannel::Progress::failed: break; // nothing may leave in clear once TLS was asked for
    }
}

void TSslWSocket::PeerClosing(std::uint16_t err)
{
    if (FChannel && FChannel->progress() == TlsChannel::Progress::handshaking) {
        if (FChannel->peerClosed() == TlsChannel::Progress::handshaking)
            FChannel->fail("Connection closed by peer");
        HandshakeEnded(FChannel->progress());
    }
    // The next connection of this socket starts plain.
    DropChannel();
    FHandshakeTimer.stop();
    TcpLineSocket::PeerClosing(err);
}

void TSslWSocket::Close()
{
    FHandshakeTimer.stop();
    // A graceful close ends TLS ahead of the FIN.
    if (SslEstablished() && HasHandle())
        EndTls();
    TcpLineSocket::Close();
    DropChannel();
}

void TSslWSocket::Abort()
{
    FHandshakeTimer.stop();
    TcpLineSocket::Abort();
    DropChannel();
}

} // namespace postrix
