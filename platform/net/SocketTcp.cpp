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

// Size of the reused receive buffer, and so the most bytes that one read takes.
constexpr std::size_t kReadChunk = 64 * 1024;
// Only for an event loop that never blocks; a blocking loop flushes the batch sooner.
constexpr int kBatchFallbackMs = 10;

// A port given as a number or a service name; false when it is neither.
bool resolvePort(const std::string& text, std::uint16_t& port)
{
    // An empty port fails; LocalPort is tested for emptiness before it gets here, so an empty
    // LocalPort means any port.
    if (text.empty())
        return false;
    if (text.find_first_not_of("0123456789") == std::string::npos) {
        // More than five digits is rejected before stoul, so a very long digit string cannot make
        // it throw; "65536" passes this test and fails the next.
        if (text.size() > 5)
            return false;
        const unsigned long v = std::stoul(text);
        if (v > 65535)
            return false;
        port = static_cast<std::uint16_t>(v);
        return true;
    }
    // A service name is looked up for tcp; s_port is in network order, hence the ntohs.
    servent result{};
    servent* found = nullptr;
    char buf[1024];
    if (getservbyname_r(text.c_str(), "tcp", &result, buf, sizeof buf, &found) != 0 || !found)
        return false;
    port = ntohs(static_cast<std::uint16_t>(found->s_port));
    return true;
}

} // namespace

// Each message number is allocated once per socket; the lookup posts its completion with
// msgLookupDone_, so handleMessage receives it from the event loop.
TcpLineSocket::TcpLineSocket()
    : msgLookupDone_(allocateMessage()), msgConnectDone_(allocateMessage()), msgDataSent_(allocateMessage()),
      msgWriteError_(allocateMessage()), lookup_(*this, msgLookupDone_)
{
    // A single-shot fallback flush of the write batch after 10 ms.
    batchTimer_.setSingleShot(true);
    batchTimer_.setInterval(kBatchFallbackMs);
    QObject::connect(&batchTimer_, &QTimer::timeout, this, [this] { FlushWriteBatch(); });
}

TcpLineSocket::~TcpLineSocket()
{
    // Cancelling first keeps a finished lookup from reaching a socket that is being destroyed; the
    // notifiers go before the descriptor they watch is closed.
    CancelLookup();
    readNotifier_.reset();
    writeNotifier_.reset();
    if (fd_ >= 0)
        ::close(fd_);
}

void TcpLineSocket::CancelLookup()
{
    lookup_.cancel();
    // With the callback gone, a completion that still arrives finds nothing to call.
    lookupDone_ = nullptr;
}

void TcpLineSocket::DnsLookup(const std::string& host)
{
    state_ = TSocketState::wsDnsLookup;
    targetHost_ = host;
    // Runs from handleMessage when the lookup ends: Addr changes only on success with a non-empty
    // address, and the socket returns to closed either way.
    lookupDone_ = [this](std::uint16_t code, const std::string& address) {
        if (code == 0 && !address.empty())
            Addr = address;
        lastError_ = code;
        state_ = TSocketState::wsClosed;
        if (OnDnsLookupDone)
            OnDnsLookupDone(this, code);
    };
    // A proxy that resolves names itself is given the name: the lookup ends at once.
    const bool remoteResolve = !HttpTunnelServer.empty() || (!SocksServer.empty() && SocksLevel != "4");
    // Only a SOCKS server at level exactly "4" needs a numeric target, so in every other proxied
    // case the name is kept and passed to the proxy.
    if (remoteResolve && !host.empty())
        lookup_.passThrough(host);
    else
        lookup_.start(host, SocketFamily);
}

std::string TcpLineSocket::ProxyServerAddressPort(std::string& port) const
{
    // An HTTP tunnel takes precedence when both it and a SOCKS server are set.
    if (!HttpTunnelServer.empty()) {
        port = HttpTunnelPort;
        return HttpTunnelServer;
    }
    port = SocksPort;
    return SocksServer;
}

void TcpLineSocket::Connect()
{
    // A connection that failed keeps its handle until Close or Abort, so Connect must be preceded
    // by one of them.
    if (fd_ >= 0) {
        lastError_ = wsa::EISCONN_;
        throw SocketException("Connect: the socket is already in use");
    }
    std::uint16_t port = 0;
    if (!resolvePort(Port, port)) {
        lastError_ = wsa::EINVAL_;
        throw SocketException("Cannot convert port '" + Port + "'");
    }
    proxy_.reset();
    std::string proxyPortText;
    const std::string proxyServer = ProxyServerAddressPort(proxyPortText);
    // Without a proxy Addr must already be a numeric address; StartTcpConnect throws EINVAL for a
    // name.
    if (proxyServer.empty()) {
        StartTcpConnect(Addr, Port);
        return;
    }
    std::uint16_t proxyPort = 0;
    if (!resolvePort(proxyPortText, proxyPort)) {
        lastError_ = wsa::EINVAL_;
        throw SocketException("Cannot convert proxy port '" + proxyPortText + "'");
    }
    ProxyNegotiator::Kind kind = ProxyNegotiator::Kind::Http;
    // Level "4" gives SOCKS 4, "4A" or "4a" gives 4A, and every other level, the empty one
    // included, gives SOCKS 5.
    if (HttpTunnelServer.empty())
        kind = SocksLevel == "4"                          ? ProxyNegotiator::Kind::Socks4
               : SocksLevel == "4A" || SocksLevel == "4a" ? ProxyNegotiator::Kind::Socks4A
                                                          : ProxyNegotiator::Kind::Socks5;
    const bool http = kind == ProxyNegotiator::Kind::Http;
    // The proxy receives Addr, possibly a name, with the port already converted to a number.
    proxy_ = std::make_unique<ProxyNegotiator>(kind, Addr, port, http ? HttpTunnelUsercode : SocksUsercode,
                                               http ? HttpTunnelPassword : SocksPassword, SocksAuthentication,
                                               HttpTunnelAuthType);
    state_ = TSocketState::wsConnecting;
    // The proxy server's own name is resolved first; a lookup failure or a throw from
    // StartTcpConnect is reported as a failed session-connected event, never thrown to the caller.
    lookupDone_ = [this, proxyPortText](std::uint16_t code, const std::string& address) {
        if (code != 0) {
            lastError_ = code;
            state_ = TSocketState::wsClosed;
            if (OnSessionConnected)
                OnSessionConnected(this, code);
            return;
        }
        try {
            StartTcpConnect(address, proxyPortText);
        } catch (const SocketException&) {
            state_ = TSocketState::wsClosed;
            if (OnSessionConnected)
                OnSessionConnected(this, lastError_);
        }
    };
    // The proxy server is looked up with the IPv4 family setting.
    lookup_.start(proxyServer, TSocketFamily::sfAnyIPv4);
}

void TcpLineSocket::StartTcpConnect(const std::string& ipAddress, const std::string& portText)
{
    std::uint16_t port = 0;
    // The result is not checked: Connect has already converted both texts that reach here.
    resolvePort(portText, port);
    sockaddr_storage remote{};
    socklen_t remoteLen = 0;
    int family = AF_INET;
    // A numeric IPv4 address is tried first, then IPv6; anything else, a host name for instance,
    // throws EINVAL.
    if (auto* sin = reinterpret_cast<sockaddr_in*>(&remote);
        inet_pton(AF_INET, ipAddress.c_str(), &sin->sin_addr) == 1) {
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
        lastError_ = wsa::EINVAL_;
        throw SocketException("Invalid address '" + ipAddress + "'");
    }

    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        lastError_ = WsaFromErrno(errno);
        throw SocketException("Cannot create socket: " + WSocketErrorDesc(lastError_));
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    std::uint16_t localPort = 0;
    if (!LocalPort.empty() && !resolvePort(LocalPort, localPort)) {
        ::close(fd);
        lastError_ = wsa::EINVAL_;
        throw SocketException("Cannot convert local port '" + LocalPort + "'");
    }
    const std::string& localAddr = family == AF_INET ? LocalAddr : LocalAddr6;
    const bool anyAddr = localAddr.empty() || localAddr == "0.0.0.0" || localAddr == "::";
    // With any-address and no local port there is no bind, and the kernel picks both.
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
            // For the any-address the value-initialised zero address stays in place.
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
            lastError_ = parsed ? WsaFromErrno(errno) : wsa::EINVAL_;
            ::close(fd);
            throw SocketException("Cannot bind to " + localAddr + ":" + LocalPort + ": " +
                                  WSocketErrorDesc(lastError_));
        }
    }

    fd_ = fd;
    // Every posted message carries this serial; handleMessage drops those from an earlier
    // connection.
    ++connectSerial_;
    state_ = TSocketState::wsConnecting;
    ResetReceiveBuffer();
    sendQueue_.clear();
    appDataQueued_ = false;
    lastError_ = 0;
    // Even an immediate success is posted, so session-connected never fires inside Connect.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), remoteLen) == 0) {
        post(msgConnectDone_, connectSerial_, 0);
        return;
    }
    if (errno != EINPROGRESS) {
        // Reported like an asynchronous failure, so the caller sees one path.
        post(msgConnectDone_, connectSerial_, WsaFromErrno(errno));
        return;
    }
    // The write notifier fires when the non-blocking connect completes, successfully or not.
    writeNotifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write, this);
    QObject::connect(writeNotifier_.get(), &QSocketNotifier::activated, this, [this] { OnWritable(); });
}

void TcpLineSocket::OnWritable()
{
    if (fd_ < 0)
        return;
    // One notifier serves both connect completion and draining the send queue, told apart by the
    // state.
    if (state_ == TSocketState::wsConnecting) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
        FinishConnect(err == 0 ? 0 : WsaFromErrno(err));
        return;
    }
    FlushQueue();
}

void TcpLineSocket::FinishConnect(std::uint16_t err)
{
    if (writeNotifier_)
        writeNotifier_->setEnabled(false);
    if (err != 0) {
        ConnectFailed(err);
        return;
    }
    // Reading is watched only once the connection exists.
    readNotifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read, this);
    QObject::connect(readNotifier_.get(), &QSocketNotifier::activated, this, [this] { OnReadable(); });
    if (!proxy_) {
        ConnectionEstablished();
        return;
    }
    // This state covers the HTTP tunnel as well; while it lasts and a negotiator exists,
    // OnReadable sends incoming bytes to the negotiator.
    state_ = TSocketState::wsSocksConnected;
    auto step = proxy_->start();
    if (step.error != 0) {
        ProxyFailed(step.error, step.errorMsg);
        return;
    }
    // Handshake bytes are not application data: their drain raises no data-sent event.
    QueueWire(step.toSend, false);
}

void TcpLineSocket::ConnectFailed(std::uint16_t err)
{
    // The handle stays until the owner closes it, so that its Close reports the session
    // closed as for any connection that had a handle.
    readNotifier_.reset();
    writeNotifier_.reset();
    // Without a negotiator, later bytes can no longer be taken for handshake replies.
    proxy_.reset();
    lastError_ = err;
    state_ = TSocketState::wsClosed;
    RaiseGuarded([&] {
        if (OnSessionConnected)
            OnSessionConnected(this, err);
    });
}

void TcpLineSocket::ConnectionEstablished()
{
    // Dropping the negotiator makes OnReadable deliver the following bytes as application data.
    proxy_.reset();
    state_ = TSocketState::wsConnected;
    RaiseGuarded([&] {
        if (OnSessionConnected)
            OnSessionConnected(this, 0);
    });
}

void TcpLineSocket::ProxyFailed(std::uint16_t code, const std::string& msg)
{
    const bool http = !HttpTunnelServer.empty();
    // The event is chosen by the same test as ProxyServerAddressPort: a set tunnel server means an
    // HTTP error.
    RaiseGuarded([&] {
        auto& ev = http ? OnHttpTunnelError : OnSocksError;
        if (ev)
            ev(this, code, msg);
    });
    // The error handler may already have closed or aborted the socket; then no second event
    // follows.
    if (fd_ >= 0)
        ConnectFailed(code);
}

void TcpLineSocket::HandleProxyBytes(std::string_view bytes)
{
    auto step = proxy_->feed(bytes);
    if (step.error != 0) {
        ProxyFailed(step.error, step.errorMsg);
        return;
    }
    if (!step.toSend.empty())
        QueueWire(step.toSend, false);
    if (!step.done)
        return;
    // The leftover is moved out first because the connected handler may close or reconnect; the
    // serial check then sends it only to the same, still open connection.
    const std::string leftover = std::move(step.leftover);
    const unsigned serial = connectSerial_;
    ConnectionEstablished();
    if (!leftover.empty() && serial == connectSerial_ && fd_ >= 0)
        FilterReceived(leftover);
}

void TcpLineSocket::OnReadable()
{
    if (fd_ < 0)
        return;
    // No re-entry while the handlers of this chunk run (a handler may pump events).
    readNotifier_->setEnabled(false);
    // Remembered so that a close or reconnect inside a handler can be detected afterwards.
    const unsigned serial = connectSerial_;
    // The read buffer lives as long as the socket (a fresh 64 KB string would be zeroed on
    // every read); what arrived is copied out, so a handler that pumps events and reads
    // again cannot overwrite it.
    if (!readChunk_)
        readChunk_ = std::make_unique_for_overwrite<char[]>(kReadChunk);
    const ssize_t n = ::read(fd_, readChunk_.get(), kReadChunk);
    // Linux leaves quick-ack mode after a while and then delays the acknowledgement of
    // what arrives next by up to 40 ms. A server that has unacknowledged bytes in flight
    // (a TLS session ticket right after the handshake) holds its next reply back until
    // that acknowledgement (Nagle): every reply would wait. Re-armed after each read, the
    // next segment is acknowledged at once.
    const int quickAck = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &quickAck, sizeof quickAck);
    if (n > 0) {
        // A copy, so a handler that pumps events and reads again cannot overwrite these bytes.
        const std::string buf(readChunk_.get(), static_cast<std::size_t>(n));
        if (state_ == TSocketState::wsSocksConnected && proxy_)
            HandleProxyBytes(buf);
        else
            FilterReceived(buf);
    } else if (n == 0) {
        // A read of 0 bytes is an orderly shutdown by the peer, reported with code 0.
        PeerGone(0);
    } else if (errno != EAGAIN && errno != EINTR) {
        PeerGone(WsaFromErrno(errno));
    }
    // Reading resumes only for the same connection while its handle is still open.
    if (serial == connectSerial_ && fd_ >= 0 && readNotifier_)
        readNotifier_->setEnabled(true);
}

void TcpLineSocket::FilterReceived(std::string_view wire) { DeliverReceived(wire); }

void TcpLineSocket::FilterSend(std::string_view plain, bool appData) { QueueWire(plain, appData); }

void TcpLineSocket::Send(std::string_view bytes)
{
    // Outside a connection the bytes are dropped and only LastError records ENOTCONN; nothing is
    // thrown.
    if (fd_ < 0 || (state_ != TSocketState::wsConnected && state_ != TSocketState::wsSocksConnected)) {
        lastError_ = wsa::ENOTCONN_;
        return;
    }
    writeBatch_.append(bytes);
    // A full batch is flushed at once and marked, so the drain of the wire queue raises the
    // data-sent event.
    if (writeBatch_.size() >= kWriteBatchLimit) {
        batchUnreported_ = true;
        FlushWriteBatch();
        return;
    }
    ArmBatchFlush();
    // With nothing waiting on the wire, data-sent is posted now although the bytes are still in
    // the batch; the flush runs before the loop next blocks.
    if (sendQueue_.empty() && !appDataQueued_)
        post(msgDataSent_, connectSerial_, 0);
    else
        batchUnreported_ = true; // the drain of the wire queue reports it
}

void TcpLineSocket::ArmBatchFlush()
{
    // The batch is flushed when the event loop is about to block; the hook is moved whenever the
    // thread's dispatcher has changed.
    auto* dispatcher = QAbstractEventDispatcher::instance(thread());
    if (dispatcher && dispatcher != hookedDispatcher_) {
        QObject::disconnect(blockHook_);
        blockHook_ =
            QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this] { FlushWriteBatch(); });
        hookedDispatcher_ = dispatcher;
    }
    if (!batchTimer_.isActive())
        batchTimer_.start();
}

void TcpLineSocket::FlushWriteBatch()
{
    batchTimer_.stop();
    if (writeBatch_.empty())
        return;
    // Moved out and cleared first, so bytes sent while FilterSend runs start a new batch.
    const std::string batch = std::move(writeBatch_);
    writeBatch_.clear();
    // A marked batch asks QueueWire to report data-sent once the wire queue drains.
    const bool appData = batchUnreported_;
    batchUnreported_ = false;
    FilterSend(batch, appData);
}

void TcpLineSocket::QueueWire(std::string_view bytes, bool appData)
{
    // After the handle is released, queued bytes are dropped.
    if (fd_ < 0)
        return;
    sendQueue_.append(bytes);
    appDataQueued_ = appDataQueued_ || appData;
    FlushQueue();
}

void TcpLineSocket::FlushQueue()
{
    while (!sendQueue_.empty()) {
        // MSG_NOSIGNAL turns a write to a broken connection into an error return instead of
        // SIGPIPE.
        const ssize_t n = ::send(fd_, sendQueue_.data(), sendQueue_.size(), MSG_NOSIGNAL);
        if (n > 0) {
            sendQueue_.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The kernel buffer is full: the rest waits for the write notifier.
        if (n < 0 && errno == EAGAIN) {
            if (!writeNotifier_) {
                writeNotifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Write, this);
                QObject::connect(writeNotifier_.get(), &QSocketNotifier::activated, this, [this] { OnWritable(); });
            }
            writeNotifier_->setEnabled(true);
            return;
        }
        // A broken connection is reported from the event loop, not inside the caller's write.
        sendQueue_.clear();
        // A send that returns 0 counts as EPIPE.
        post(msgWriteError_, connectSerial_, WsaFromErrno(n < 0 ? errno : EPIPE));
        return;
    }
    // Fully drained: write notifications stop until the next EAGAIN.
    if (writeNotifier_)
        writeNotifier_->setEnabled(false);
    if (appDataQueued_) {
        appDataQueued_ = false;
        batchUnreported_ = false; // this event lets the writer go on as well
        post(msgDataSent_, connectSerial_, 0);
    }
}

void TcpLineSocket::PeerGone(std::uint16_t err)
{
    // The handle is released first, so the handler already sees a closed socket and may reconnect.
    ReleaseHandle(false);
    lastError_ = err;
    PeerClosing(err);
    RaiseGuarded([&] {
        if (OnSessionClosed)
            OnSessionClosed(this, err);
    });
}

// Shared teardown of Close, Abort and peer loss; it raises no event itself.
void TcpLineSocket::ReleaseHandle(bool hard)
{
    readNotifier_.reset();
    writeNotifier_.reset();
    if (fd_ >= 0) {
        if (hard) {
            // Zero linger makes close reset the connection and discard unsent data.
            const linger l{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(fd_);
    }
    fd_ = -1;
    // Invalidates every message still posted for this connection.
    ++connectSerial_;
    state_ = TSocketState::wsClosed;
    sendQueue_.clear();
    appDataQueued_ = false;
    writeBatch_.clear();
    batchUnreported_ = false;
    batchTimer_.stop();
    proxy_.reset();
    ResetReceiveBuffer();
}

void TcpLineSocket::Close()
{
    CancelLookup();
    // Without a handle there is no session-closed event.
    if (fd_ < 0) {
        state_ = TSocketState::wsClosed;
        return;
    }
    // Graceful: what the kernel takes now still goes out before the FIN.
    FlushWriteBatch();
    if (!sendQueue_.empty())
        ::send(fd_, sendQueue_.data(), sendQueue_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ReleaseHandle(false);
    RaiseGuarded([&] {
        if (OnSessionClosed)
            OnSessionClosed(this, 0);
    });
}

void TcpLineSocket::Abort()
{
    CancelLookup();
    if (fd_ < 0) {
        // Also ends a proxy setup that is still waiting for the proxy's lookup.
        proxy_.reset();
        state_ = TSocketState::wsClosed;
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
    // For connect, data-sent and write-error messages wParam is the serial; lParam carries the
    // code in its low 16 bits.
    const auto code = static_cast<std::uint16_t>(lParam);
    if (msg == msgLookupDone_) {
        const auto result = lookup_.take(wParam);
        if (!result)
            return; // cancelled or superseded
        // Moved out before the call because the handler may start a new lookup, which sets
        // lookupDone_ again.
        auto doneFn = std::move(lookupDone_);
        lookupDone_ = nullptr;
        if (doneFn)
            RaiseGuarded([&] { doneFn(result->error, result->address); });
    } else if (msg == msgConnectDone_) {
        // A result that arrives after Close, Abort or a new connect is ignored.
        if (static_cast<unsigned>(wParam) == connectSerial_ && state_ == TSocketState::wsConnecting)
            FinishConnect(code);
    } else if (msg == msgDataSent_) {
        // Data-sent is raised only on an open connection, never during a proxy handshake.
        if (static_cast<unsigned>(wParam) == connectSerial_ && state_ == TSocketState::wsConnected)
            RaiseGuarded([&] {
                if (OnDataSent)
                    OnDataSent(this, 0);
            });
    } else if (msg == msgWriteError_) {
        // A write error of a connection that is already gone is dropped.
        if (static_cast<unsigned>(wParam) == connectSerial_ && fd_ >= 0)
            PeerGone(code);
    }
}

} // namespace postrix
