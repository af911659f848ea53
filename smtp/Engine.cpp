// The request engine of the SMTP client: construction, the start of every command, the
// reading and judging of reply lines, the completion of requests (always reported from
// the event loop through a posted message), the state, Abort and background exceptions.
#include "smtp/SmtpClient.h"
#include "smtp/ResultCode.h"

#include "platform/net/SocketTcp.h"

#include <QThread>

#include <utility>

namespace postrix {

TReplyCode ParseReplyCode(const std::string& text)
{
    // A reply code is three digits, then the end of the line, a blank or the "-" of a
    // continued reply; blanks before it are tolerated. Anything else (a fourth digit, a
    // letter, a megabyte of digits) carries no code: 0, read as a protocol error.
    TReplyCode r;
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
        ++i;
    auto digit = [&](std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
    if (!digit(i) || !digit(i + 1) || !digit(i + 2))
        return r;
    const std::size_t after = i + 3;
    if (after < text.size() && text[after] != ' ' && text[after] != '-' && text[after] != '\t' && text[after] != '\r' &&
        text[after] != '\n')
        return r;
    r.Code = (text[i] - '0') * 100 + (text[i + 1] - '0') * 10 + (text[i + 2] - '0');
    r.Pos = after;
    return r;
}

TCustomSmtpClient::TCustomSmtpClient(std::unique_ptr<ControlSocket> socket)
    : FMsg_WM_SMTP_REQUEST_DONE(allocateMessage()), FMsg_WM_SMTP_DATA_NEXT(allocateMessage())
{
    // MakeSocket is virtual but runs while only this class is built; a derived client
    // that needs another socket passes it to the constructor instead.
    FCtrlSocket = socket ? std::move(socket) : MakeSocket();
    FSocketSerial = ControlSocket::LiveCount();
    NameSocket("TCustomSmtpClient");
    FCtrlSocket->ExceptAbortProc = [this](const std::exception& E) { AbortOnException(E); };
    FCtrlSocket->OnSessionClosed = [this](QObject*, std::uint16_t ErrCode) { HandleTcpClosed(ErrCode); };
    FCtrlSocket->LineMode = true;
    InitCharSet();
    SetContentType(TSmtpContentType::smtpPlainText);
}

TCustomSmtpClient::~TCustomSmtpClient()
{
    // The socket goes with the client; nothing it still raises may reach this object.
    FCtrlSocket->OnSessionClosed = nullptr;
    FCtrlSocket->OnDataAvailable = nullptr;
    FCtrlSocket->OnDataSent = nullptr;
    FCtrlSocket->OnSessionConnected = nullptr;
    FCtrlSocket->OnDnsLookupDone = nullptr;
    FCtrlSocket->ExceptAbortProc = nullptr;
}

std::unique_ptr<ControlSocket> TCustomSmtpClient::MakeSocket() { return std::make_unique<TcpLineSocket>(); }

void TCustomSmtpClient::NameSocket(const std::string& className)
{
    FCtrlSocket->Name = className + "_Socket" + std::to_string(FSocketSerial);
}

void TCustomSmtpClient::SetMultiThreaded(bool v)
{
    FMultiThreaded = v;
    FCtrlSocket->MultiThreaded = v;
}

void TCustomSmtpClient::SetOnBgException(TOxaBgExceptionEvent handler)
{
    FOnBgException = handler;
    FCtrlSocket->OnBgException = std::move(handler);
}

void TCustomSmtpClient::ThreadDetach()
{
    if (QThread::currentThread() != thread())
        throw SmtpException("Cannot detach from another thread");
    moveToThread(nullptr);
    FCtrlSocket->moveToThread(nullptr);
    FDetached = true;
}

void TCustomSmtpClient::ThreadAttach()
{
    if (!FDetached)
        throw SmtpException("Cannot attach when not detached");
    // An object without thread affinity may be pulled to the calling thread.
    moveToThread(QThread::currentThread());
    FCtrlSocket->moveToThread(QThread::currentThread());
    FDetached = false;
}

// ---- event hooks ----

void TCustomSmtpClient::TriggerDisplay(const std::string& Msg)
{
    if (OnDisplay)
        OnDisplay(this, Msg);
}

void TCustomSmtpClient::TriggerCommand(const std::string& Msg)
{
    if (OnCommand)
        OnCommand(this, Msg);
}

void TCustomSmtpClient::TriggerResponse(const std::string& Msg)
{
    if (FFctPrv == TSmtpFct::smtpFctEhlo)
        ParseEhloLine(Msg);
    if (OnResponse)
        OnResponse(this, Msg);
}

void TCustomSmtpClient::TriggerStateChange()
{
    if (FOnStateChange)
        FOnStateChange(this);
}

void TCustomSmtpClient::TriggerSessionConnected(std::uint16_t ErrCode)
{
    if (OnSessionConnected)
        OnSessionConnected(this, ErrCode);
}

void TCustomSmtpClient::TriggerSessionClosed(std::uint16_t ErrCode)
{
    if (OnSessionClosed)
        OnSessionClosed(this, ErrCode);
}

// ---- the command cycle ----

void TCustomSmtpClient::RequireReady() const
{
    if (FState != TSmtpState::smtpReady && FState != TSmtpState::smtpInternalReady)
        throw SmtpException("SMTP component not ready");
}

void TCustomSmtpClient::BeginRequest(TSmtpRequest RqType)
{
    if (!FHighLevelFlag)
        FRequestType = RqType;
    FRequestDoneFlag = false;
    FRequestResult = 0;
}

void TCustomSmtpClient::StartCommand(TSmtpRequest RqType, const std::string& Cmd, std::initializer_list<int> OkCodes,
                                     TSmtpNextProc Continuation)
{
    RequireReady();
    if (!FConnected)
        throw SmtpException("SMTP component not connected");
    BeginRequest(RqType);
    SendNextStep(Cmd, OkCodes, std::move(Continuation));
}

void TCustomSmtpClient::SendNextStep(const std::string& Cmd, std::initializer_list<int> OkCodes,
                                     TSmtpNextProc Continuation)
{
    if (!FConnected)
        throw SmtpException("SMTP component not connected");
    if (HasLineBreak(Cmd))
        throw SmtpException(kLineBreakInCommand);
    FOkResponses.fill(0);
    std::size_t i = 0;
    for (int code : OkCodes) {
        if (i + 1 >= FOkResponses.size())
            break;
        FOkResponses[i++] = code;
    }
    FNext = [this] { CheckCommandReply(); };
    FDoneAsync = std::move(Continuation);
    SetState(TSmtpState::smtpWaitingResponse);
    SendCommandLine(Cmd);
}

void TCustomSmtpClient::FinishRequest(std::int32_t Result)
{
    FinishRequest(Result, static_cast<std::uint16_t>(Result));
}

void TCustomSmtpClient::FinishRequest(std::int32_t Result, std::uint16_t Reported)
{
    FRequestResult = Result;
    CompleteRequest(Reported);
}

void TCustomSmtpClient::FailRequest(std::int32_t Result, const std::string& Text)
{
    FLastResponse = Text;
    KeepErrorMessage();
    FinishRequest(Result);
}

TSmtpNextProc TCustomSmtpClient::IfAccepted(TSmtpNextProc Next)
{
    return [this, Next = std::move(Next)] {
        if (FRequestResult != 0)
            FinishRequest(FRequestResult);
        else
            Next();
    };
}

void TCustomSmtpClient::SendCommandLine(const std::string& Cmd)
{
    TriggerCommand(Cmd);
    TriggerDisplay("> " + Cmd);
    if (FCtrlSocket->State() == TSocketState::wsConnected)
        FCtrlSocket->SendStr(Cmd + "\r\n");
}

void TCustomSmtpClient::ShowLastReply() { TriggerDisplay("< " + FLastResponse); }

void TCustomSmtpClient::KeepErrorMessage()
{
    if (FErrorMessage.empty())
        FErrorMessage = FLastResponse;
}

void TCustomSmtpClient::SetState(TSmtpState S)
{
    if (S == FState)
        return;
    FState = S;
    TriggerStateChange();
}

void TCustomSmtpClient::HandleLineReceived(std::uint16_t ErrCode)
{
    if (ErrCode != 0) {
        FStatusCode = 500;
        KeepErrorMessage();
        FRequestResult = 500;
        FCtrlSocket->Close();
        return;
    }
    FLastResponse = FCtrlSocket->ReadLine();
    if (!FLastResponse.empty() && FLastResponse.back() == '\n') {
        FLastResponse.pop_back();
        if (!FLastResponse.empty() && FLastResponse.back() == '\r')
            FLastResponse.pop_back();
    }
    TriggerResponse(FLastResponse);

    // An empty line carries no code: it is shown and otherwise ignored, neither ending
    // nor continuing the reply being read. Judging it would end the command early and
    // leave the real reply to be taken for the next command's.
    const bool emptyLine = FLastResponse.empty();
    switch (FState) {
    case TSmtpState::smtpWaitingBanner: {
        ShowLastReply();
        if (emptyLine)
            return;
        const std::int32_t code = ReadReplyStatus();
        if (code < 0)
            return; // more greeting lines follow
        if (code == 220) {
            SetState(TSmtpState::smtpConnected);
            TriggerSessionConnected(0);
            FinishRequest(0);
        } else {
            KeepErrorMessage();
            FRequestResult = code;
            FCtrlSocket->Close(); // the Connect request ends with 10004 through HandleTcpClosed
        }
        return;
    }
    case TSmtpState::smtpWaitingResponse:
        if (emptyLine) {
            ShowLastReply();
            return;
        }
        if (!FNext)
            throw SmtpException("Program error: FNext is nil");
        FNext();
        return;
    default:
        ShowLastReply(); // nothing waits for this line
        return;
    }
}

std::int32_t TCustomSmtpClient::ReadReplyStatus()
{
    const auto rc = ParseReplyCode(FLastResponse);
    FStatusCode = rc.Code;
    if (rc.Code != 0 && rc.Pos < FLastResponse.size() && FLastResponse[rc.Pos] == '-')
        return -1; // only the last line of a multi-line reply is judged
    if (FStatusCode == 0)
        FStatusCode = smtp_code::ProtocolError;
    return FStatusCode;
}

std::int32_t TCustomSmtpClient::JudgeReply(const std::int32_t* OkCodes)
{
    bool accepted = false;
    if (OkCodes[0] == 0) {
        accepted = FStatusCode < 500;
    } else {
        for (std::size_t i = 0; i < 16 && OkCodes[i] != 0; ++i)
            if (OkCodes[i] == FStatusCode) {
                accepted = true;
                break;
            }
    }
    if (accepted)
        return 0;
    KeepErrorMessage();
    return FStatusCode;
}

void TCustomSmtpClient::CheckCommandReply()
{
    ShowLastReply();
    if (ReadReplyStatus() < 0)
        return;
    FRequestResult = JudgeReply(FOkResponses.data());

    if (FDoneAsync) {
        // The continuation may start the next command, which replaces FDoneAsync.
        const TSmtpNextProc continuation = FDoneAsync;
        continuation();
        return;
    }
    if (FRequestType == TSmtpRequest::smtpQuit && FConnected)
        return; // QUIT ends when the server closes the connection
    FinishRequest(FRequestResult);
}

void TCustomSmtpClient::CompleteRequest(std::uint16_t ErrorCode)
{
    if (FRequestDoneFlag)
        return;
    FRequestDoneFlag = true;
    if (FNextRequest) {
        if (FState != TSmtpState::smtpAbort)
            SetState(TSmtpState::smtpInternalReady);
        const TSmtpNextProc next = FNextRequest;
        next();
        return;
    }
    SetState(TSmtpState::smtpReady);
    FHighLevelFlag = false;
    ++FDonePosted;
    // A report names the request running when it is delivered, unless a request is written
    // behind this one (OnQueueNext): that one begins at once, so this report carries its
    // own type (as the type plus one; zero means "the running one").
    const std::intptr_t ownType = FPipeQueued ? static_cast<std::intptr_t>(FRequestType) + 1 : 0;
    post(FMsg_WM_SMTP_REQUEST_DONE, ownType, ErrorCode);
}

void TCustomSmtpClient::DeliverRequestDone(TSmtpRequest RqType, std::uint16_t ErrorCode)
{
    if (OnRequestDone)
        OnRequestDone(this, RqType, ErrorCode);
}

void TCustomSmtpClient::handleMessage(unsigned msg, std::intptr_t wParam, std::intptr_t lParam)
{
    if (msg == FMsg_WM_SMTP_REQUEST_DONE) {
        ++FDoneDelivered;
        const TSmtpRequest type = wParam != 0 ? static_cast<TSmtpRequest>(wParam - 1) : FRequestType;
        DeliverRequestDone(type, static_cast<std::uint16_t>(lParam));
    } else if (msg == FMsg_WM_SMTP_DATA_NEXT) {
        SendNextDataLine();
    }
}

void TCustomSmtpClient::HandleTcpClosed(std::uint16_t ErrCode)
{
    FConnected = false;
    TriggerSessionClosed(ErrCode);
    CompleteRequest(FRequestType == TSmtpRequest::smtpQuit ? smtp_code::Ok : smtp_code::ConnectionClosed);
    DropQueuedRequest();
}

void TCustomSmtpClient::Abort()
{
    FStream.reset();
    if (FState == TSmtpState::smtpInternalBusy)
        EndStreamOutput();
    SetState(TSmtpState::smtpAbort);
    FCtrlSocket->Abort();
    // A high-level request aborted before it had a connection (during the lookup) gets no
    // report; its remaining steps must not ride on the next request.
    FNextRequest = nullptr;
    FHighLevelFlag = false;
    FFctSet.clear();
    SetState(TSmtpState::smtpReady);
}

void TCustomSmtpClient::AbortOnException(const std::exception& E)
{
    try {
        Abort();
        FLastResponse = std::string("500 Abort on Exception: ") + E.what();
    } catch (...) {
        // nothing more can be done for a session that cannot even be aborted
    }
}

void TCustomSmtpClient::handleBackgroundException(const std::exception& e)
{
    if (!ReportBgException(this, FOnBgException, e))
        return;
    AbortOnException(e);
}

} // namespace postrix
