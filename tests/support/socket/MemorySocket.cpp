// The in-memory control socket used by tests and the fuzzer.
#include "support/socket/MemorySocket.h"

namespace postrix {

MemorySocket::MemorySocket()
    : FMsgLookup(allocateMessage()), FMsgConnect(allocateMessage()), FMsgReceive(allocateMessage()),
      FMsgPeerClose(allocateMessage()), FMsgDataSent(allocateMessage())
{
}

MemorySocket::~MemorySocket() = default;

void MemorySocket::DnsLookup(const std::string& host)
{
    FState = TSocketState::wsDnsLookup;
    Addr = host.empty() ? std::string{} : "127.0.0.1";
    post(FMsgLookup, ++FSerial, host.empty() ? wsa::HOST_NOT_FOUND_ : LookupError);
}

void MemorySocket::Connect()
{
    if (ConnectRaises) {
        FLastError = ConnectError;
        throw SocketException("Connect refused by the test");
    }
    FHandle = true;
    FState = TSocketState::wsConnecting;
    FIncoming.clear();
    ResetReceiveBuffer();
    post(FMsgConnect, ++FSerial, ConnectError);
}

void MemorySocket::PeerSend(std::string_view bytes)
{
    FIncoming.emplace_back(bytes);
    post(FMsgReceive, FSerial, 0);
}

void MemorySocket::PeerClose(std::uint16_t ErrCode)
{
    post(FMsgPeerClose, FSerial, ErrCode);
}

void MemorySocket::Send(std::string_view bytes)
{
    if (!FHandle || FState != TSocketState::wsConnected)
        return;
    Written.append(bytes);
    post(FMsgDataSent, FSerial, 0);
}

void MemorySocket::ReleaseAndReport(std::uint16_t ErrCode)
{
    ++FSerial;
    FState = TSocketState::wsClosed;
    FIncoming.clear();
    ResetReceiveBuffer();
    if (!FHandle)
        return;
    FHandle = false;
    RaiseGuarded([&] {
        if (OnSessionClosed)
            OnSessionClosed(this, ErrCode);
    });
}

void MemorySocket::Close() { ReleaseAndReport(0); }
void MemorySocket::Abort() { ReleaseAndReport(0); }

void MemorySocket::handleMessage(unsigned msg, std::intptr_t wParam, std::intptr_t lParam)
{
    if (static_cast<unsigned>(wParam) != FSerial)
        return;
    const auto code = static_cast<std::uint16_t>(lParam);
    if (msg == FMsgLookup) {
        if (FState != TSocketState::wsDnsLookup)
            return;
        FState = TSocketState::wsClosed;
        FLastError = code;
        RaiseGuarded([&] {
            if (OnDnsLookupDone)
                OnDnsLookupDone(this, code);
        });
    } else if (msg == FMsgConnect) {
        if (FState != TSocketState::wsConnecting)
            return;
        FState = code == 0 ? TSocketState::wsConnected : TSocketState::wsClosed;
        FLastError = code;
        RaiseGuarded([&] {
            if (OnSessionConnected)
                OnSessionConnected(this, code);
        });
    } else if (msg == FMsgReceive) {
        if (FIncoming.empty() || FState != TSocketState::wsConnected)
            return;
        std::string bytes = std::move(FIncoming.front());
        FIncoming.pop_front();
        DeliverReceived(bytes);
    } else if (msg == FMsgPeerClose) {
        ReleaseAndReport(code);
    } else if (msg == FMsgDataSent) {
        if (FState == TSocketState::wsConnected)
            RaiseGuarded([&] {
                if (OnDataSent)
                    OnDataSent(this, 0);
            });
    }
}

} // namespace postrix
