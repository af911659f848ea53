// What the code of a finished request means, decided in one place.
//
// A request ends with a 16-bit code (OnRequestDone's ErrorCode): 0 for success, the SMTP
// reply code that failed the request, a Windows Sockets number for a network failure
// (platform/net/Socket.h, namespace wsa), a proxy code, or a code the client makes up itself.
// The dispatch, the delivery journal and the command-line tools all ask ClassifyResult
// what a code means, so they never disagree about whether a mail may be tried again.
//
// Promises:
// - every code has exactly one class; 0 and only 0 is ResultClass::Ok;
// - a 5xx reply is permanent, everything else that failed (4xx, socket and proxy codes,
//   the client's abort and protocol-error codes, codes no reply should carry) is
//   transient: when in doubt the mail stays queued rather than being given up.
#pragma once

#include "smtp/SmtpTypes.h"

#include <cstdint>
#include <string_view>

namespace postrix {

// Codes the client makes up itself (the SMTP reply codes come from the server).
namespace smtp_code {
inline constexpr std::uint16_t Ok = 0;
// The request was ended by Abort (a made-up transient reply).
inline constexpr std::uint16_t Aborted = 426;
// The client refused or failed a step of its own: a command the server does not offer,
// a failed TLS handshake, a missing file, a refused authentication exchange.
inline constexpr std::uint16_t ClientFailure = 500;
// A reply line that does not begin with a three-digit code.
inline constexpr std::uint16_t ProtocolError = 20600;
// The connection closed while a request was in progress (the Windows Sockets code of an
// interrupted call, wsa::EINTR_ in platform/Socket.h).
inline constexpr std::uint16_t ConnectionClosed = 10004;
// Socket codes (Windows Sockets numbers) and proxy codes, as ranges.
inline constexpr std::uint16_t SocketFirst = 10000;
inline constexpr std::uint16_t SocketLast = 11999;
inline constexpr std::uint16_t SocksFirst = 20000;
inline constexpr std::uint16_t SocksLast = 20017;
inline constexpr std::uint16_t HttpTunnelFirst = 21000;
inline constexpr std::uint16_t HttpTunnelLast = 21599;
} // namespace smtp_code

enum class ResultClass { Ok, Transient, Permanent };

constexpr ResultClass ClassifyResult(std::uint16_t code)
{
    if (code == smtp_code::Ok)
        return ResultClass::Ok;
    if (code >= 500 && code <= 599)
        return ResultClass::Permanent;
    return ResultClass::Transient;
}

// The same, knowing which request reported the code. A failed TLS handshake is reported by
// the client as its own 500, yet it is a network failure that may pass with the next try.
constexpr ResultClass ClassifyRequestResult(TSmtpRequest rq, std::uint16_t code)
{
    if (rq == TSmtpRequest::smtpStartTls && code == smtp_code::ClientFailure)
        return ResultClass::Transient;
    return ClassifyResult(code);
}

constexpr bool IsSmtpReplyCode(std::uint16_t code) { return code >= 100 && code <= 599; }
constexpr bool IsSocketCode(std::uint16_t code)
{
    return code >= smtp_code::SocketFirst && code <= smtp_code::SocketLast;
}
constexpr bool IsProxyCode(std::uint16_t code)
{
    return (code >= smtp_code::SocksFirst && code <= smtp_code::SocksLast) ||
           (code >= smtp_code::HttpTunnelFirst && code <= smtp_code::HttpTunnelLast);
}

constexpr std::string_view ResultClassName(ResultClass c)
{
    switch (c) {
    case ResultClass::Ok: return "ok";
    case ResultClass::Transient: return "transient";
    case ResultClass::Permanent: return "permanent";
    }
    return "transient";
}

} // namespace postrix
