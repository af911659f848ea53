// The kinds of failure of postrix-send (see ExitStatus.h).
#include "tools/postrix-send/ExitStatus.h"

#include "platform/net/Socket.h"
#include "smtp/ResultCode.h"

namespace postrix::sendtool {
namespace {

// Treats the inclusive range of Winsock name-lookup codes from HOST_NOT_FOUND_ to NO_DATA_ as name
// resolution.
bool isNameResolution(std::uint16_t code) { return code >= wsa::HOST_NOT_FOUND_ && code <= wsa::NO_DATA_; }

// 530: authentication required; 535: credentials refused.
bool isLoginReply(std::uint16_t code) { return code == 530 || code == 535; }

} // namespace

// The order of tests decides the status. Success comes first. A failed local file or size request
// is a LocalFile whatever its code. Name lookup is tested before the other socket codes. A
// ClientFailure during connect counts as TLS only under implicit TLS; otherwise it falls through
// to the later tests. 530 and 535 mean AuthRefused from any request, as does any permanent reply
// to AUTH. A code that is not an SMTP reply is Failure. The rest split by class into 4xx and 5xx.
ExitStatus ExitStatusFor(TSmtpRequest failed, std::uint16_t code, TSmtpSslType tls)
{
    const ResultClass result = ClassifyResult(code);
    if (result == ResultClass::Ok)
        return ExitStatus::Accepted;
    if (failed == TSmtpRequest::smtpToFile || failed == TSmtpRequest::smtpCalcMsgSize)
        return ExitStatus::LocalFile;
    if (isNameResolution(code))
        return ExitStatus::NameResolution;
    if (IsSocketCode(code) || IsProxyCode(code) || code == smtp_code::Aborted)
        return ExitStatus::Connection;
    const bool implicitTlsConnect =
        failed == TSmtpRequest::smtpConnect && tls == TSmtpSslType::smtpTlsImplicit && code == smtp_code::ClientFailure;
    if (failed == TSmtpRequest::smtpStartTls || implicitTlsConnect)
        return ExitStatus::Tls;
    if (isLoginReply(code) || (failed == TSmtpRequest::smtpAuth && result == ResultClass::Permanent))
        return ExitStatus::AuthRefused;
    if (!IsSmtpReplyCode(code))
        return ExitStatus::Failure;
    return result == ResultClass::Permanent ? ExitStatus::ServerPermanent : ExitStatus::ServerTransient;
}

// The switch names every enumerator. The final return covers an integer cast to ExitStatus that
// matches none of them.
std::string_view ExitStatusName(ExitStatus status)
{
    switch (status) {
    case ExitStatus::Accepted: return "accepted";
    case ExitStatus::Failure: return "failure";
    case ExitStatus::Usage: return "usage error";
    case ExitStatus::LocalFile: return "local file error";
    case ExitStatus::NameResolution: return "server name not found";
    case ExitStatus::Connection: return "connection refused, timed out or lost";
    case ExitStatus::Tls: return "TLS failed";
    case ExitStatus::AuthRefused: return "authentication refused";
    case ExitStatus::ServerTransient: return "refused by the server for now (4xx)";
    case ExitStatus::ServerPermanent: return "refused by the server (5xx)";
    }
    return "failure";
}

} // namespace postrix::sendtool
