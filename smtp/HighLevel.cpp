// High-level requests of the SMTP client: Open, Mail and HighLevelAsync run several
// requests one after another and report once, with the first failure's code (QUIT still
// sent when it was asked for), 426 after Abort, or 500 when a step could not start.
#include "smtp/ResultCode.h"
#include "smtp/SmtpClient.h"

namespace postrix {

void TCustomSmtpClient::HighLevelAsync(TSmtpRequest RqType, TSmtpFctSet Fcts)
{
    if (FConnected && Fcts.contains(TSmtpFct::smtpFctConnect))
        throw SmtpException("SMTP component already connected");
    RequireReady();
    FHighLevelFlag = false;
    BeginRequest(RqType);
    FFctSet = Fcts;
    FFctPrv = TSmtpFct::smtpFctNone;
    FHighLevelResult = 0;
    FHighLevelFlag = true;
    FLastResponse.clear();
    FErrorMessage.clear();
    RunNextStep();
}

void TCustomSmtpClient::Open()
{
    if (AuthType == TSmtpAuthType::smtpAuthNone)
        HighLevelAsync(TSmtpRequest::smtpOpen, {TSmtpFct::smtpFctConnect, TSmtpFct::smtpFctHelo});
    else
        HighLevelAsync(TSmtpRequest::smtpOpen,
                       {TSmtpFct::smtpFctConnect, TSmtpFct::smtpFctEhlo, TSmtpFct::smtpFctAuth});
}

void TCustomSmtpClient::StartTlsStep() { throw SmtpException("STARTTLS is not available in this client"); }

void TCustomSmtpClient::RunNextStep()
{
    using F = TSmtpFct;
    std::int32_t stepResult = FRequestResult;
    if (FState == TSmtpState::smtpAbort) {
        FFctSet.clear();
        FHighLevelResult = smtp_code::Aborted;
        stepResult = smtp_code::Aborted;
        FErrorMessage = "426 Operation aborted.";
    }
    FNextRequest = [this] { RunNextStep(); };
    if (stepResult != 0) {
        if (FFctPrv == F::smtpFctEhlo) {
            FFctSet = {F::smtpFctHelo}; // a refused EHLO is retried as HELO, the rest dropped
        } else {
            FHighLevelResult = stepResult;
            const bool quitPending = FFctSet.contains(F::smtpFctQuit) && FFctPrv != F::smtpFctQuit;
            FFctSet = quitPending ? TSmtpFctSet{F::smtpFctQuit} : TSmtpFctSet{};
        }
    }

    static constexpr F kOrder[] = {F::smtpFctConnect, F::smtpFctHelo, F::smtpFctEhlo,        F::smtpFctStartTls,
                                   F::smtpFctAuth,    F::smtpFctVrfy, F::smtpFctMailFrom,    F::smtpFctRcptTo,
                                   F::smtpFctData,    F::smtpFctQuit, F::smtpFctCalcMsgSize, F::smtpFctMailFromSIZE};
    for (F f : kOrder) {
        if (!FFctSet.contains(f))
            continue;
        FFctPrv = f;
        FFctSet.erase(f);
        if (f == F::smtpFctStartTls)
            FFctSet.insert(F::smtpFctEhlo); // EHLO again after the handshake
        try {
            switch (f) {
            case F::smtpFctConnect: Connect(); break;
            case F::smtpFctHelo: Helo(); break;
            case F::smtpFctEhlo: Ehlo(); break;
            case F::smtpFctStartTls: StartTlsStep(); break;
            case F::smtpFctAuth: Auth(); break;
            case F::smtpFctVrfy: Vrfy(); break;
            case F::smtpFctMailFrom: MailFrom(); break;
            case F::smtpFctRcptTo: RcptTo(); break;
            case F::smtpFctData: Data(); break;
            case F::smtpFctQuit: Quit(); break;
            case F::smtpFctCalcMsgSize: CalcMsgSize(); break;
            case F::smtpFctMailFromSIZE: MailFromSIZE(); break;
            default: break;
            }
            return;
        } catch (const std::exception& E) {
            FHighLevelResult = smtp_code::ClientFailure;
            FErrorMessage = "500 Internal client error " + ExceptionClassName(E) + ": \"" + E.what() + "\"";
            break;
        }
    }
    // The steps' own completions are done with; the high-level request ends now.
    FFctSet.clear();
    FNextRequest = nullptr;
    BeginRequest(FRequestType);
    FinishRequest(FHighLevelResult);
}

} // namespace postrix
