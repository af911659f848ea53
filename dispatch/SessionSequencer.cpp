// The session sequencer: every request the client reports done is answered here with the
// next step (EHLO, STARTTLS, EHLO, AUTH, MAIL FROM, RCPT TO, DATA, QUIT), and the end of
// QUIT settles the attempt (SessionOutcome.cpp). A failed step is logged and noted; the
// session is then left to the watchdog, and nothing is retried within it.
#include "dispatch/MailDispatcher.h"

#include "platform/Reporting.h"

#include <QTimer>

namespace postrix {
namespace {

// The server's queue id when its final reply names one ("250 2.0.0 Ok: queued as 4F3C21").
std::string QueueIdOf(const std::string& reply)
{
    static constexpr std::string_view kMarker = "queued as ";
    std::string lower = reply;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lower.find(kMarker);
    if (at == std::string::npos)
        return {};
    const std::size_t from = at + kMarker.size();
    const std::size_t to = reply.find_first_of(" \t", from);
    return reply.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

} // namespace

const char* RequestLogName(TSmtpRequest rq)
{
    switch (rq) {
    case TSmtpRequest::smtpConnect: return "Connect ";
    case TSmtpRequest::smtpHelo: return "Helo ";
    case TSmtpRequest::smtpMailFrom: return "Mail from a ";
    case TSmtpRequest::smtpRcptTo: return "Recipient to ";
    case TSmtpRequest::smtpData: return "Data ";
    case TSmtpRequest::smtpQuit: return "Quit ";
    case TSmtpRequest::smtpEhlo: return "Ehlo ";
    case TSmtpRequest::smtpAuth: return "Authentication ";
    case TSmtpRequest::smtpCalcMsgSize: return "Calc size ";
    default: return "";
    }
}

void TMailDispatcher::SslSmtpClientRequestDone(TSmtpRequest RqType, std::uint16_t ErrorCode)
{
    // A report that arrives after its attempt was settled (the abort of a size
    // computation, the second QUIT report of a server that kept the connection) has
    // nothing left to drive.
    if (step_ != Step::Sizing && step_ != Step::Session)
        return;
    RestartWatchdog();
    journal_.renewIfDue(SendingEmailID);
    const std::string name = RequestLogName(RqType);
    // Reply and client codes go to the banner; socket codes are logged with the " OK." wording.
    if (ErrorCode != smtp_code::Ok && ErrorCode < smtp_code::SocketFirst) {
        const std::string text = "RequestDone: " + name + " Error=" + SslSmtpClient.ErrorMessage();
        WriteMailLog(text);
        WErrorInfo(text);
    } else {
        WriteMailLog("RequestDone: " + name + " OK.");
    }

    if (ErrorCode != smtp_code::Ok) {
        const std::string& reply =
            SslSmtpClient.ErrorMessage().empty() ? SslSmtpClient.LastResponse() : SslSmtpClient.ErrorMessage();
        NoteFailure(ClassifyRequestResult(RqType, ErrorCode), ErrorCode, reply);
        if (ErrorCode == wsa::HOST_NOT_FOUND_)
            WriteMailLog("Host not found. Exit! " + std::to_string(wsa::HOST_NOT_FOUND_));
        else
            WriteMailLog("Error! Exit! ErrorCode: " + std::to_string(ErrorCode));
        return;
    }
    AdvanceSession(RqType);
}

void TMailDispatcher::NoteFailure(ResultClass kind, std::optional<int> code, std::string text)
{
    if (failure_.kind != ResultClass::Ok)
        return; // the first failure is the one that ended the session
    failure_ = {kind, code, std::move(text)};
}

void TMailDispatcher::AdvanceSession(TSmtpRequest RqType)
{
    auto& c = SslSmtpClient;
    switch (RqType) {
    case TSmtpRequest::smtpCalcMsgSize: SizeComputed(); break;
    case TSmtpRequest::smtpConnect:
        SendEmailState = 1;
        c.Ehlo();
        break;
    case TSmtpRequest::smtpEhlo:
        if (FEhloCount + 1 == 1) {
            FEhloCount = 1;
            c.StartTls();
        } else {
            ++FEhloCount;
            c.Auth();
        }
        break;
    case TSmtpRequest::smtpStartTls:
        ++SendEmailState;
        c.Ehlo();
        break;
    case TSmtpRequest::smtpAuth:
        ++SendEmailState;
        c.MailFrom();
        break;
    case TSmtpRequest::smtpMailFrom:
        ++SendEmailState;
        c.RcptTo();
        break;
    case TSmtpRequest::smtpRcptTo:
        ++SendEmailState;
        c.Data();
        break;
    case TSmtpRequest::smtpData:
        ++SendEmailState;
        // The server has the mail: from here on it must never be sent again.
        journal_.delivered(SendingEmailID, ParseReplyCode(c.LastResponse()).Code, c.LastResponse(),
                           QueueIdOf(c.LastResponse()));
        c.Quit();
        break;
    case TSmtpRequest::smtpQuit: CompleteSession(); break;
    default: break;
    }
}

} // namespace postrix
