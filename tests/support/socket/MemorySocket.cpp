// The in-memory control socket used by tests and the fuzzer.
#include "support/socket/MemorySocket.h"

namespace postrix {

// Each kind of event gets its own message number, so handleMessage can tell them apart.
MemorySocket::MemorySocket()
    : msgLookup_(allocateMessage()), msgConnect_(allocateMessage()), msgReceive_(allocateMessage()),
      msgPeerClose_(allocateMessage()), msgDataSent_(allocateMessage())
{
}

MemorySocket::~MemorySocket() = default;

void MemorySocket::DnsLookup(const std::string& host)
{
    state_ = TSocketState::wsDnsLookup;
    Addr = host.empty() ? std::string{} : "127.0.0.1";
    // Lookup and connect each bump serial_, so messages still queued from an earlier attempt are
    // ignored in handleMessage.
    post(msgLookup_, ++serial_, host.empty() ? wsa::HOST_NOT_FOUND_ : LookupError);
}

void MemorySocket::Connect()
{
    if (ConnectRaises) {
        lastError_ = ConnectError;
        throw SocketException("Connect refused by the test");
    }
    handle_ = true;
    state_ = TSocketState::wsConnecting;
    // Peer data left over from a previous connection is discarded before the new one starts.
    incoming_.clear();
    ResetReceiveBuffer();
    post(msgConnect_, ++serial_, ConnectError);
}

void MemorySocket::PeerSend(std::string_view bytes)
{
    incoming_.emplace_back(bytes);
    // Posts one message per chunk with the current serial; a message that arrives before the
    // connection is up returns early and leaves its chunk in the queue.
    post(msgReceive_, serial_, 0);
}

void MemorySocket::PeerClose(std::uint16_t ErrCode) { post(msgPeerClose_, serial_, ErrCode); }

void MemorySocket::Send(std::string_view bytes)
{
    // Writes made while not connected are dropped without an error and never reach Written.
    if (!handle_ || state_ != TSocketState::wsConnected)
        return;
    Written.append(bytes);
    post(msgDataSent_, serial_, 0);
}

void MemorySocket::ReleaseAndReport(std::uint16_t ErrCode)
{
    // Bumping serial_ cancels every event posted before the close, including pending receives.
    ++serial_;
    state_ = TSocketState::wsClosed;
    incoming_.clear();
    ResetReceiveBuffer();
    // Without a handle the state is reset but nothing is reported, so OnSessionClosed fires at
    // most once per connection even if Close is called twice.
    if (!handle_)
        return;
    handle_ = false;
    RaiseGuarded([&] {
        if (OnSessionClosed)
            OnSessionClosed(this, ErrCode);
    });
}

void MemorySocket::Close() { ReleaseAndReport(0); }
void MemorySocket::Abort() { ReleaseAndReport(0); }

void MemorySocket::handleMessage(unsigned msg, std::intptr_t wParam, std::intptr_t lParam)
{
    // A message stamped with an older serial belongs to an earlier lookup or connection.
    if (static_cast<unsigned>(wParam) != serial_)
        return;
    const auto code = static_cast<std::uint16_t>(lParam);
    if (msg == msgLookup_) {
        if (state_ != TSocketState::wsDnsLookup)
            return;
        state_ = TSocketState::wsClosed;
        lastError_ = code;
        RaiseGuarded([&] {
            if (OnDnsLookupDone)
                OnDnsLookupDone(this, code);
        });
    } else if (msg == msgConnect_) {
        if (state_ != TSocketState::wsConnecting)
            return;
        // A nonzero ConnectError fails the connect and leaves the socket closed; the owner still
        // gets OnSessionConnected with that code.
        state_ = code == 0 ? TSocketState::wsConnected : TSocketState::wsClosed;
        lastError_ = code;
        RaiseGuarded([&] {
            if (OnSessionConnected)
                OnSessionConnected(this, code);
        });
    } else if (msg == msgReceive_) {
        if (incoming_.empty() || state_ != TSocketState::wsConnected)
            return;
        // Each receive message delivers exactly one chunk, in the order PeerSend queued them.
        std::string bytes = std::move(incoming_.front());
        incoming_.pop_front();
        DeliverReceived(bytes);
    } else if (msg == msgPeerClose_) {
        // A peer close takes the same path as Close, except that OnSessionClosed gets the peer's
        // error code.
        ReleaseAndReport(code);
    } else if (msg == msgDataSent_) {
        if (state_ == TSocketState::wsConnected)
            RaiseGuarded([&] {
                if (OnDataSent)
                    OnDataSent(this, 0);
            });
    }
}

} // namespace postrix
