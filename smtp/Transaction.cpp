// The mail transaction with the extensions switched on: PIPELINING (RFC 2920) and
// CHUNKING (RFC 3030). Both are used only when the property is on and the last EHLO
// reply announced the extension; otherwise Mail and Data behave as without them.
//
// Promises:
// - a pipelined Mail writes MAIL FROM, every RCPT TO and DATA (or the first BDAT with its
//   bytes) in one write, then judges the replies in the order of the commands; it ends
//   once, as smtpMail, with 0 or the first code that failed the transaction;
// - every refused RCPT TO but the last asks OnRcptToError (srteRetry cannot resend a
//   command that already went out and counts as srteAbort); the last one refused fails
//   the transaction, as without pipelining;
// - a failed transaction never delivers: DATA accepted with no recipient gets the single
//   "." RFC 2920 section 3.1 asks for; DATA accepted after some recipients although the
//   transaction failed cannot be taken back, so the connection is aborted (the server
//   drops an unfinished message); with BDAT the first chunk of a message for several
//   recipients is not LAST, so RSET discards it;
// - BDAT chunks carry the message without dot-stuffing, about 1 MiB each (64 KiB for the
//   one in a pipelined batch), the last one with LAST; each waits for the reply to the one
//   before; OnMessageDataSent reports each accepted chunk's size;
// - the end of a message (the "." or the LAST chunk) asks OnQueueNext once the
//   transaction has not failed so far and no request is queued yet: a queued Mail (from the
//   properties as they are then) or QUIT goes out in the same write, so the server never
//   waits for the client between two transactions. Its replies are matched in order after
//   the running transaction's; it starts (BeginRequest) when that one's final reply is in,
//   whatever that reply was, and is reported by its own OnRequestDone after it. A queued
//   Mail whose predecessor's envelope replies are still to come starts with RSET: a server
//   may keep a transaction whose LAST chunk it refused, and the next MAIL FROM must not
//   add its recipients to it. A queued Mail that cannot go out (no recipient, a line
//   break, SMTPUTF8 missing) sends nothing and fails with 500 when its turn comes. A queued
//   QUIT closes the connection once its reply is in. A connection that drops ends the
//   running request and the queued one, each with its own report.
#include "smtp/ResultCode.h"
#include "smtp/SmtpClient.h"

#include <algorithm>

namespace postrix {
namespace {

// A chunk that waits for the reply to the one before; the first one of a pipelined batch
// is smaller, as it goes out before the server has judged MAIL FROM (a SIZE= refusal).
constexpr std::size_t kChunkBytes = 1024 * 1024;
constexpr std::size_t kBatchChunkBytes = 64 * 1024;
constexpr std::int32_t kOk[] = {250, 0};
constexpr std::int32_t kRcptOk[] = {250, 251, 0};
constexpr std::int32_t kDataOk[] = {354, 0};

} // namespace

void TCustomSmtpClient::Mail()
{
    if (UsePipelining() && SendMode != TSmtpSendMode::smtpToStream)
        PipelinedMail();
    else
        HighLevelAsync(TSmtpRequest::smtpMail,
                       {TSmtpFct::smtpFctMailFrom, TSmtpFct::smtpFctRcptTo, TSmtpFct::smtpFctData});
}

std::vector<std::string> TCustomSmtpClient::EnvelopeCommands(std::string& Problem, bool& Misuse) const
{
    Misuse = true;
    if (RcptName.empty()) {
        Problem = "RcptName list is empty";
        return {};
    }
    std::string refusal;
    std::vector<std::string> commands{MailFromCommand(refusal)};
    for (const std::string& rcpt : RcptName)
        commands.push_back("RCPT TO:<" + SplitAddress(rcpt).Address + ">");
    for (const std::string& cmd : commands)
        if (HasLineBreak(cmd)) {
            Problem = kLineBreakInCommand;
            return {};
        }
    Misuse = false;
    if (commands.front().empty()) {
        Problem = refusal;
        return {};
    }
    return commands;
}

void TCustomSmtpClient::PipelinedMail()
{
    RequireReady();
    if (!FConnected)
        throw SmtpException("SMTP component not connected");
    std::string problem;
    bool misuse = false;
    const std::vector<std::string> commands = EnvelopeCommands(problem, misuse);
    if (misuse)
        throw SmtpException(problem);

    FLastResponse.clear();
    FErrorMessage.clear();
    BeginRequest(TSmtpRequest::smtpMail);
    if (commands.empty()) {
        FailRequest(smtp_code::ClientFailure, problem);
        return;
    }
    FPipeExpected.clear();
    FPipeQueued.reset();
    FPipeTxn = 0;
    StartPipedTransaction(false);
    FFctPrv = TSmtpFct::smtpFctData;
    FNext = [this] { PipelineReply(); };
    FDoneAsync = nullptr;
    SetState(TSmtpState::smtpWaitingResponse);
    FPiped = true;
    WriteTransaction(commands, FPipeTxn, false);
}

void TCustomSmtpClient::StartPipedTransaction(bool EndWritten)
{
    FPipeFailure = 0;
    FPipeAccepted = 0;
    FPipeEndWritten = EndWritten;
}

void TCustomSmtpClient::PipeSend(TPipeReply Expected, const std::string& Cmd)
{
    FPipeExpected.push_back(Expected);
    SendCommandLine(Cmd);
}

void TCustomSmtpClient::WriteTransaction(const std::vector<std::string>& Commands, unsigned Txn, bool Guard)
{
    PrepareMessage();
    BuildHeaderLines();
    FDataBatch.clear();
    // A copy to a stream keeps the DATA form (its writer undoes the dot-stuffing).
    FChunkingData = UseChunking() && SendMode == TSmtpSendMode::smtpToSocket;
    if (Guard)
        PipeSend({TPipeStep::Rset, Txn}, "RSET");
    PipeSend({TPipeStep::MailFrom, Txn}, Commands.front());
    const int recipients = static_cast<int>(Commands.size()) - 1;
    for (int i = 0; i < recipients; ++i)
        PipeSend({TPipeStep::RcptTo, Txn, i, i == recipients - 1}, Commands[static_cast<std::size_t>(i) + 1]);
    if (!FChunkingData) {
        PipeSend({TPipeStep::Data, Txn}, "DATA");
        return;
    }
    // With several recipients a refusal may have to abandon the message: its first chunk
    // is then not LAST, so that RSET can still discard it.
    SendPipedChunk(kBatchChunkBytes, recipients == 1, Txn);
}

void TCustomSmtpClient::SendPipedChunk(std::size_t Limit, bool LastAllowed, unsigned Txn)
{
    const TChunk chunk = TakeChunk(Limit, LastAllowed);
    PipeSend({TPipeStep::Bdat, Txn, 0, chunk.Last, FCurrSize}, chunk.Command);
    FCtrlSocket->Send(FDataBatch);
    FDataBatch.clear();
    if (chunk.Last)
        MessageEndWritten(Txn);
}

void TCustomSmtpClient::SendPipedEnd()
{
    PipeSend({TPipeStep::End, FPipeTxn}, ".");
    MessageEndWritten(FPipeTxn);
}

void TCustomSmtpClient::MessageEndWritten(unsigned Txn)
{
    if (Txn != FPipeTxn) {
        FPipeQueued->EndWritten = true; // asked for when it is the running one
        return;
    }
    FPipeEndWritten = true;
    AskQueueNext();
}

void TCustomSmtpClient::AskQueueNext()
{
    // A copy to a stream would interleave two messages: only the socket takes a queue.
    if (FPipeQueued || FPipeFailure != 0 || !FConnected || !OnQueueNext || SendMode != TSmtpSendMode::smtpToSocket)
        return;
    TSmtpRequest next = TSmtpRequest::smtpCustom;
    OnQueueNext(this, next);
    if (next == TSmtpRequest::smtpCustom)
        return;
    if (next != TSmtpRequest::smtpMail && next != TSmtpRequest::smtpQuit)
        throw SmtpException("OnQueueNext can queue only Mail or Quit");
    FPipeQueued = TQueuedRequest{next, false, {}};
    const unsigned txn = FPipeTxn + 1;
    if (next == TSmtpRequest::smtpQuit) {
        PipeSend({TPipeStep::Quit, txn}, "QUIT");
        return;
    }
    std::string problem;
    bool misuse = false;
    const std::vector<std::string> commands = EnvelopeCommands(problem, misuse);
    if (commands.empty()) {
        FPipeQueued->Refusal = misuse ? "500 " + problem : problem;
        return;
    }
    // The running transaction's envelope is still unjudged (its whole message went out
    // with it): the server may keep that transaction open after refusing it.
    const bool guard = std::any_of(FPipeExpected.begin(), FPipeExpected.end(), [this](const TPipeReply& r) {
        return r.Txn == FPipeTxn && (r.Step == TPipeStep::MailFrom || r.Step == TPipeStep::RcptTo);
    });
    WriteTransaction(commands, txn, guard);
}

void TCustomSmtpClient::FinishTransaction(std::int32_t Result)
{
    FinishRequest(Result);
    if (!FPipeQueued)
        return;
    const TQueuedRequest queued = std::move(*FPipeQueued);
    FPipeQueued.reset();
    ++FPipeTxn;
    StartPipedTransaction(queued.EndWritten);
    // The finished request's report is still to be delivered: a failure keeps its text
    // for that handler.
    if (Result == 0)
        FErrorMessage.clear();
    BeginRequest(queued.Request);
    if (!queued.Refusal.empty()) {
        FailRequest(smtp_code::ClientFailure, queued.Refusal);
        return;
    }
    FFctPrv = queued.Request == TSmtpRequest::smtpQuit ? TSmtpFct::smtpFctQuit : TSmtpFct::smtpFctData;
    FNext = [this] { PipelineReply(); };
    SetState(TSmtpState::smtpWaitingResponse);
    if (FPipeEndWritten)
        AskQueueNext();
}

void TCustomSmtpClient::DropQueuedRequest()
{
    FPipeExpected.clear();
    if (!FPipeQueued)
        return;
    // Reported while still queued, so that the report carries its own type.
    const TSmtpRequest request = FPipeQueued->Request;
    BeginRequest(request);
    CompleteRequest(request == TSmtpRequest::smtpQuit ? smtp_code::Ok : smtp_code::ConnectionClosed);
    FPipeQueued.reset();
}

void TCustomSmtpClient::PipelineReply()
{
    ShowLastReply();
    if (ReadReplyStatus() < 0 || FPipeExpected.empty())
        return;
    const TPipeReply reply = FPipeExpected.front();
    FPipeExpected.pop_front();
    switch (reply.Step) {
    case TPipeStep::Rset:
    case TPipeStep::MailFrom:
        if (const std::int32_t result = JudgeReply(kOk); result != 0 && FPipeFailure == 0)
            FPipeFailure = result;
        return;
    case TPipeStep::RcptTo: {
        const std::int32_t result = JudgeReply(kRcptOk);
        if (result == 0) {
            ++FPipeAccepted;
            return;
        }
        if (FPipeFailure != 0)
            return; // the transaction has failed already (MAIL FROM refused)
        auto Action = TSmtpRcptToErrorAction::srteAbort;
        if (!reply.Last && OnRcptToError)
            OnRcptToError(this, static_cast<std::uint16_t>(result), reply.Index, Action);
        if (Action != TSmtpRcptToErrorAction::srteIgnore)
            FPipeFailure = result;
        return;
    }
    case TPipeStep::Data: PipelineDataReply(JudgeReply(kDataOk)); return;
    case TPipeStep::Bdat: {
        const std::int32_t result = JudgeReply(kOk);
        if (FPipeFailure != 0 || result != 0) {
            FinishTransaction(FPipeFailure != 0 ? FPipeFailure : result);
            return;
        }
        FCurrSize = reply.Size;
        FireMessageDataSent();
        if (reply.Last)
            FinishTransaction(0);
        else if (DataLineGoesOut())
            SendPipedChunk(kChunkBytes, true, FPipeTxn);
        return;
    }
    case TPipeStep::End: {
        const std::int32_t result = JudgeReply(kOk);
        FinishTransaction(FPipeFailure != 0 ? FPipeFailure : result);
        return;
    }
    case TPipeStep::Quit:
        // The reply is in: nothing more will come that the client needs. Closing now
        // finishes the request (HandleTcpClosed) without waiting for the server's close.
        FCtrlSocket->Close();
        return;
    }
}

void TCustomSmtpClient::PipelineDataReply(std::int32_t Result)
{
    if (Result != 0) {
        FinishTransaction(FPipeFailure != 0 ? FPipeFailure : Result);
        return;
    }
    if (FPipeFailure == 0) {
        SendNextDataLine();
        return;
    }
    const std::int32_t failure = FPipeFailure;
    if (FPipeAccepted == 0) {
        // No recipient: the empty message goes nowhere, and the connection stays usable.
        SendPipedEnd();
        return;
    }
    FinishTransaction(failure);
    FCtrlSocket->Abort(); // finished first: the close finds the request ended
}

TCustomSmtpClient::TChunk TCustomSmtpClient::TakeChunk(std::size_t Limit, bool LastAllowed)
{
    bool ended = false;
    while (FDataBatch.size() < Limit) {
        if (!ProduceDataLine()) {
            ended = true;
            break;
        }
        WriteDataLine();
    }
    FCurrSize = static_cast<int>(FDataBatch.size());
    const bool last = ended && LastAllowed;
    return {"BDAT " + std::to_string(FDataBatch.size()) + (last ? " LAST" : ""), last};
}

void TCustomSmtpClient::SendNextChunk()
{
    if (!DataLineGoesOut())
        return;
    const TChunk chunk = TakeChunk(kChunkBytes, true);
    FChunkLast = chunk.Last;
    SendNextStep(chunk.Command, {250}, [this] { ChunkReplied(); });
    FCtrlSocket->Send(FDataBatch);
    FDataBatch.clear();
}

void TCustomSmtpClient::ChunkReplied()
{
    if (FRequestResult != 0) {
        FinishRequest(FRequestResult);
        return;
    }
    FireMessageDataSent();
    if (FChunkLast)
        FinishRequest(0);
    else
        SendNextChunk();
}

} // namespace postrix
