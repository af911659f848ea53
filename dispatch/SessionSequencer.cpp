// The session sequencer: every request the client reports done is answered here with the
// next step (EHLO, STARTTLS, EHLO, AUTH, MAIL FROM, RCPT TO, DATA, QUIT), and the end of
// QUIT decides whether the row counts as sent. A failed step is logged and the session is
// left to the watchdog; nothing is retried.
#include "dispatch/MailDispatcher.h"

#include "data/DataModule.h"
#include "platform/Reporting.h"

#include <QThread>
#include <QTimer>

namespace postrix {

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
    RestartWatchdog();
    const std::string name = RequestLogName(RqType);
    if (ErrorCode > 0 && ErrorCode < 10000) {
        const std::string text = "RequestDone: " + name + " Error=" + SslSmtpClient.ErrorMessage();
        WriteMailLog(text);
        WErrorInfo(text);
    } else {
        WriteMailLog("RequestDone: " + name + " OK.");
    }
    if (RqType == TSmtpRequest::smtpConnect)
        connectReported_ = true;

    if (ErrorCode != 0) {
        // 4xx replies and socket errors may pass; 5xx (and the client's own 500) will not.
        const bool transient = (ErrorCode >= 400 && ErrorCode < 500) || ErrorCode >= 10000;
        lastFailure_ = transient ? Failure::Transient : Failure::Permanent;
        if (ErrorCode == 11001)
            WriteMailLog("Host not found. Exit! 11001");
        else
            WriteMailLog("Error! Exit! ErrorCode: " + std::to_string(ErrorCode));
        return;
    }
    AdvanceSession(RqType);
}

void TMailDispatcher::AdvanceSession(TSmtpRequest RqType)
{
    auto& c = SslSmtpClient;
    switch (RqType) {
    case TSmtpRequest::smtpCalcMsgSize:
        CalcSizeOk = true;
        break;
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
        c.Quit();
        break;
    case TSmtpRequest::smtpQuit:
        CompleteSession();
        break;
    default:
        break;
    }
}

void TMailDispatcher::CompleteSession()
{
    // A server that keeps the connection open after QUIT makes the watchdog report the
    // quit twice (its abort, then its quit); the mail is completed once.
    if (!sessionActive_)
        return;
    sessionActive_ = false;

    WriteMailLog("Done!");
    if (settings_.CompletionPauseMs > 0)
        QThread::msleep(static_cast<unsigned long>(settings_.CompletionPauseMs));
    view_.HideSession();
    view_.EmailTimeOut().stop();

    const std::string statement = dm_.PrepareCompletion(SendingEmailID);
    // After DATA was accepted the mail is delivered whatever followed; before that, a
    // transient failure means the server took nothing and the row must stay queued.
    const bool delivered = SendEmailState >= 6;
    if (SendEmailState <= 3 || (!delivered && lastFailure_ == Failure::Transient)) {
        WriteMailLog("Az email talán nem ment át : " + statement + "  SendMailState=" + std::to_string(SendEmailState));
        return;
    }
    try {
        dm_.Command.execute();
    } catch (const std::exception& e) {
        WErrorInfo(std::string("Az email küldés tényét nem sikerült rögzíteni. ") + e.what());
        return;
    }
    WriteMailLog("Email lezárva : " + statement);
    view_.PostSendNextEmail();
}

} // namespace postrix
