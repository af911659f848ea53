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
//   before; OnMessageDataSent reports each accepted chunk's size.
#include "smtp/ResultCode.h"
#include "smtp/SmtpClient.h"

namespace postrix {
namespace {

// A chunk that waits for the reply to the one before; the first one of a pipelined batch
// is smaller, as it goes out before the server has judged MAIL FROM (a SIZE= refusal).
constexpr std::size_t kChunkBytes = 1024 * 1024;
constexpr std::size_t kBatchChunkBytes = 64 * 1024;
constexpr std::int32_t kMailOk[] = {250, 0};
constexpr std::int32_t kRcptOk[] = {250, 251, 0};
constexpr std::int32_t kDataOk[] = {354, 0};
constexpr std::int32_t kChunkOk[] = {250, 0};

} // namespace

void TCustomSmtpClient::Mail()
{
    if (UsePipelining() && SendMode != TSmtpSendMode::smtpToStream)
        PipelinedMail();
    else
        HighLevelAsync(TSmtpRequest::smtpMail,
                       {TSmtpFct::smtpFctMailFrom, TSmtpFct::smtpFctRcptTo, TSmtpFct::smtpFctData});
}

void TCustomSmtpClient::PipelinedMail()
{
    RequireReady();
    if (!FConnected)
        throw SmtpException("SMTP component not connected");
    if (RcptName.empty())
        throw SmtpException("RcptName list is empty");
    std::string refusal;
    const std::string mailFrom = MailFromCommand(refusal);
    std::vector<std::string> commands{mailFrom};
    for (const std::string& rcpt : RcptName)
        commands.push_back("RCPT TO:<" + SplitAddress(rcpt).Address + ">");
    for (const std::string& cmd : commands)
        if (cmd.find_first_of("\r\n") != std::string::npos)
            throw SmtpException("SMTP command contains a line break");

    FLastResponse.clear();
    FErrorMessage.clear();
    BeginRequest(TSmtpRequest::smtpMail);
    if (mailFrom.empty()) {
        FailRequest(smtp_code::ClientFailure, refusal);
        return;
    }
    PrepareMessage();
    BuildHeaderLines();
    FDataBatch.clear();
    // A copy to a stream keeps the DATA form (its writer undoes the dot-stuffing).
    FChunkingData = UseChunking() && SendMode == TSmtpSendMode::smtpToSocket;
    FPipeExpected.clear();
    FPipeNext = 0;
    FPipeFailure = 0;
    FPipeAccepted = 0;
    FFctPrv = TSmtpFct::smtpFctData;
    FNext = [this] { PipelineReply(); };
    FDoneAsync = nullptr;
    SetState(TSmtpState::smtpWaitingResponse);

    FPipeExpected.push_back(TPipeStep::MailFrom);
    for (std::size_t i = 1; i < commands.size(); ++i)
        FPipeExpected.push_back(TPipeStep::RcptTo);
    for (const std::string& cmd : commands)
        SendCommandLine(cmd);
    if (FChunkingData) {
        // With several recipients a refusal may have to abandon the message: its first
        // chunk is then not LAST, so that RSET can still discard it.
        FChunkLastAllowed = RcptName.size() == 1;
        FPipeExpected.push_back(TPipeStep::Bdat);
        SendCommandLine(TakeChunk(kBatchChunkBytes));
        FCtrlSocket->Send(FDataBatch);
        FDataBatch.clear();
    } else {
        FPipeExpected.push_back(TPipeStep::Data);
        SendCommandLine("DATA");
    }
}

void TCustomSmtpClient::PipelineReply()
{
    ShowLastReply();
    if (ReadReplyStatus() < 0 || FPipeNext >= FPipeExpected.size())
        return;
    const TPipeStep step = FPipeExpected[FPipeNext++];
    switch (step) {
    case TPipeStep::MailFrom:
        FPipeFailure = JudgeReply(kMailOk);
        return;
    case TPipeStep::RcptTo: {
        const std::int32_t result = JudgeReply(kRcptOk);
        if (result == 0) {
            ++FPipeAccepted;
            return;
        }
        if (FPipeFailure != 0)
            return; // the transaction has failed already (MAIL FROM refused)
        const int index = static_cast<int>(FPipeNext) - 2;
        const bool last = index == static_cast<int>(RcptName.size()) - 1;
        auto Action = TSmtpRcptToErrorAction::srteAbort;
        if (!last && OnRcptToError)
            OnRcptToError(this, static_cast<std::uint16_t>(result), index, Action);
        if (Action != TSmtpRcptToErrorAction::srteIgnore)
            FPipeFailure = result;
        return;
    }
    case TPipeStep::Data:
        PipelineDataReply(JudgeReply(kDataOk));
        return;
    case TPipeStep::Bdat: {
        const std::int32_t result = JudgeReply(kChunkOk);
        if (FPipeFailure != 0 || result != 0) {
            FinishRequest(FPipeFailure != 0 ? FPipeFailure : result);
            return;
        }
        ChunkAccepted();
        return;
    }
    }
}

void TCustomSmtpClient::PipelineDataReply(std::int32_t Result)
{
    if (Result != 0) {
        FinishRequest(FPipeFailure != 0 ? FPipeFailure : Result);
        return;
    }
    if (FPipeFailure == 0) {
        SendNextDataLine();
        return;
    }
    const std::int32_t failure = FPipeFailure;
    if (FPipeAccepted == 0) {
        // No recipient: the empty message goes nowhere, and the connection stays usable.
        SendNextStep(".", {250}, [this, failure] { FinishRequest(failure); });
        return;
    }
    FinishRequest(failure);
    FCtrlSocket->Abort(); // finished first: the close finds the request ended
}

std::string TCustomSmtpClient::TakeChunk(std::size_t Limit)
{
    bool ended = false;
    while (FDataBatch.size() < Limit) {
        if (!ProduceDataLine()) {
            ended = true;
            break;
        }
        WriteDataLine();
    }
    FChunkLast = ended && FChunkLastAllowed;
    FChunkLastAllowed = true;
    FCurrSize = static_cast<int>(FDataBatch.size());
    return "BDAT " + std::to_string(FDataBatch.size()) + (FChunkLast ? " LAST" : "");
}

void TCustomSmtpClient::SendNextChunk()
{
    if (!DataLineGoesOut())
        return;
    SendNextStep(TakeChunk(kChunkBytes), {250}, [this] { ChunkReplied(); });
    FCtrlSocket->Send(FDataBatch);
    FDataBatch.clear();
}

void TCustomSmtpClient::ChunkReplied()
{
    if (FRequestResult != 0)
        FinishRequest(FRequestResult);
    else
        ChunkAccepted();
}

void TCustomSmtpClient::ChunkAccepted()
{
    FireMessageDataSent();
    if (FChunkLast)
        FinishRequest(0);
    else
        SendNextChunk();
}

} // namespace postrix
