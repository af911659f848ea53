// The part of the control socket that does not depend on the transport: line assembly,
// guarded event raising and background-exception routing, and the error texts.
#include "platform/net/Socket.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

namespace postrix {
namespace {

// A line that grows past this without a line end is delivered in pieces of this size, so
// a peer that never sends CR LF cannot make the buffer grow without bound.
constexpr std::size_t kMaxLineLength = 1 << 20;

// Gives the descriptive text for a Windows Sockets code; codes not listed yield nullptr, so
// WSocketErrorDesc can go on to the SOCKS and HTTP-proxy ranges.
const char* winsockText(int code)
{
    switch (code) {
    case 10004: return "Interrupted system call";
    case 10009: return "Bad file number";
    case 10013: return "Permission denied";
    case 10014: return "Bad address";
    case 10022: return "Invalid argument";
    case 10024: return "Too many open files";
    case 10035: return "Operation would block";
    case 10036: return "Operation now in progress";
    case 10037: return "Operation already in progress";
    case 10038: return "Socket operation on non-socket";
    case 10039: return "Destination address required";
    case 10040: return "Message too long";
    case 10041: return "Protocol wrong type for socket";
    case 10042: return "Protocol not available";
    case 10043: return "Protocol not supported";
    case 10044: return "Socket type not supported";
    case 10045: return "Operation not supported on socket";
    case 10046: return "Protocol family not supported";
    case 10047: return "Address family not supported by protocol family";
    case 10048: return "Address already in use";
    case 10049: return "Address not available";
    case 10050: return "Network is down";
    case 10051: return "Network is unreachable";
    case 10052: return "Network dropped connection on reset";
    case 10053: return "Connection aborted";
    case 10054: return "Connection reset by peer";
    case 10055: return "No buffer space available";
    case 10056: return "Socket is already connected";
    case 10057: return "Socket is not connected";
    case 10058: return "Can't send after socket shutdown";
    case 10059: return "Too many references: can't splice";
    case 10060: return "Connection timed out";
    case 10061: return "Connection refused";
    case 10062: return "Too many levels of symbolic links";
    case 10063: return "File name too long";
    case 10064: return "Host is down";
    case 10065: return "No route to host";
    case 10066: return "Directory not empty";
    case 10067: return "Too many processes";
    case 10068: return "Too many users";
    case 10069: return "Disc quota exceeded";
    case 10070: return "Stale NFS file handle";
    case 10071: return "Too many levels of remote in path";
    case 10091: return "Network sub-system is unusable";
    case 10092: return "WinSock DLL cannot support this application";
    case 10093: return "WinSock not initialized";
    case 10101: return "Disconnect";
    case 11001: return "Host not found";
    case 11002: return "Non-authoritative host not found";
    case 11003: return "Non-recoverable error";
    case 11004: return "No Data";
    default: return nullptr;
    }
}

// Gives the text for each listed socks_err code and nullptr for any other.
const char* socksText(int code)
{
    switch (code) {
    case socks_err::ProtocolError: return "Protocol error";
    case socks_err::InvalidResponse: return "Invalid response from the SOCKS server";
    case socks_err::AuthMethodRefused: return "No acceptable authentication method";
    case socks_err::GeneralFailure: return "General SOCKS server failure";
    case socks_err::ConnectionNotAllowed: return "Connection not allowed by ruleset";
    case socks_err::NetworkUnreachable: return "Network unreachable";
    case socks_err::HostUnreachable: return "Host unreachable";
    case socks_err::ConnectionRefused: return "Connection refused";
    case socks_err::TtlExpired: return "TTL expired";
    case socks_err::CommandNotSupported: return "Command not supported";
    case socks_err::AddressNotSupported: return "Address type not supported";
    case socks_err::UnknownError: return "Unknown SOCKS error";
    case socks_err::RequestRejected: return "Request rejected or failed";
    case socks_err::IdentdUnreachable: return "Request rejected: cannot connect to identd";
    case socks_err::IdentdMismatch: return "Request rejected: identd reported a different user";
    case socks_err::AuthFailed: return "Authentication failed";
    case socks_err::HostnameTooLong: return "Host name too long";
    case socks_err::Socks4NeedsIPv4: return "SOCKS 4 needs an IPv4 address";
    default: return nullptr;
    }
}

std::string httpTunnelText(int code)
{
    // The status is the code's offset from kHttpTunnelErrBase. Offset 0 and 407 have fixed texts,
    // and any other offset is quoted as the refusing HTTP status.
    const int status = code - kHttpTunnelErrBase;
    switch (status) {
    case 0: return "Invalid response from the proxy";
    case 407: return "Proxy authentication required";
    default: return "Proxy refused the tunnel with HTTP status " + std::to_string(status);
    }
}

// Both ranges are closed, so both endpoints belong to them; WSocketErrorDesc consults the Windows
// Sockets table before either range.
bool isSocksCode(int code) { return code >= 20000 && code <= 20017; }
bool isHttpTunnelCode(int code) { return code >= 21000 && code <= 21599; }

} // namespace

std::string WSocketErrorDesc(int code)
{
    if (const char* t = winsockText(code))
        return t;
    if (isSocksCode(code))
        return socksText(code);
    if (isHttpTunnelCode(code))
        return httpTunnelText(code);
    // Any code outside the three known sets ends up here.
    return "Not a Winsocket error";
}

// The prefix names the layer: a code in the SOCKS range gives "SOCKS - " followed by its text, and
// anything outside both proxy ranges is labelled Winsock.
std::string WSocketErrorMsgFromErrorCode(int code)
{
    if (isSocksCode(code))
        return "SOCKS - " + WSocketErrorDesc(code);
    if (isHttpTunnelCode(code))
        return "HTTP Proxy - " + WSocketErrorDesc(code);
    return "Winsock - " + WSocketErrorDesc(code);
}

std::uint16_t WsaFromErrno(int err)
{
    switch (err) {
    case EINTR: return wsa::EINTR_;
    case EBADF: return wsa::EBADF_;
    case EACCES:
    // Several errno values share one code: EPERM with EACCES, ENFILE with EMFILE, EPIPE with
    // ECONNRESET and ENOMEM with ENOBUFS.
    case EPERM: return wsa::EACCES_;
    case EFAULT: return wsa::EFAULT_;
    case EINVAL: return wsa::EINVAL_;
    case EMFILE:
    case ENFILE: return wsa::EMFILE_;
    case EAGAIN: return wsa::EWOULDBLOCK_;
    case EINPROGRESS: return wsa::EINPROGRESS_;
    case EALREADY: return wsa::EALREADY_;
    case ENOTSOCK: return wsa::ENOTSOCK_;
    case EMSGSIZE: return wsa::EMSGSIZE_;
    case EAFNOSUPPORT: return wsa::EAFNOSUPPORT_;
    case EADDRINUSE: return wsa::EADDRINUSE_;
    case EADDRNOTAVAIL: return wsa::EADDRNOTAVAIL_;
    case ENETDOWN: return wsa::ENETDOWN_;
    case ENETUNREACH: return wsa::ENETUNREACH_;
    case ENETRESET: return wsa::ENETRESET_;
    case ECONNABORTED: return wsa::ECONNABORTED_;
    case ECONNRESET:
    case EPIPE: return wsa::ECONNRESET_;
    case ENOBUFS:
    case ENOMEM: return wsa::ENOBUFS_;
    case EISCONN: return wsa::EISCONN_;
    case ENOTCONN: return wsa::ENOTCONN_;
    case ESHUTDOWN: return wsa::ESHUTDOWN_;
    case ETIMEDOUT: return wsa::ETIMEDOUT_;
    case ECONNREFUSED: return wsa::ECONNREFUSED_;
    case EHOSTDOWN: return wsa::EHOSTDOWN_;
    case EHOSTUNREACH: return wsa::EHOSTUNREACH_;
    default: return wsa::EINTR_;
    }
}

std::string ExceptionClassName(const std::exception& E)
{
    // typeid on a reference to a polymorphic type gives the thrown object's dynamic type, so the
    // derived class is named. __cxa_demangle allocates with malloc, which is why std::free
    // releases it, and a failed demangle falls back to the raw name.
    const char* mangled = typeid(E).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
    constexpr std::string_view ns = "postrix::";
    // Drops only this one namespace prefix: "postrix::EInOutError" becomes "EInOutError".
    if (name.starts_with(ns))
        name.erase(0, ns.size());
    return name;
}

bool ReportBgException(QObject* Sender, const BgExceptionEvent& handler, const std::exception& E)
{
    // A SilentAbort is neither reported nor treated as fatal; returning false keeps
    // handleBackgroundException from calling ExceptAbortProc or Abort.
    if (dynamic_cast<const SilentAbort*>(&E))
        return false;
    // The handler can clear CanClose through its reference to keep the connection open. Without a
    // handler the exception goes to stderr and the answer stays true.
    bool CanClose = true;
    if (handler) {
        try {
            handler(Sender, E, CanClose);
        } catch (...) {
            // a failing handler must not take the event loop down
        }
    } else {
        std::fprintf(stderr, "Background exception %s: %s\n", ExceptionClassName(E).c_str(), E.what());
    }
    return CanClose;
}

namespace {
// Counts ControlSocket objects alive at once across all threads, raised in the constructor and
// lowered in the destructor.
std::atomic<int> gLiveSockets{0};
}

ControlSocket::ControlSocket() { ++gLiveSockets; }
ControlSocket::~ControlSocket() { --gLiveSockets; }

int ControlSocket::LiveCount() { return gLiveSockets.load(); }

std::string ControlSocket::ErrorDesc(int code) const { return WSocketErrorDesc(code); }

// Inside an OnDataAvailable event this returns that event's line exactly once. A second call, or a
// call outside an event, drains whatever is buffered, even an unfinished line.
std::string ControlSocket::ReadLine()
{
    if (hasLine_) {
        hasLine_ = false;
        return std::move(currentLine_);
    }
    std::string rest = std::move(rcvBuf_);
    rcvBuf_.clear();
    return rest;
}

void ControlSocket::ResetReceiveBuffer()
{
    rcvBuf_.clear();
    currentLine_.clear();
    hasLine_ = false;
    // Bumping the generation makes a DeliverReceived loop that is still on the stack stop after
    // its current event.
    ++receiveGeneration_;
}

void ControlSocket::DeliverReceived(std::string_view bytes)
{
    rcvBuf_.append(bytes);
    // Taken before any handler runs and compared after each event.
    const unsigned generation = receiveGeneration_;
    while (!rcvBuf_.empty()) {
        std::size_t take = 0;
        // Outside LineMode the whole buffer goes out as one chunk.
        if (!LineMode) {
            take = rcvBuf_.size();
        } else if (auto pos = rcvBuf_.find("\r\n"); pos != std::string::npos) {
            // The line keeps its CR LF: with "250 OK\r\n220" buffered, the event gets "250 OK\r\n"
            // (8 bytes), and "220" waits for more bytes.
            take = pos + 2;
        } else if (rcvBuf_.size() >= kMaxLineLength) {
            // With no CR LF in sight, a buffer of 1 MiB or more gives up exactly its first 1 MiB
            // as a piece.
            take = kMaxLineLength;
        } else {
            break;
        }
        currentLine_ = rcvBuf_.substr(0, take);
        rcvBuf_.erase(0, take);
        hasLine_ = true;
        // A throwing handler is routed to handleBackgroundException, which may abort the
        // connection; the loop continues only while the generation is unchanged.
        RaiseGuarded([this] {
            if (OnDataAvailable)
                OnDataAvailable(this, 0);
        });
        // A line nobody read is dropped; the next line gets its own event.
        hasLine_ = false;
        if (generation != receiveGeneration_)
            return; // the handler closed or aborted the connection
    }
}

bool ControlSocket::RaiseGuarded(const std::function<void()>& fire)
{
    try {
        fire();
        return true;
    } catch (const std::exception& e) {
        handleBackgroundException(e);
    } catch (...) {
        handleBackgroundException(std::runtime_error("unknown exception"));
    }
    // False tells the caller that the event threw.
    return false;
}

void ControlSocket::handleBackgroundException(const std::exception& e)
{
    // When the report forbids closing, or the exception was a SilentAbort, the connection stays
    // open.
    if (!ReportBgException(this, OnBgException, e))
        return;
    // ExceptAbortProc and Abort each sit in their own try, so a failure in the first still lets
    // Abort run and nothing escapes into the event loop.
    try {
        if (ExceptAbortProc)
            ExceptAbortProc(e);
    } catch (...) {
    }
    try {
        Abort();
    } catch (...) {
    }
}

} // namespace postrix
