// The real control socket: a non-blocking POSIX TCP socket watched by QSocketNotifier,
// with an abortable asynchronous host-name lookup (HostLookup), an optional SOCKS 4/4A/5
// or HTTP CONNECT proxy, TCP_NODELAY (the client writes short lines and waits for each
// reply), TCP_QUICKACK re-armed after every read (no reply waits on a delayed
// acknowledgement of the client's), and SO_REUSEADDR when a fixed local port is bound (consecutive sessions from
// the same port must not wait for TIME_WAIT).
//
// Transport seam (for a TLS layer): every byte read from the connection after the proxy
// negotiation passes through FilterReceived, and every byte that the application writes
// (Send/SendStr) passes through FilterSend. The plain socket hands received bytes
// straight to DeliverReceived (line assembly) and queues written bytes with QueueWire,
// the one output queue of the connection. A TLS layer overrides the two filters: it
// feeds the ciphertext of FilterReceived to its engine and calls DeliverReceived with the
// plaintext, and it encrypts in FilterSend and puts ciphertext (and its own handshake
// records, with appData false) on the wire with QueueWire. OnDataSent fires when the
// queue has drained after application data was queued.
//
// Write batching: what the application writes during one run of the event loop is
// collected and handed to FilterSend in one piece when the loop is about to block, when
// the batch reaches kWriteBatchLimit, before a graceful close, and before TLS starts.
// Reason: the client writes a DATA body line by line, each line after the data-sent event
// of the previous one; passed through one by one, every line became a send() and (with
// TLS) a TLS record of its own, which made a message cost three times the CPU of a sender
// that writes it in a few pieces. While the batch is under the limit and the wire queue
// is empty, the data-sent event is posted at once ("you may queue more now"); past the
// limit it waits for the wire to drain, so memory stays bounded. Flushing when the loop is
// about to block means nothing waits longer than the current run of the loop: a command
// line leaves before the client can wait for its reply. A loop that never blocks (a
// custom message pump) is covered by a short timer.
#pragma once

#include "platform/net/HostLookup.h"
#include "platform/net/Socket.h"

#include <QAbstractEventDispatcher>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

class QSocketNotifier;

namespace postrix {

class ProxyNegotiator;

class TcpLineSocket : public ControlSocket {
public:
    TcpLineSocket();
    ~TcpLineSocket() override;

    void DnsLookup(const std::string& host) override;
    void Connect() override;
    void Close() override;
    void Abort() override;
    TSocketState State() const override { return state_; }
    void Send(std::string_view bytes) override;

    static constexpr std::size_t kWriteBatchLimit = 16 * 1024;

protected:
    virtual void FilterReceived(std::string_view wire);
    // appData false: the data-sent event for these bytes was raised already.
    virtual void FilterSend(std::string_view plain, bool appData);
    // The peer closed or the connection broke: called after the handle is released and
    // before OnSessionClosed (a TLS layer ends a handshake in progress here).
    virtual void PeerClosing(std::uint16_t /*err*/) {}
    // Appends bytes to the output queue and writes what the kernel takes now.
    // appData marks bytes whose departure the data-sent event reports.
    void QueueWire(std::string_view bytes, bool appData = true);
    bool HasHandle() const { return fd_ >= 0; }
    // Hands the batched application bytes to FilterSend now.
    void FlushWriteBatch();

    void handleMessage(unsigned msg, std::intptr_t wParam, std::intptr_t lParam) override;

private:
    void StartTcpConnect(const std::string& ipAddress, const std::string& port);
    void FinishConnect(std::uint16_t err);
    void ConnectFailed(std::uint16_t err);
    void ConnectionEstablished();
    void OnReadable();
    void OnWritable();
    void FlushQueue();
    void ArmBatchFlush();
    void PeerGone(std::uint16_t err);
    void ReleaseHandle(bool hard);
    void CancelLookup();
    std::string ProxyServerAddressPort(std::string& port) const;
    void HandleProxyBytes(std::string_view bytes);
    void ProxyFailed(std::uint16_t code, const std::string& msg);

    TSocketState state_ = TSocketState::wsClosed;
    int fd_ = -1;
    // Children of the socket, so they follow it to another thread; released before it.
    std::unique_ptr<QSocketNotifier> readNotifier_;
    std::unique_ptr<QSocketNotifier> writeNotifier_;
    std::unique_ptr<char[]> readChunk_; // see OnReadable
    // Called from the event loop with the result of lookup_.
    std::function<void(std::uint16_t, const std::string&)> lookupDone_;
    unsigned connectSerial_ = 0; // invalidates messages about a released handle
    std::string targetHost_;     // what the proxy is asked to reach (name or address)
    std::string sendQueue_;
    bool appDataQueued_ = false;
    std::string writeBatch_;
    bool batchUnreported_ = false; // the batch holds bytes whose data-sent event is still owed
    QPointer<QAbstractEventDispatcher> hookedDispatcher_;
    QMetaObject::Connection blockHook_;
    QTimer batchTimer_;
    std::unique_ptr<ProxyNegotiator> proxy_;
    unsigned msgLookupDone_;
    unsigned msgConnectDone_;
    unsigned msgDataSent_;
    unsigned msgWriteError_;
    HostLookup lookup_; // after msgLookupDone_, which it is given
};

} // namespace postrix
