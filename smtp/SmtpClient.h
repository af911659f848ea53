// The event-driven SMTP client: TCustomSmtpClient (request engine, session commands,
// authentication, header composition, size calculation) -> TSmtpCli (MIME body and
// attachments) -> TSyncSmtpCli (blocking wrappers). The TLS classes follow in
// smtp/SslSmtpClient.h.
//
// One request runs at a time. A request call returns at once; misuse raises
// SmtpException inside the call, every other outcome arrives later as exactly one
// OnRequestDone from the owning thread's event loop (never from inside the call).
//
// The methods of these classes live in one .cpp file per concern (named in each section
// below); each section of this header belongs to that concern's owner.
//
// One request from its start to OnRequestDone (RcptTo with two recipients):
//  1. RcptTo calls StartCommand, which checks that the client is ready and connected,
//     opens the request (BeginRequest: the type to report, not yet finished, result 0) and
//     sends the first command with SendNextStep: the codes it accepts go to FOkResponses,
//     the continuation to FDoneAsync, FNext becomes CheckCommandReply, the state
//     smtpWaitingResponse.
//  2. Each received line comes through HandleLineReceived to FNext. CheckCommandReply waits
//     for the last line of the reply, judges its code (FRequestResult: 0 or the code) and
//     runs the continuation, or finishes the request when there is none.
//  3. The continuation decides what follows. IfAccepted(next) finishes the request with the
//     reply's code when it was refused and runs next otherwise; the next command of the
//     same request goes out with SendNextStep (the request stays open, no readiness check).
//  4. FinishRequest(code) is the one way a request ends: it records the result and calls
//     CompleteRequest, which ignores a request that has already finished (a close after a
//     failure), runs the next step of a high-level request (FNextRequest) or posts the
//     request-done message; DeliverRequestDone raises OnRequestDone from the event loop,
//     naming the request running then (a report with a request queued behind it names
//     its own). FailRequest(code, text) is the same with the client's own text for the failure.
// A connection that closes while a request runs finishes it with 10004 (HandleTcpClosed);
// a request that must drop its connection finishes first and aborts the socket after, so
// the close finds it finished.
//
// Extensions (Pipelining, Chunking, SizeParameter, EightBitMime, SmtpUtf8) are off by
// default; each is used only when switched on and announced by the server's EHLO reply.
// With OnQueueNext a pipelined Mail may have the next request written behind it: that one
// begins as the running one's final reply is judged, so two requests overlap on the wire
// while the client still runs one at a time (smtp/Transaction.cpp).
#pragma once

#include "platform/MessageWindow.h"
#include "platform/net/Socket.h"
#include "smtp/SmtpTypes.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace postrix {

class TSmtpHeaderLines; // smtp/HeaderLines.h
class TSmtpMessageText; // smtp/MessageText.h

// Reads a recipient or sender text ("Name <a@b>", "\"Quoted, Name\" <a@b>", "a@b",
// "word a@b") into its display name and address.
struct TSplitAddress {
    std::string DisplayName;
    std::string Address;
};
TSplitAddress SplitAddress(const std::string& text);
// The items of a recipient list separated by ',' or ';' outside double quotes, each
// trimmed; empty items are dropped (RcptNameAdd's reading of its lists).
std::vector<std::string> SplitRecipientList(std::string_view list);

// Code and position after it, as read from the start of a reply line.
struct TReplyCode {
    int Code = 0;
    std::size_t Pos = 0; // index of the first character after the digits
};
TReplyCode ParseReplyCode(const std::string& text);

class TCustomSmtpClient : public MessageWindow {
public:
    // With a socket given, it is used instead of MakeSocket (tests and the fuzzer drive
    // the client through an in-memory socket).
    explicit TCustomSmtpClient(std::unique_ptr<ControlSocket> socket = nullptr);
    ~TCustomSmtpClient() override;

    // ---- properties of the engine and the session commands ----
    std::string Host;
    std::string Port = "smtp";
    std::string LocalAddr = "0.0.0.0";
    std::string LocalAddr6 = "::";
    std::string LocalPort;
    TSocketFamily SocketFamily = TSocketFamily::sfIPv4;
    TSocketErrs SocketErrs = TSocketErrs::wsErrTech;
    std::string SignOn;
    std::string FromName;
    TStringList RcptName;
    TSmtpProxyType ProxyType = TSmtpProxyType::smtpNoProxy;
    std::string ProxyServer, ProxyPort, ProxyUserCode, ProxyPassword;
    THttpTunnelAuthType ProxyHttpAuthType = THttpTunnelAuthType::htatDetect;
    int Tag = 0;

    TSmtpState State() const { return FState; }
    const std::string& LastResponse() const { return FLastResponse; }
    const std::string& ErrorMessage() const { return FErrorMessage; }
    bool Connected() const { return FConnected; }
    ControlSocket& CtrlSocket() const { return *FCtrlSocket; }
    int StatusCode() const { return FStatusCode; }
    int RequestResult() const { return FRequestResult; }
    TSmtpRequest RequestType() const { return FRequestType; }
    bool ESmtpSupported() const { return FESmtpSupported; }
    bool SizeExtSupported() const { return FSizeExt; }
    std::int64_t MaxMsgSize() const { return FMaxMsgSize; }

    // ---- extensions (Transaction.cpp), all off by default ----
    // PIPELINING (RFC 2920): Mail sends MAIL FROM, every RCPT TO and DATA (or the first
    // BDAT) in one write and matches the replies in order, and OnQueueNext can write the
    // next request with the end of the message. Switched on, the last batch of the DATA
    // text and the "." go out in one write as well (announced or not: that is still data).
    bool Pipelining = false;
    // CHUNKING (RFC 3030): Data sends the message as BDAT chunks, the last with LAST,
    // without dot-stuffing.
    bool Chunking = false;
    // SIZE= on MAIL FROM, from the last CalcMsgSize (RFC 1870: no dot-stuffing counted).
    bool SizeParameter = false;
    // BODY=8BITMIME on MAIL FROM when the last CalcMsgSize saw 8-bit bytes.
    bool EightBitMime = false;
    // SMTPUTF8 on MAIL FROM when an address is not ASCII; without the server's SMTPUTF8
    // such a transaction is refused by the client (500, nothing sent).
    bool SmtpUtf8 = false;
    // A pipelined Mail raises it when its message end (the "." or the LAST chunk) goes out
    // and nothing is queued yet. Set Next to smtpMail (a transaction from the properties as
    // they are when the handler returns) or smtpQuit to have that request written at once,
    // behind the running one; it starts when the running one's final reply is in and is
    // reported by its own OnRequestDone. Leave Next as it is (smtpCustom) for nothing.
    // The queued Mail takes the properties when it is queued; leave them as they are until
    // it is reported (the rest of a long message is read from them later). While two
    // requests overlap, ErrorMessage holds the first failure among them (a failed request's
    // report finds its own text) and LastResponse the last reply read, which may be the
    // queued one's.
    TSmtpQueueNextEvent OnQueueNext;
    bool PipeliningSupported() const { return FPipeliningExt; }
    bool ChunkingSupported() const { return FChunkingExt; }
    bool EightBitMimeSupported() const { return F8BitMimeExt; }
    bool SmtpUtf8Supported() const { return FSmtpUtf8Ext; }
    // What the last CalcMsgSize found: the message without dot-stuffing (the BDAT byte
    // count and the SIZE= value) and whether it holds bytes above 127.
    std::int64_t MessageContentSize() const { return FMsgSize - FMsgStuffedDots; }
    bool MessageHas8Bit() const { return FMsg8Bit; }

    // Choice of message pump in blocking waits; passed on to the control socket.
    bool MultiThreaded() const { return FMultiThreaded; }
    void SetMultiThreaded(bool v);
    // Tells blocking waits to give up (the application is terminating).
    bool Terminated = false;
    // Replaces the message pump of blocking waits when set.
    TNotifyEvent OnMessagePump;
    // Releases the client and its socket from the owning thread / binds them to the
    // calling thread, which then owns them.
    void ThreadDetach();
    void ThreadAttach();

    TSmtpDisplay OnDisplay;
    TSmtpDisplay OnCommand;
    TSmtpDisplay OnResponse;
    TSmtpRequestDone OnRequestDone;
    TSessionConnected OnSessionConnected;
    TSessionClosed OnSessionClosed;
    TSmtpRcptToErrorEvent OnRcptToError;
    const TOxaBgExceptionEvent& OnBgException() const { return FOnBgException; }
    // Also installed on the control socket, so the handler sees either as Sender.
    void SetOnBgException(TOxaBgExceptionEvent handler);

    // ---- requests (each reported by one OnRequestDone) ----
    void HighLevelAsync(TSmtpRequest RqType, TSmtpFctSet Fcts);
    // Appends the recipients of three comma/semicolon separated lists to RcptName.
    void RcptNameAdd(const std::string& ToList, const std::string& CcList, const std::string& BccList);
    // The client's own handler of an exception escaping one of its events: aborts the
    // session and says why in LastResponse.
    void AbortOnException(const std::exception& E);

    // ---- authentication (Auth.cpp) ----
    std::string Username;
    std::string Password;
    TSmtpAuthType AuthType = TSmtpAuthType::smtpAuthNone;
    std::string OAuthToken;
    std::chrono::system_clock::time_point TokenExpireDT{};
    TNotifyEvent OnGetNewToken;
    const TStringList& AuthTypesSupported() const { return FAuthTypesSupported; }

    // ---- header composition (Headers.cpp) ----
    std::string HdrFrom, HdrTo, HdrCc, HdrReplyTo, HdrReturnPath, HdrSubject, HdrSender;
    TSmtpPriority HdrPriority = TSmtpPriority::smtpPriorityNone;
    bool ConfirmReceipt = false;
    bool OwnHeaders = false;
    std::string XMailer = "OXA SMTP Component V%VER%";
    TSmtpContentType ContentType() const { return FContentType; }
    const std::string& MessageID() const { return FMessageID; }
    TSmtpHeaderLineEvent OnHeaderLine;
    TSmtpProcessHeaderEvent OnProcessHeader;

    // ---- body and attachments (Body.cpp) ----
    TStringList MailMessage;
    TSmtpShareMode ShareMode = TSmtpShareMode::smtpShareDenyWrite;
    TSmtpGetDataEvent OnGetData;
    TSmtpMessageDataSentEvent OnMessageDataSent;

    // ---- size and send modes (MsgSize.cpp) ----
    TSmtpSendMode SendMode = TSmtpSendMode::smtpToSocket;
    // The client owns the stream once assigned (see OnBeforeOutStreamFree).
    std::unique_ptr<std::ostream> OutStream;
    std::int64_t MessageSize() const { return FMsgSize; }
    void SetMessageSize(std::int64_t v) { FMsgSize = v; }
    TNotifyEvent OnBeforeOutStreamFree;

    // ---- character sets (CharsetProps.cpp) ----
    const std::string& CharSet() const { return FCharSet; }
    void SetCharSet(const std::string& value);
    std::uint32_t CodePage() const { return FCodePage; }
    bool IsMultiByteCP() const { return FIsMultiByteCP; }
    bool ConvertToCharset() const { return true; }
    void SetConvertToCharset(bool) {} // stays true
    int WrapMsgMaxLineLen() const { return FWrapMsgMaxLineLen; }
    void SetWrapMsgMaxLineLen(int value);
    bool WrapMessageText = false;
    TSmtpDefaultEncoding DefaultEncoding = TSmtpDefaultEncoding::smtpEnc7bit;
    bool Allow8bitChars = true;
    bool FoldHeaders = false;

    // ---- virtual operations, in their fixed order ----
protected:
    virtual std::unique_ptr<ControlSocket> MakeSocket();
    virtual void TriggerDisplay(const std::string& Msg);
    virtual void TriggerCommand(const std::string& Msg);
    // Parses EHLO reply lines (AUTH, SIZE) before raising OnResponse.
    virtual void TriggerResponse(const std::string& Msg);
    virtual void CompleteRequest(std::uint16_t ErrorCode);
    virtual void TriggerStateChange();
    // Body lines after the message text (Body.cpp); the base raises OnGetData.
    virtual void FireGetData(int LineNum, char* MsgLine, int MaxLen, bool& More);
    // Header-line hook (Headers.cpp); the base raises OnHeaderLine.
    virtual void FireHeaderLine(char* Buffer, int Capacity);
    // Raises OnMessageDataSent with FCurrSize (Body.cpp).
    virtual void FireMessageDataSent();
    // Raises OnProcessHeader (Headers.cpp).
    virtual void FireProcessHeader(TStringList& Lines);
    virtual void TriggerSessionConnected(std::uint16_t ErrCode);
    virtual void TriggerSessionClosed(std::uint16_t ErrCode);
    virtual void SendCommandLine(const std::string& Cmd);
    virtual void HandleTcpConnected(std::uint16_t ErrCode);
    virtual void RunNextStep();
    virtual void DeliverRequestDone(TSmtpRequest RqType, std::uint16_t ErrorCode);

public:
    virtual void Connect();
    virtual void Helo();
    virtual void Ehlo();
    virtual void Auth(); // Auth.cpp
    virtual void Vrfy();
    virtual void MailFrom();
    virtual void RcptTo();
    virtual void Data();
    virtual void Quit();
    virtual void Rset();
    virtual void Abort();
    virtual void Open();
    virtual void Mail(); // Transaction.cpp
    virtual void MailFromSIZE();
    virtual void SendToFile(const std::string& FileName);   // MsgSize.cpp
    virtual void CalcMsgSize();                             // MsgSize.cpp
    virtual void SetContentType(TSmtpContentType newValue); // Headers.cpp

protected:
    // ---- engine (Engine.cpp) ----
    void handleMessage(unsigned msg, std::intptr_t wParam, std::intptr_t lParam) override;
    void handleBackgroundException(const std::exception& e) override;
    // Names the control socket after the most derived class built so far.
    void NameSocket(const std::string& className);
    void RequireReady() const;
    // Opens a request: the type OnRequestDone will report (unless a high-level request
    // runs), not yet finished, result 0.
    void BeginRequest(TSmtpRequest RqType);
    // Ready, connected, BeginRequest, then the first command.
    void StartCommand(TSmtpRequest RqType, const std::string& Cmd, std::initializer_list<int> OkCodes,
                      TSmtpNextProc Continuation);
    // Sends the next command of the request in progress.
    void SendNextStep(const std::string& Cmd, std::initializer_list<int> OkCodes, TSmtpNextProc Continuation);
    // Ends the request in progress with Result (reported as Reported when given).
    void FinishRequest(std::int32_t Result);
    void FinishRequest(std::int32_t Result, std::uint16_t Reported);
    // Ends it with the client's own text in LastResponse (and ErrorMessage when empty).
    void FailRequest(std::int32_t Result, const std::string& Text);
    // A continuation: the refused reply's code finishes the request, an accepted one runs Next.
    TSmtpNextProc IfAccepted(TSmtpNextProc Next);
    void HandleLineReceived(std::uint16_t ErrCode);
    // 0 when the code of the reply is among the accepted ones (none given: below 500), else
    // the code, and ErrorMessage keeps the line.
    std::int32_t JudgeReply(const std::int32_t* OkCodes);
    // The code of a complete reply line, or -1 when the line continues a multi-line reply.
    // A line without a valid code gives the protocol-error code.
    std::int32_t ReadReplyStatus();
    void CheckCommandReply();
    void SetState(TSmtpState S);
    void KeepErrorMessage();
    void ShowLastReply();
    void HandleTcpClosed(std::uint16_t ErrCode);
    // STARTTLS step of a high-level request; TCustomSslSmtpCli overrides it with StartTls.
    virtual void StartTlsStep();

    // ---- session commands (Commands.cpp) ----
    void HandleLookupDone(std::uint16_t ErrCode);
    void EhloDone();
    // Forgets what the last EHLO announced (a new HELO or EHLO).
    void ClearExtensions();
    void ParseEhloLine(const std::string& Line);
    void RcptToNext();
    std::string GreetingName() const;
    // MAIL FROM with the parameters of the switched-on extensions; empty with the reason in
    // refusal when the transaction cannot go to this server (SMTPUTF8 missing).
    std::string MailFromCommand(std::string& refusal) const;
    void CheckOAuthToken();
    void SetupProxy();

    TSmtpState FState = TSmtpState::smtpReady;
    TSmtpRequest FRequestType = TSmtpRequest::smtpConnect;
    std::int32_t FRequestResult = 0;
    std::int32_t FStatusCode = 0;
    std::string FLastResponse;
    std::string FErrorMessage;
    bool FConnected = false;
    bool FESmtpSupported = false;
    bool FRequestDoneFlag = false;
    std::array<std::int32_t, 17> FOkResponses{}; // up to 16 codes, then 0
    TSmtpNextProc FNext;
    TSmtpNextProc FDoneAsync;
    TSmtpNextProc FNextRequest;
    TSmtpFctSet FFctSet;
    TSmtpFct FFctPrv = TSmtpFct::smtpFctNone;
    std::int32_t FHighLevelResult = 0;
    bool FHighLevelFlag = false;
    int FItemCount = 0;
    TStringList FAuthTypesSupported;
    bool FSizeExt = false;
    std::int64_t FMaxMsgSize = 0;
    bool FPipeliningExt = false;
    bool FChunkingExt = false;
    bool F8BitMimeExt = false;
    bool FSmtpUtf8Ext = false;
    unsigned FMsg_WM_SMTP_REQUEST_DONE;
    unsigned FMsg_WM_SMTP_DATA_NEXT;
    TNotifyEvent FOnStateChange;
    TOxaBgExceptionEvent FOnBgException;
    bool FMultiThreaded = false;
    bool FDetached = false;
    std::unique_ptr<ControlSocket> FCtrlSocket;
    int FSocketSerial = 0;
    // Request-done messages posted and delivered: a blocking wait ends only when none is
    // pending, so OnRequestDone is raised from inside it.
    unsigned FDonePosted = 0;
    unsigned FDoneDelivered = 0;

    // ---- authentication (Auth.cpp) ----
    // The mechanism this request is running; auto-select moves it along the 504 chain.
    TSmtpAuthType FAuthCurrent = TSmtpAuthType::smtpAuthNone;
    TSmtpAuthType AutoSelectAuthType() const;
    void AuthStartMechanism(TSmtpAuthType Mechanism);
    // The two refusals that send nothing.
    void AuthRefuse(const std::string& Text);
    void AuthFirstCommandRefused();
    void AuthLoginPrompted();
    void AuthPlainDone();
    void AuthCramChallenged();
    void AuthNtlmChallenged();
    void AuthOAuthDone();

    // ---- extensions (Transaction.cpp) ----
    bool UsePipelining() const { return Pipelining && FPipeliningExt; }
    bool UseChunking() const { return Chunking && FChunkingExt; }
    // Addresses and names come from outside (a queued row, a caller); a line break in a
    // command would let them append commands of their own to the session.
    static bool HasLineBreak(const std::string& Cmd) { return Cmd.find_first_of("\r\n") != std::string::npos; }
    static constexpr const char* kLineBreakInCommand = "SMTP command contains a line break";
    void PipelinedMail();
    // The MAIL FROM and RCPT TO commands of the transaction the properties describe; empty
    // with the reason when it cannot go out (Misuse: the caller's data is at fault).
    std::vector<std::string> EnvelopeCommands(std::string& Problem, bool& Misuse) const;
    enum class TPipeStep { Rset, MailFrom, RcptTo, Data, Bdat, End, Quit };
    // A reply still to come: what it answers and for which transaction.
    struct TPipeReply {
        TPipeStep Step;
        unsigned Txn;
        int Index = 0;     // RCPT TO: the recipient's index
        bool Last = false; // RCPT TO: the last recipient; BDAT: the LAST chunk
        int Size = 0;      // BDAT: the chunk's bytes
    };
    // A request written behind the running transaction (OnQueueNext).
    struct TQueuedRequest {
        TSmtpRequest Request;
        bool EndWritten = false; // its message end went out with it
        std::string Refusal;     // it could not go out: the reply it fails with
    };
    struct TChunk {
        std::string Command;
        bool Last;
    };
    void StartPipedTransaction(bool EndWritten);
    void PipeSend(TPipeReply Expected, const std::string& Cmd);
    // MAIL FROM, the RCPT TOs and DATA or the first BDAT chunk (after RSET with Guard).
    void WriteTransaction(const std::vector<std::string>& Commands, unsigned Txn, bool Guard);
    void SendPipedChunk(std::size_t Limit, bool LastAllowed, unsigned Txn);
    // The "." of a pipelined transaction.
    void SendPipedEnd();
    void MessageEndWritten(unsigned Txn);
    // Offers the caller to queue the next request behind the running transaction.
    void AskQueueNext();
    // Ends the running transaction; a queued request becomes the running one.
    void FinishTransaction(std::int32_t Result);
    // The connection is gone: the queued request ends too.
    void DropQueuedRequest();
    // Judges the replies of a pipelined batch one by one, in the order of the commands.
    void PipelineReply();
    void PipelineDataReply(std::int32_t Result);
    // BDAT: produces the next chunk (about Limit bytes) into FDataBatch and returns its command.
    TChunk TakeChunk(std::size_t Limit, bool LastAllowed);
    // Sends the next chunk of the message (lock-step: each after the previous reply).
    void SendNextChunk();
    void ChunkReplied();
    std::deque<TPipeReply> FPipeExpected; // replies still to come, in order
    std::optional<TQueuedRequest> FPipeQueued;
    unsigned FPipeTxn = 0;         // the running transaction
    std::int32_t FPipeFailure = 0; // the first failure that ends the transaction
    int FPipeAccepted = 0;         // recipients accepted
    bool FPipeEndWritten = false;  // the running transaction's message end went out
    bool FPiped = false;           // the message text belongs to a pipelined Mail
    bool FChunkLast = false;       // the chunk in flight is the LAST one (BDAT without pipelining)
    bool FChunkingData = false;    // the message text goes out as BDAT chunks

    // ---- header composition (Headers.cpp) ----
    // Builds the header list for the message about to be sent (first part of Data).
    void BuildHeaderLines();
    TSmtpContentType FContentType = TSmtpContentType::smtpPlainText;
    std::string FContentTypeStr = "text/plain";
    std::string FMessageID;
    // shared_ptr: the owner's type stays incomplete here and its deleter is bound where
    // the list is made.
    std::shared_ptr<TSmtpHeaderLines> FHdrLines;

    // ---- body and attachments (Body.cpp) ----
    // Produces the message text: to a socket in batches of about kDataBatchBytes (the next
    // batch when the socket reports the last one sent), to a stream one line per posted
    // message. The continuation of DATA.
    void SendNextDataLine();
    void DataLineSent(QObject* Sender, std::uint16_t ErrCode);
    // False (and the data-sent handler dropped) when a socket line can no longer go out.
    bool DataLineGoesOut();
    // Produces the next line into FLineBuf (dot-stuffed unless chunking); false after the last.
    bool ProduceDataLine();
    // Displays the line buffer and writes it to the stream and/or the batch; false when
    // the stream refused it (the request has then ended).
    bool WriteDataLine();
    // Sends the batch collected for the socket.
    void FlushDataBatch();
    // Hook of the composition: the body and attachment state for a new message.
    virtual void PrepareMessage() {}
    static constexpr std::size_t kDataBatchBytes = 64 * 1024;
    std::string FDataBatch;
    int FLineNum = 0;
    bool FMoreLines = false;
    int FCurrSize = 0;
    std::unique_ptr<std::istream> FStream;
    std::array<char, 2048> FLineBuf{};

    // ---- size and send modes (MsgSize.cpp) ----
    // False when the stream refused the line (the request has then been ended).
    bool WriteStreamLine(const char* Line, int Len);
    void EndStreamOutput();
    // Creates the output file and sets the request up (SendToFile, SendToFileSync).
    void StartFileOutput(const std::string& FileName);
    std::int64_t FMsgSize = 0;
    std::int64_t FMsgStuffedDots = 0;
    bool FMsg8Bit = false;
    bool FMsgSizeFlag = false;
    TSmtpSendMode FOldSendMode = TSmtpSendMode::smtpToSocket;
    TSmtpDisplay FOldOnDisplay;

    // ---- character sets (CharsetProps.cpp) ----
    // Sets the code page to the system's and CharSet to its charset name (construction).
    void InitCharSet();
    std::string FCharSet;
    std::uint32_t FCodePage = 0;
    bool FIsMultiByteCP = false;
    int FWrapMsgMaxLineLen = 76;
};

class TSmtpCli : public TCustomSmtpClient {
public:
    explicit TSmtpCli(std::unique_ptr<ControlSocket> socket = nullptr);
    ~TSmtpCli() override;

    // ---- body and attachments (Body.cpp) ----
    const TStringList& EmailFiles() const { return FEmailFiles; }
    // Trims the paths, drops empty ones; raises "File not found '<path>'" for a missing file.
    void SetEmailFiles(const TStringList& files);
    TStringList& EmailFilesList() { return FEmailFiles; } // direct additions, unchecked
    TSmtpAttachmentContentType OnAttachContentType;
    TSmtpAttachmentContentTypeEh OnAttachContentTypeEh;
    TSmtpAttachHeader OnAttachHeader;
    TSmtpBeforeFileOpenEvent OnBeforeFileOpen;
    TSmtpAfterFileOpenEvent OnAfterFileOpen;
    TSmtpFileOpenEvent OnFileOpen;

    void Data() override;

    // ---- size and send modes (MsgSize.cpp) ----
    void CalcMsgSizeSync();

protected:
    // ---- body and attachments (Body.cpp) ----
    virtual void FireAttachContentType(int FileNumber, std::string& FileName, std::string& ContentType);
    virtual void FireAttachContentTypeEh(int FileNumber, std::string& FileName, std::string& ContentType);
    virtual void FireAttachHeader(int FileNumber, const std::string& FileName, TStringList& Lines);
    void PrepareMessage() override;
    void FireGetData(int LineNum, char* MsgLine, int MaxLen, bool& More) override;
    void FireHeaderLine(char* Buffer, int Capacity) override;
    // Attachments.cpp: the empty line and part header of the next file (or its skip).
    void StartAttachment(char* MsgLine, bool& More);
    // Attachments.cpp: the next encoded piece of the file in progress.
    void NextAttachmentPiece(char* MsgLine, int MaxLen, bool& More);
    // Moves past the current file; after the last one the closing boundary is queued.
    void FileDone();

    TStringList FEmailBody;
    TStringList FEmailFiles;
    int FCurrentFile = 0;
    std::string FMimeBoundary;
    TSmtpEncoding FAttachmentEncoding = TSmtpEncoding::smtpEncodeBase64;
    bool FFileStarted = false;
    bool FBodyFlag = false;
    int FBodyLine = 0;
    std::shared_ptr<TSmtpMessageText> FMailMsgText;
};

class TSyncSmtpCli : public TSmtpCli {
public:
    explicit TSyncSmtpCli(std::unique_ptr<ControlSocket> socket = nullptr);
    ~TSyncSmtpCli() override;

    int Timeout = 15; // seconds; limit of the blocking wrappers only

    // Each runs its request and waits for its end; false when it failed, raised or timed out.
    bool ConnectSync();
    bool HeloSync();
    bool EhloSync();
    bool AuthSync();
    bool VrfySync();
    bool MailFromSync();
    bool RcptToSync();
    bool DataSync();
    bool QuitSync();
    bool RsetSync();
    bool AbortSync();
    bool OpenSync();
    bool MailSync();
    // ---- size and send modes (MsgSize.cpp) ----
    bool SendToFileSync(const std::string& FileName);

protected:
    virtual bool WaitRequestEnd();
    // Every produced DATA line restarts the blocking deadline.
    void FireGetData(int LineNum, char* MsgLine, int MaxLen, bool& More) override;
    // Runs Request and then the wait; exceptions make the result false.
    bool Synchronize(void (TCustomSmtpClient::*Request)());
    // The tick count (ms) at which a blocking wait gives up.
    std::int64_t FTimeStop = 0;
};

} // namespace postrix
