// A control socket without a network: the "peer" is the test or fuzzer that owns it.
// It behaves like the TCP socket towards its owner (posted lookup, connect and data-sent
// events, synchronous session-closed in Close/Abort, line mode through the shared line
// assembly), so the SMTP engine can be driven deterministically and fast.
#pragma once

#include "platform/net/Socket.h"

#include <deque>
#include <string>

namespace postrix {

class MemorySocket : public ControlSocket {
public:
    MemorySocket();
    ~MemorySocket() override;

    // ---- what the peer decides ----
    std::uint16_t LookupError = 0;  // result of the next DnsLookup
    std::uint16_t ConnectError = 0; // result of the next Connect
    bool ConnectRaises = false;     // Connect throws SocketException (LastError = ConnectError)
    // Bytes the peer sends; delivered from the event loop in order.
    void PeerSend(std::string_view bytes);
    // The peer closes (ErrCode 0) or the connection breaks (ErrCode != 0).
    void PeerClose(std::uint16_t ErrCode = 0);
    // Everything the owner wrote, in order.
    std::string Written;
    bool HasHandle() const { return handle_; }

    void DnsLookup(const std::string& host) override;
    void Connect() override;
    void Close() override;
    void Abort() override;
    TSocketState State() const override { return state_; }
    void Send(std::string_view bytes) override;

protected:
    void handleMessage(unsigned msg, std::intptr_t wParam, std::intptr_t lParam) override;

private:
    void ReleaseAndReport(std::uint16_t ErrCode);

    TSocketState state_ = TSocketState::wsClosed;
    bool handle_ = false;
    unsigned serial_ = 0; // invalidates messages of an earlier lookup or connection
    std::deque<std::string> incoming_;
    unsigned msgLookup_, msgConnect_, msgReceive_, msgPeerClose_, msgDataSent_;
};

} // namespace postrix
