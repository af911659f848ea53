// Stream output of the DATA lines and the size calculation built on it. In the stream
// mode every line is produced in its own turn of the event loop (one posted message per
// line), so neither a size calculation nor a file output ever blocks the thread; the
// size is the exact byte count the DATA transfer writes between the 354 reply and ".".
#include "smtp/ResultCode.h"
#include "smtp/SmtpClient.h"

namespace postrix {

void TCustomSmtpClient::CalcMsgSize()
{
    FOldSendMode = SendMode;
    FOldOnDisplay = OnDisplay;
    RequireReady();
    BeginRequest(TSmtpRequest::smtpCalcMsgSize);
    FOkResponses = {200, 0};
    FFctPrv = TSmtpFct::smtpFctCalcMsgSize;
    FMsgSizeFlag = true;
    FMsgSize = 0;
    FMsgStuffedDots = 0;
    FMsg8Bit = false;
    SendMode = TSmtpSendMode::smtpToStream;
    const TSmtpState before = FState;
    SetState(TSmtpState::smtpInternalBusy);
    TriggerCommand("CalcMsgSize");
    TriggerDisplay("> CalcMsgSize");
    OnDisplay = nullptr; // the composed lines are not displayed
    try {
        Data();
    } catch (...) {
        // Composition failed before any line: leave the client as it was, not busy forever.
        FMsgSizeFlag = false;
        SendMode = FOldSendMode;
        OnDisplay = FOldOnDisplay;
        SetState(before);
        throw;
    }
}

bool TCustomSmtpClient::WriteStreamLine(const char* Line, int Len)
{
    try {
        if (!FMsgSizeFlag && OutStream) {
            // The stream holds the message as composed: the dot-stuffing is undone.
            if (Len > 1 && Line[0] == '.' && Line[1] == '.') {
                ++Line;
                --Len;
            }
            OutStream->write(Line, Len);
            OutStream->write("\r\n", 2);
            if (!*OutStream)
                throw std::ios_base::failure("Stream write error");
        }
    } catch (const std::exception& e) {
        FLastResponse = "500 " + ExceptionClassName(e) + " " + e.what();
        FStatusCode = 500;
        FRequestResult = 500;
        const bool copyMode = SendMode == TSmtpSendMode::smtpCopyToStream;
        EndStreamOutput();
        if (copyMode) {
            FStream.reset();
            KeepErrorMessage();
            TriggerResponse(FLastResponse);
            FinishRequest(smtp_code::ClientFailure);
            FCtrlSocket->Abort();
        }
        return false;
    }

    if (SendMode == TSmtpSendMode::smtpToStream) {
        FCurrSize += 2;
        if (FMsgSizeFlag)
            FMsgSize += FCurrSize;
        else
            FireMessageDataSent();
        post(FMsg_WM_SMTP_DATA_NEXT);
    }
    return true;
}

void TCustomSmtpClient::EndStreamOutput()
{
    if (FMsgSizeFlag) {
        FMsgSizeFlag = false;
        SendMode = FOldSendMode;
        OnDisplay = FOldOnDisplay;
        FLastResponse = "200 MessageSize=" + std::to_string(FMsgSize);
        FStatusCode = 200;
        TriggerResponse(FLastResponse);
        FinishRequest(0);
        return;
    }

    if (OutStream) {
        // A file that could not be written to the end is not a sent file.
        if (FRequestType == TSmtpRequest::smtpToFile && FRequestResult == 0 && !OutStream->flush()) {
            FLastResponse = "500 std::ios_base::failure Stream write error";
            FStatusCode = 500;
            FRequestResult = 500;
        }
        struct ReleaseGuard {
            std::unique_ptr<std::ostream>& stream;
            ~ReleaseGuard() { stream.reset(); }
        } release{OutStream};
        if (OnBeforeOutStreamFree)
            OnBeforeOutStreamFree(this);
    }

    if (FRequestType == TSmtpRequest::smtpToFile) {
        if (FRequestResult == 0) {
            FLastResponse = "200 Message sent to file";
            FStatusCode = 200;
        } else {
            KeepErrorMessage();
        }
        TriggerResponse(FLastResponse);
        FinishRequest(FRequestResult);
    }
}

void TSmtpCli::CalcMsgSizeSync()
{
    const TSmtpSendMode oldMode = SendMode;
    const TSmtpDisplay oldDisplay = OnDisplay;
    const TSmtpState oldState = FState;
    try {
        CalcMsgSize();
        while (FState == TSmtpState::smtpInternalBusy)
            waitAndProcessMessages(250);
    } catch (...) {
        FMsgSizeFlag = false;
        SendMode = oldMode;
        OnDisplay = oldDisplay;
        FState = oldState;
        throw;
    }
}

} // namespace postrix
