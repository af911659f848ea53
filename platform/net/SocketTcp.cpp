// The real control socket: non-blocking POSIX TCP on QSocketNotifier, HostLookup lookups,
// proxy handshakes through ProxyNegotiator. Every event reaches the owner from the event
// loop (notifier activations and posted messages), except the session-closed event of
// Close and Abort, which is raised inside the call.
#include "platform/net/SocketTcp.h"

#include "platform/net/SocketProxy.h"

#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace postrix {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// Only for an event loop that never blocks; a blocking loop flushes the batch sooner.
constexpr int kBatchFallbackMs = 10;

// A port given as a number or a service name; false when it is neither.
bool resolvePort(const std::string& text, std::uint16_t& port)
{
    if (text.empty())
        return false;
    if (text.find_first_not_of("0123456789") == std::string::npos) {
        if (text.size() > 5)
            return false;
        const unsigned long v = std::stoul(text);
        if (v > 65535)
            return false;
        port = static_cast<std::uint16_t>(v);
        return true;
    }
    servent result{};
    servent* found = nullptr;
    char buf[1024];
    if (getservbyname_r(text.c_str(), "tcp", &result, buf, sizeof buf, &found) != 0 || !found)
        return false;
    port = ntohs(static_cast<std::uint16_t>(found->s_port));
    return true;
}

} // namespace

TcpLineSocket::TcpLineSocket()
    : FMsgLookupDone(allocateMessage()), FMsgConnectDone(allocateMessage()), FMsgDataSent(allocateMessage()),
      FMsgWriteError(allocateMessage()), FLookup(*this, FMsgLookupDone)
{
    FBatchTimer.setSingleShot(true);
    FBatchTimer.setInterval(kBatchFallbackMs);
    QObject::connect(&FBatchTimer, &QTimer::timeout, this, [this] { FlushWriteBatch(); });
}

TcpLineSocket::~TcpLineSocket()
{
    CancelLookup();
    FReadNotifier.reset();
    FWriteNotifier.reset();
    if (FFd >= 0)
        ::close(FFd);
}

void TcpLineSocket::CancelLookup()
{
    FLookup.Cancel();
    FLookupDone = nullptr;
}

void TcpLineSocket::DnsLookup(const std::string& host)
{
    FState = TSocketState::wsDnsLookup;
    FTargetHost = host;
    FLookupDone = [this](std::uint16_t code, const std::string& address) {
        if (code == 0 && !address.empty())
            Addr = address;
        FLastError = code;
        FState = TSocketState::wsClosed;
        if (OnDnsLookupDone)
            OnDnsLookupDone(this, code);
    };
    // A proxy that resolves names itself is given the name: the lookup ends at once.
    const bool remoteResolve = !HttpTunnelServer.empty() || (!SocksServer.empty() && SocksLevel != "4");
    if (remoteResolve && !host.empty())
        FLookup.PassThrough(host);
    else
        FLookup.Start(host, SocketFamily);
}

std::string TcpLineSocket::ProxyServerAddressPort(std::string& port) const
{
    if (!HttpTunnelServer.empty()) {
        port = HttpTunnelPort;
        return HttpTunnelServer;
    }
    port = SocksPort;
    return SocksServer;
}

void TcpLineSocket::Connect()
{
    if (FFd >= 0) {
        FLastError = wsa::EISCONN_;
        throw SocketException("Connect: the socket is already in use");
    }
    std::uint16_t port = 0;
    if (!resolvePort(Port, port)) {
        FLastError = wsa::EINVAL_;
        throw SocketException("Cannot convert port '" + Port + "'");
    }
    FProxy.reset();
    std::string proxyPortText;
    const std::string proxyServer = ProxyServerAddressPort(proxyPortText);
    if (proxyServer.empty()) {
        StartTcpConnect(Addr, Port);
        return;
    }
    std::uint16_t proxyPort = 0;
    if (!resolvePort(proxyPortText, proxyPort)) {
        FLastError = wsa::EINVAL_;
        throw SocketException("Cannot convert proxy port '" + proxyPortText + "'");
    }
    ProxyNegotiator::Kind kind = ProxyNegotiator::Kind::Http;
    if (HttpTunnelServer.empty())
        kind = SocksLevel == "4" ? ProxyNegotiator::Kind::Socks4
             : SocksLevel == "4A" || SocksLevel == "4a" ? ProxyNegotiator::Kind::Socks4A
                                                        : ProxyNegotiator::Kind::Socks5;
    const bool http = kind == ProxyNegotiator::Kind::Http;
    FProxy = std::make_unique<ProxyNegotiator>(kind, Addr, port, http ? HttpTunnelUsercode : SocksUsercode,
                                               http ? HttpTunnelPassword : SocksPassword, SocksAuthentication,
                                               HttpTunnelAuthType);
    FState = TSocketState::wsConnecting;
    FLookupDone = [this, proxyPortText](std::uint16_t code, const std::string& address) {
        if (code != 0) {
            FLastError = code;
            FState = TSocketState::wsClosed;
            if (OnSessionConnected)
                OnSessionConnected(this, code);
            return;
        }
        try {
            StartTcpConnect(address, proxyPortText);
        } catch (const SocketException&) {
            FState = TSocketState::wsClosed;
            if (OnSessionConnected)
                OnSessionConnected(this, FLastError);
        }
    };
    FLookup.Start(proxyServer, TSocketFamily::sfAnyIPv4);
}

void TcpLineSocket::StartTcpConnect(const std::string& ipAddress, const std::string& portText)
{
    std::uint16_t port = 0;
    resolvePort(portText, port);
    sockaddr_storage remote{};
    socklen_t remoteLen = 0;
    int family = AF_INET;
    if (auto* sin = reinterpret_cast<sockaddr_in*>(&remote); inet_pton(AF_INET, ipAddress.c_str(), &sin->sin_addr) == 1) {
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        remoteLen = sizeof(sockaddr_in);
    } else if (auto* sin6 = reinterpret_cast<sockaddr_in6*>(&remote);
               inet_pton(AF_INET6, ipAddress.c_str(), &sin6->sin6_addr) == 1) {
        family = AF_INET6;
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        remoteLen = sizeof(sockaddr_in6);
    } else {
        FLastError = wsa::EINVAL_;
        throw SocketException("Invalid address '" + ipAddress + "'");
    }

    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        FLastError = WsaFromErrno(errno);
        throw SocketException("Cannot create socket: " + WSocketErrorDesc(FLastError));
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    std::uint16_t localPort = 0;
    if (!LocalPort.empty() && !resolvePort(LocalPort, localPort)) {
        ::close(fd);
        FLastError = wsa::EINVAL_;
        throw SocketException("Cannot convert local port '" + LocalPort + "'");
    }
    const std::string& localAddr = family == AF_INET ? LocalAddr : LocalAddr6;
    const bool anyAddr = localAddr.empty() || localAddr == "0.0.0.0" || localAddr == "::";
    if (localPort != 0 || !anyAddr) {
        // A fixed local port is reused by every session: without SO_REUSEADDR the next
        // connect would fail while the previous connection sits in TIME_WAIT.
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage local{};
        socklen_t localLen = 0;
        bool parsed = true;
        if (family == AF_INET) {
            auto* l = reinterpret_cast<sockaddr_in*>(&local);
            l->sin_family = AF_INET;
            l->sin_port = htons(localPort);
            parsed = anyAddr || inet_pton(AF_INET, localAddr.c_str(), &l->sin_addr) == 1;
            localLen = sizeof(sockaddr_in);
        } else {
            auto* l = reinterpret_cast<sockaddr_in6*>(&local);
            l->sin6_family = AF_INET6;
            l->sin6_port = htons(localPort);
            parsed = anyAddr || inet_pton(AF_INET6, localAddr.c_str(), &l->sin6_addr) == 1;
            localLen = sizeof(sockaddr_in6);
        }
        if (!parsed || ::bind(fd, reinterpret_cast<sockaddr*>(&local), localLen) != 0) {
            FLastError = parsed ? WsaFromErrno(errno) : wsa::EINVAL_;
            ::close(fd);
            throw SocketException("Cannot bind to " + localAddr + ":" + LocalPort + ": " +
                                  WSocketErrorDesc(FLastError));
        }
    }

    FFd = fd;
    ++FConnectSerial;
    FState = TSocketState::wsConnecting;
    ResetReceiveBuffer();
    FSendQueue.clear();
    FAppDataQueued = false;
    FLastError = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), remoteLen) == 0) {
        post(FMsgConnectDone, FConnectSerial, 0);
        return;
    }
    if (errno != EINPROGRESS) {
        // Reported like an asynchronous failure, so the caller sees one path.
        post(FMsgConnectDone, FConnectSerial, WsaFromErrno(errno));
        return;
    }
    FWriteNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write, this);
    QObject::connect(FWriteNotifier.get(), &QSocketNotifier::activated, this, [this] { OnWritable(); });
}

void TcpLineSocket::OnWritable()
{
    if (FFd < 0)
        return;
    if (FState == TSocketState::wsConnecting) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(FFd, SOL_SOCKET, SO_ERROR, &err, &len);
        FinishConnect(err == 0 ? 0 : WsaFromErrno(err));
        return;
    }
    FlushQueue();
}

void TcpLineSocket::FinishConnect(std::uint16_t err)
{
    if (FWriteNotifier)
        FWriteNotifier->setEnabled(false);
    if (err != 0) {
        ConnectFailed(err);
        return;
    }
    FReadNotifier = std::make_unique<QSocketNotifier>(FFd, QSocketNotifier::Read, this);
    QObject::connect(FReadNotifier.get(), &QSocketNotifier::activated, this, [this] { OnReadable(); });
    if (!FProxy) {
        ConnectionEstablished();
        return;
    }
    FState = TSocketState::wsSocksConnected;
    auto step = FProxy->start();
    if (step.error != 0) {
        ProxyFailed(step.error, step.errorMsg);
        return;
    }
    QueueWire(step.toSend, false);
}

void TcpLineSocket::ConnectFailed(std::uint16_t err)
{
    // The handle stays until the owner closes it, so that its Close reports the session
    // closed as for any connection that had a handle.
    FReadNotifier.reset();
    FWriteNotifier.reset();
    FProxy.reset();
    FLastError = err;
    FState = TSocketState::wsClosed;
    RaiseGuarded([&] {
        if (OnSessionConnected)
            OnSessionConnected(this, err);
    });
}

void TcpLineSocket::ConnectionEstablished()
{
    FProxy.reset();
    FState = TSocketState::wsConnected;
    RaiseGuarded([&] {
        if (OnSessionConnected)
            OnSessionConnected(this, 0);
    });
}

void TcpLineSocket::ProxyFailed(std::uint16_t code, const std::string& msg)
{
    const bool http = !HttpTunnelServer.empty();
    RaiseGuarded([&] {
        auto& ev = http ? OnHttpTunnelError : OnSocksError;
        if (ev)
            ev(this, code, msg);
    });
    if (FFd >= 0)
        ConnectFailed(code);
}

void TcpLineSocket::HandleProxyBytes(std::string_view bytes)
{
    auto step = FProxy->feed(bytes);
    if (step.error != 0) {
        ProxyFailed(step.error, step.errorMsg);
        return;
    }
    if (!step.toSend.empty())
        QueueWire(step.toSend, false);
    if (!step.done)
        return;
    const std::string leftover = std::move(step.leftover);
    const unsigned serial = FConnectSerial;
    ConnectionEstablished();
    if (!leftover.empty() && serial == FConnectSerial && FFd >= 0)
        FilterReceived(leftover);
}

void TcpLineSocket::OnReadable()
{
    if (FFd < 0)
        return;
    // No re-entry while the handlers of this chunk run (a handler may pump events).
    FReadNotifier->setEnabled(false);
    const unsigned serial = FConnectSerial;
    // The read buffer lives as long as the socket (a fresh 64 KB string would be zeroed on
    // every read); what arrived is copied out, so a handler that pumps events and reads
    // again cannot overwrite it.
    if (!FReadChunk)
        FReadChunk = std::make_unique_for_overwrite<char[]>(kReadChunk);
    const ssize_t n = ::read(FFd, FReadChunk.get(), kReadChunk);
    // Linux leaves quick-ack mode after a while and then delays the acknowledgement of
    // what arrives next by up to 40 ms. A server that has unacknowledged bytes in flight
    // (a TLS session ticket right after the handshake) holds its next reply back until
    // that acknowledgement (Nagle): every reply would wait. Re-armed after each read, the
    // next segment is acknowledged at once.
    const int quickAck = 1;
    ::setsockopt(FFd, IPPROTO_TCP, TCP_QUICKACK, &quickAck, sizeof quickAck);
    if (n > 0) {
        const std::string buf(FReadChunk.get(), static_cast<std::size_t>(n));
        if (FState == TSocketState::wsSocksConnected && FProxy)
            HandleProxyBytes(buf);
        else
            FilterReceived(buf);
    } else if (n == 0) {
        PeerGone(0);
    } else if (errno != EAGAIN && errno != EINTR) {
        PeerGone(WsaFromErrno(errno));
    }
    if (serial == FConnectSerial && FFd >= 0 && FReadNotifier)
        FReadNotifier->setEnabled(true);
}

void TcpLineSocket::FilterReceived(std::string_view wire)
{
    DeliverReceived(wire);
}

void TcpLineSocket::FilterSend(std::string_view plain, bool appData)
{
    QueueWire(plain, appData);
}

void TcpLineSocket::Send(std::string_view bytes)
{
    if (FFd < 0 || (FState != TSocketState::wsConnected && FState != TSocketState::wsSocksConnected)) {
        FLastError = wsa::ENOTCONN_;
        return;
    }
    FWriteBatch.append(bytes);
    if (FWriteBatch.size() >= kWriteBatchLimit) {
        FBatchUnreported = true;
        FlushWriteBatch();
        return;
    }
    ArmBatchFlush();
    if (FSendQueue.empty() && !FAppDataQueued)
        post(FMsgDataSent, FConnectSerial, 0);
    else
        FBatchUnreported = true; // the drain of the wire queue reports it
}

void TcpLineSocket::ArmBatchFlush()
{
    auto* dispatcher = QAbstractEventDispatcher::instance(thread());
    if (dispatcher && dispatcher != FHookedDispatcher) {
        QObject::disconnect(FBlockHook);
        FBlockHook = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this,
                                      [this] { FlushWriteBatch(); });
        FHookedDispatcher = dispatcher;
    }
    if (!FBatchTimer.isActive())
        FBatchTimer.start();
}

void TcpLineSocket::FlushWriteBatch()
{
    FBatchTimer.stop();
    if (FWriteBatch.empty())
        return;
    const std::string batch = std::move(FWriteBatch);
    FWriteBatch.clear();
    const bool appData = FBatchUnreported;
    FBatchUnreported = false;
    FilterSend(batch, appData);
}

void TcpLineSocket::QueueWire(std::string_view bytes, bool appData)
{
    if (FFd < 0)
        return;
    FSendQueue.append(bytes);
    FAppDataQueued = FAppDataQueued || appData;
    FlushQueue();
}

void TcpLineSocket::FlushQueue()
{
    while (!FSendQueue.empty()) {
        const ssize_t n = ::send(FFd, FSendQueue.data(), FSendQueue.size(), MSG_NOSIGNAL);
        if (n > 0) {
            FSendQueue.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            if (!FWriteNotifier) {
                FWriteNotifier = std::make_unique<QSocketNotifier>(FFd, QSocketNotifier::Write, this);
                QObject::connect(FWriteNotifier.get(), &QSocketNotifier::activated, this, [this] { OnWritable(); });
            }
            FWriteNotifier->setEnabled(true);
            return;
        }
        // A broken connection is reported from the event loop, not inside the caller's write.
        FSendQueue.clear();
        post(FMsgWriteError, FConnectSerial, WsaFromErrno(n < 0 ? errno : EPIPE));
        return;
    }
    if (FWriteNotifier)
        FWriteNotifier->setEnabled(false);
    if (FAppDataQueued) {
        FAppDataQueued = false;
        FBatchUnreported = false; // this event lets the writer go on as well
        post(FMsgDataSent, FConnectSerial, 0);
    }
}

void TcpLineSocket::PeerGone(std::uint16_t err)
{
    ReleaseHandle(false);
    FLastError = err;
    PeerClosing(err);
    RaiseGuarded([&] {
        if (OnSessionClosed)
            OnSessionClosed(this, err);
    });
}

void TcpLineSocket::ReleaseHandle(bool hard)
{
    FReadNotifier.reset();
    FWriteNotifier.reset();
    if (FFd >= 0) {
        if (hard) {
            const linger l{1, 0};
            ::setsockopt(FFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(FFd);
    }
    FFd = -1;
    ++FConnectSerial;
    FState = TSocketState::wsClosed;
    FSendQueue.clear();
    FAppDataQueued = false;
    FWriteBatch.clear();
    FBatchUnreported = false;
    FBatchTimer.stop();
    FProxy.reset();
    ResetReceiveBuffer();
}

void TcpLineSocket::Close()
{
    CancelLookup();
    if (FFd < 0) {
        FState = TSocketState::wsClosed;
        return;
    }
    // Graceful: what the kernel takes now still goes out before the FIN.
    FlushWriteBatch();
    if (!FSendQueue.empty())
        ::send(FFd, FSendQueue.data(), FSendQueue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ReleaseHandle(false);
    RaiseGuarded([&] {
        if (OnSessionClosed)
            OnSessionClosed(this, 0);
    });
}

void TcpLineSocket::Abort()
{
    CancelLookup();
    if (FFd < 0) {
        FProxy.reset();
        FState = TSocketState::wsClosed;
        return;
    }
    ReleaseHandle(true);
    RaiseGuarded([&] {
        if (OnSessionClosed)
            OnSessionClosed(this, 0);
    });
}

void TcpLineSocket::handleMessage(unsigned msg, std::intptr_t wParam, std::intptr_t lParam)
{
    const auto code = static_cast<std::uint16_t>(lParam);
    if (msg == FMsgLookupDone) {
        const auto result = FLookup.Take(wParam);
        if (!result)
            return; // cancelled or superseded
        auto doneFn = std::move(FLookupDone);
        FLookupDone = nullptr;
        if (doneFn)
            RaiseGuarded([&] { doneFn(result->error, result->address); });
    } else if (msg == FMsgConnectDone) {
        if (static_cast<unsigned>(wParam) == FConnectSerial && FState == TSocketState::wsConnecting)
            FinishConnect(code);
    } else if (msg == FMsgDataSent) {
        if (static_cast<unsigned>(wParam) == FConnectSerial && FState == TSocketState::wsConnected)
            RaiseGuarded([&] {
                if (OnDataSent)
                    OnDataSent(this, 0);
            });
    } else if (msg == FMsgWriteError) {
        if (static_cast<unsigned>(wParam) == FConnectSerial && FFd >= 0)
            PeerGone(code);
    }
}

} // namespace postrix
