// The control socket that the SMTP client talks through: an event-driven byte stream in
// line mode. This header holds the abstract socket (settings, events, line assembly,
// background-exception routing) shared by the real TCP socket (SocketTcp.h) and the
// in-memory socket that tests and the fuzzer drive (tests/support/socket/MemorySocket.h),
// plus the Windows Sockets error codes and texts the client reports.
//
// Promises, relied on by the client:
// - every event is raised on the owning thread from its event loop, never from inside the
//   call that caused it, except the session-closed event of Close and Abort, which is
//   raised synchronously inside the call when a connection handle existed;
// - in line mode the data-available event fires once per received line (CR LF ends a
//   line) and ReadLine returns that line with its line end;
// - an exception escaping an event handler never reaches the event loop: it goes to
//   OnBgException, then (unless the handler vetoes) to ExceptAbortProc and Abort.
#pragma once

#include "platform/MessageWindow.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace postrix {

enum class TSocketFamily { sfAny, sfAnyIPv4, sfAnyIPv6, sfIPv4, sfIPv6 };
enum class TSocketErrs { wsErrTech, wsErrFriendly };
enum class THttpTunnelAuthType { htatDetect, htatNone, htatBasic, htatDigest, htatNtlm };

enum class TSocketState { wsClosed, wsDnsLookup, wsConnecting, wsSocksConnected, wsConnected, wsClosing };

// Windows Sockets numbers used as the error codes of every socket event.
namespace wsa {
inline constexpr std::uint16_t EINTR_ = 10004; // interrupted call (connection lost)
inline constexpr std::uint16_t EBADF_ = 10009;
inline constexpr std::uint16_t EACCES_ = 10013;
inline constexpr std::uint16_t EFAULT_ = 10014;
inline constexpr std::uint16_t EINVAL_ = 10022;
inline constexpr std::uint16_t EMFILE_ = 10024;
inline constexpr std::uint16_t EWOULDBLOCK_ = 10035;
inline constexpr std::uint16_t EINPROGRESS_ = 10036;
inline constexpr std::uint16_t EALREADY_ = 10037;
inline constexpr std::uint16_t ENOTSOCK_ = 10038;
inline constexpr std::uint16_t EMSGSIZE_ = 10040;
inline constexpr std::uint16_t EAFNOSUPPORT_ = 10047;
inline constexpr std::uint16_t EADDRINUSE_ = 10048;
inline constexpr std::uint16_t EADDRNOTAVAIL_ = 10049;
inline constexpr std::uint16_t ENETDOWN_ = 10050;
inline constexpr std::uint16_t ENETUNREACH_ = 10051;
inline constexpr std::uint16_t ENETRESET_ = 10052;
inline constexpr std::uint16_t ECONNABORTED_ = 10053;
inline constexpr std::uint16_t ECONNRESET_ = 10054;
inline constexpr std::uint16_t ENOBUFS_ = 10055;
inline constexpr std::uint16_t EISCONN_ = 10056;
inline constexpr std::uint16_t ENOTCONN_ = 10057;
inline constexpr std::uint16_t ESHUTDOWN_ = 10058;
inline constexpr std::uint16_t ETIMEDOUT_ = 10060;
inline constexpr std::uint16_t ECONNREFUSED_ = 10061;
inline constexpr std::uint16_t EHOSTDOWN_ = 10064;
inline constexpr std::uint16_t EHOSTUNREACH_ = 10065;
inline constexpr std::uint16_t HOST_NOT_FOUND_ = 11001;
inline constexpr std::uint16_t TRY_AGAIN_ = 11002;
inline constexpr std::uint16_t NO_RECOVERY_ = 11003;
inline constexpr std::uint16_t NO_DATA_ = 11004;
} // namespace wsa

// Proxy error codes: SOCKS 20000..20017, HTTP tunnel 21000..21599 (21000 + HTTP status).
namespace socks_err {
inline constexpr std::uint16_t ProtocolError = 20000;
inline constexpr std::uint16_t InvalidResponse = 20001;
inline constexpr std::uint16_t AuthMethodRefused = 20002;
inline constexpr std::uint16_t GeneralFailure = 20003;
inline constexpr std::uint16_t ConnectionNotAllowed = 20004;
inline constexpr std::uint16_t NetworkUnreachable = 20005;
inline constexpr std::uint16_t HostUnreachable = 20006;
inline constexpr std::uint16_t ConnectionRefused = 20007;
inline constexpr std::uint16_t TtlExpired = 20008;
inline constexpr std::uint16_t CommandNotSupported = 20009;
inline constexpr std::uint16_t AddressNotSupported = 20010;
inline constexpr std::uint16_t UnknownError = 20011;
inline constexpr std::uint16_t RequestRejected = 20012;
inline constexpr std::uint16_t IdentdUnreachable = 20013;
inline constexpr std::uint16_t IdentdMismatch = 20014;
inline constexpr std::uint16_t AuthFailed = 20015;
inline constexpr std::uint16_t HostnameTooLong = 20016;
inline constexpr std::uint16_t Socks4NeedsIPv4 = 20017;
} // namespace socks_err
inline constexpr std::uint16_t kHttpTunnelErrBase = 21000;

// The standard Windows Sockets description of a code ("Connection refused" for 10061,
// "Not a Winsocket error" for a code it does not know).
std::string WSocketErrorDesc(int code);
// The description with its family prefix: "SOCKS - " for 20000..20017, "HTTP Proxy - "
// for 21000..21599, "Winsock - " for every other code.
std::string WSocketErrorMsgFromErrorCode(int code);
// Maps an errno value to its Windows Sockets number (10004 when it has none).
std::uint16_t WsaFromErrno(int err);

// Raised by the socket's own operations (bad port, bind failure ...); LastError tells the code.
class SocketException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The class name of an exception object as texts show it ("SocketException").
std::string ExceptionClassName(const std::exception& E);

// An exception that aborts silently: background-exception reporting ignores it.
class SilentAbort : public std::exception {
public:
    const char* what() const noexcept override { return "Operation aborted"; }
};

// Handler of an exception that escaped a component's event handler; Sender is the object
// that caught it, CanClose (true on entry) lets the handler veto the abort.
using BgExceptionEvent = std::function<void(QObject* Sender, const std::exception& E, bool& CanClose)>;

// Reports E as a background exception of Sender: calls OnBgException (exceptions from
// it are swallowed) or, without a handler, the default report to stderr. Returns
// CanClose: whether the caller must now abort.
bool ReportBgException(QObject* Sender, const BgExceptionEvent& handler, const std::exception& E);

class ControlSocket : public MessageWindow {
public:
    using ErrEvent = std::function<void(QObject* Sender, std::uint16_t ErrCode)>;
    using ProxyErrorEvent = std::function<void(QObject* Sender, std::uint16_t ErrCode, const std::string& Msg)>;

    ControlSocket();
    ~ControlSocket() override;

    // Name of the component ("TSmtpCli_Socket1"); for diagnostics only.
    std::string Name;

    // ---- settings made before a lookup / connect ----
    TSocketErrs SocketErrs = TSocketErrs::wsErrTech;
    TSocketFamily SocketFamily = TSocketFamily::sfIPv4;
    std::string Addr; // host name or address; the lookup result after DnsLookup
    std::string Port; // service name or number
    std::string Proto = "tcp";
    std::string LocalAddr = "0.0.0.0";
    std::string LocalAddr6 = "::";
    std::string LocalPort; // empty = any
    // SOCKS: level "4", "4A" or "5"; an empty server switches SOCKS off.
    std::string SocksLevel = "5";
    std::string SocksServer, SocksPort, SocksUsercode, SocksPassword;
    bool SocksAuthentication = false; // user code and password (SOCKS 5; user id for 4/4A)
    // HTTP CONNECT tunnel: an empty server switches it off.
    std::string HttpTunnelServer, HttpTunnelPort, HttpTunnelUsercode, HttpTunnelPassword;
    THttpTunnelAuthType HttpTunnelAuthType = THttpTunnelAuthType::htatDetect;
    bool LineMode = true;
    bool MultiThreaded = false;

    // ---- events ----
    ErrEvent OnDataAvailable;    // one per received line in line mode
    ErrEvent OnDnsLookupDone;    // Addr holds the resolved address on success
    ErrEvent OnSessionConnected; // 0 = connected (through any proxy)
    ErrEvent OnDataSent;         // everything queued has gone out
    ErrEvent OnSessionClosed;
    ProxyErrorEvent OnSocksError;
    ProxyErrorEvent OnHttpTunnelError;
    BgExceptionEvent OnBgException;
    // Called with the exception that escaped an event handler, before the socket aborts
    // itself (the client sets its AbortOnException here).
    std::function<void(const std::exception&)> ExceptAbortProc;

    // ---- operations ----
    virtual void DnsLookup(const std::string& host) = 0;
    // Starts the TCP connect to Addr:Port (through the configured proxy). May raise;
    // LastError then tells the code.
    virtual void Connect() = 0;
    // Graceful close / immediate abort. Both raise OnSessionClosed synchronously, once,
    // when a connection handle existed; a pending lookup is cancelled.
    virtual void Close() = 0;
    virtual void Abort() = 0;
    virtual TSocketState State() const = 0;

    // Queues text (bytes in the system code page; program text is UTF-8 and the locale
    // codeset is the code page, so the bytes go unchanged) or raw bytes for sending.
    void SendStr(std::string_view text) { Send(text); }
    virtual void Send(std::string_view bytes) = 0;

    // Takes the line that the current data-available event announced, with its line end
    // (the rest of the buffer when no complete line is pending).
    std::string ReadLine();
    std::uint16_t LastError() const { return lastError_; }

    std::string ErrorDesc(int code) const;

    // Number of control sockets alive in the process.
    static int LiveCount();

protected:
    // Appends received application bytes and raises one data-available event per
    // complete line (or per chunk outside line mode). Stops early when a handler closes
    // the socket.
    void DeliverReceived(std::string_view bytes);
    // Drops what line assembly holds (abort, new connection).
    void ResetReceiveBuffer();
    // Runs an event handler; an exception that escapes it is reported as a background
    // exception and, unless vetoed, aborts the socket. Returns false when it raised.
    bool RaiseGuarded(const std::function<void()>& fire);
    void handleBackgroundException(const std::exception& e) override;

    std::uint16_t lastError_ = 0;

private:
    std::string rcvBuf_;
    std::string currentLine_;
    bool hasLine_ = false;
    unsigned receiveGeneration_ = 0;
};

} // namespace postrix
