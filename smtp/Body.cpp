// The DATA line pump: the message text and the MIME preamble prepared for each Data,
// the phases that produce body lines (pending MIME lines, text, OnGetData lines,
// attachments), and their writing with dot-stuffing (none for BDAT). Lines for a socket
// go out in batches of about 64 KiB, the next produced when the socket reports the last
// one sent (with Pipelining on, the last batch and the "." in one write); in the stream
// modes each line comes from a posted message. Nothing blocks and nothing is held whole.
#include "smtp/SmtpClient.h"

#include "platform/os/SystemInfo.h"
#include "smtp/AttachmentStream.h"
#include "smtp/HeaderLines.h"
#include "smtp/MailStamps.h"
#include "smtp/MessageText.h"
#include "smtp/TextLines.h"

#include <algorithm>
#include <cstring>

namespace postrix {
namespace {

constexpr int kLineBufSize = 2048;
constexpr int kMaxBodyLine = kLineBufSize - 2; // room for a stuffed dot and the terminator

// The text of the message lines, each ended by CR LF. A CR or LF inside a line ends a
// line as well, so that no bare line end reaches the wire where a server could read the
// rest as a new line (or as the end of the data). A NUL byte becomes a blank: a line is
// written up to its first NUL, so the rest of the line would be lost.
std::string messageText(const TStringList& lines)
{
    std::string text;
    for (const std::string& line : lines) {
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\0') {
                text += ' ';
            } else if (line[i] == '\r' || line[i] == '\n') {
                if (line[i] == '\r' && i + 1 < line.size() && line[i + 1] == '\n')
                    ++i;
                text += "\r\n";
            } else {
                text += line[i];
            }
        }
        text += "\r\n";
    }
    return text;
}

} // namespace

// ---- TCustomSmtpClient part of the pump ----

void TCustomSmtpClient::FireGetData(int LineNum, char* MsgLine, int MaxLen, bool& More)
{
    if (OnGetData)
        OnGetData(this, LineNum, MsgLine, MaxLen, More);
    else
        More = false;
}

void TCustomSmtpClient::FireMessageDataSent()
{
    if (OnMessageDataSent)
        OnMessageDataSent(this, FCurrSize);
}

void TCustomSmtpClient::DataLineSent(QObject* /*Sender*/, std::uint16_t /*ErrCode*/)
{
    FireMessageDataSent();
    SendNextDataLine();
}

bool TCustomSmtpClient::DataLineGoesOut()
{
    if (SendMode != TSmtpSendMode::smtpToStream && !FConnected) {
        // The connection-closed handling completes the request.
        FCtrlSocket->OnDataSent = nullptr;
        return false;
    }
    return true;
}

bool TCustomSmtpClient::ProduceDataLine()
{
    char* buf = FLineBuf.data();
    ++FItemCount;
    if (FHdrLines && FItemCount < static_cast<int>(FHdrLines->Count())) {
        StoreLine(buf, kLineBufSize, FHdrLines->Lines()[static_cast<std::size_t>(FItemCount)]);
        FireHeaderLine(buf, kLineBufSize);
        buf[kLineBufSize - 1] = '\0'; // whatever a handler wrote, the line ends inside the buffer
        return true;
    }
    if (!FMoreLines)
        return false;
    ++FLineNum;
    buf[0] = '\0';
    try {
        FireGetData(FLineNum, buf, kMaxBodyLine, FMoreLines);
    } catch (...) {
        // A body that cannot go on ends here; the end of the data still closes it.
        FMoreLines = false;
    }
    buf[strnlen(buf, kMaxBodyLine)] = '\0';
    if (!FMoreLines)
        return false;
    // BDAT carries the bytes as they are; DATA doubles a leading dot.
    if (buf[0] == '.') {
        if (FMsgSizeFlag)
            ++FMsgStuffedDots;
        if (!FChunkingData) {
            std::memmove(buf + 1, buf, std::strlen(buf) + 1);
            buf[0] = '.';
        }
    }
    return true;
}

bool TCustomSmtpClient::WriteDataLine()
{
    const char* buf = FLineBuf.data();
    TriggerDisplay(std::string("> ") + buf);
    FCurrSize = static_cast<int>(std::strlen(buf));
    if (FMsgSizeFlag && !FMsg8Bit)
        FMsg8Bit = std::any_of(buf, buf + FCurrSize, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (SendMode != TSmtpSendMode::smtpToSocket) {
        const bool written = WriteStreamLine(buf, FCurrSize);
        if (SendMode == TSmtpSendMode::smtpToStream || !written)
            return written;
    }
    FDataBatch.append(buf, static_cast<std::size_t>(FCurrSize));
    FDataBatch += "\r\n";
    return true;
}

void TCustomSmtpClient::FlushDataBatch()
{
    FCurrSize = static_cast<int>(FDataBatch.size());
    FCtrlSocket->OnDataSent = [this](QObject* sender, std::uint16_t err) { DataLineSent(sender, err); };
    FCtrlSocket->Send(FDataBatch);
    FDataBatch.clear();
}

void TCustomSmtpClient::SendNextDataLine()
{
    if (!DataLineGoesOut())
        return;
    // To a socket the lines are collected into one write of about kDataBatchBytes; the
    // next batch follows when the socket reports this one sent. A stream takes one line
    // per posted message (WriteStreamLine posts the next), so a size calculation never
    // holds the thread.
    const bool toStreamOnly = SendMode == TSmtpSendMode::smtpToStream;
    while (ProduceDataLine()) {
        if (!DataLineGoesOut())
            return;
        if (!WriteDataLine())
            return; // the stream refused the line; the request has ended
        if (toStreamOnly)
            return;
        if (FDataBatch.size() >= kDataBatchBytes) {
            FlushDataBatch();
            return;
        }
    }
    if (!DataLineGoesOut())
        return;
    FCtrlSocket->OnDataSent = nullptr;
    if (!FDataBatch.empty()) {
        if (!Pipelining) {
            FlushDataBatch(); // the end of the data follows its data-sent event
            return;
        }
        // The end of the data goes out in the same write as the last text: the server
        // need not wait for a second segment.
        FCurrSize = static_cast<int>(FDataBatch.size());
        FCtrlSocket->Send(FDataBatch);
        FDataBatch.clear();
        FireMessageDataSent();
        if (!DataLineGoesOut())
            return;
    }

    if (SendMode != TSmtpSendMode::smtpToSocket) {
        EndStreamOutput();
        if (toStreamOnly)
            return;
    }
    // Also when no line went out (an empty message straight from the 354 reply).
    if (FPiped)
        SendPipedEnd();
    else
        SendNextStep(".", {250}, nullptr);
}

// ---- TSmtpCli: message text, MIME preamble and body phases ----

TSmtpCli::TSmtpCli(std::unique_ptr<ControlSocket> socket)
    : TCustomSmtpClient(std::move(socket)), FMailMsgText(std::make_shared<TSmtpMessageText>())
{
    NameSocket("TSmtpCli");
}

TSmtpCli::~TSmtpCli() = default;

void TSmtpCli::SetEmailFiles(const TStringList& files)
{
    FEmailFiles.clear();
    for (const std::string& entry : files) {
        std::string path = TrimBlanks(entry);
        if (path.empty())
            continue;
        if (!IsAttachableFile(path))
            throw SmtpException("File not found '" + path + "'");
        FEmailFiles.push_back(std::move(path));
    }
}

void TSmtpCli::Data()
{
    // A request in progress keeps its message: nothing is prepared before the check.
    if (SendMode != TSmtpSendMode::smtpToStream)
        RequireReady();
    PrepareMessage();
    TCustomSmtpClient::Data();
}

void TSmtpCli::PrepareMessage()
{
    FBodyFlag = true;
    FCurrentFile = 0;
    FBodyLine = 0;
    FFileStarted = false;
    FMailMsgText->SetText(messageText(MailMessage), FCodePage, FIsMultiByteCP, true, DefaultEncoding, Allow8bitChars,
                          WrapMessageText, FWrapMsgMaxLineLen);
    FEmailBody.clear();
    if (FEmailFiles.empty()) {
        FMimeBoundary.clear();
        return;
    }

    const LocalTime local = ToLocalTime(MailNow());
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%02d%02d%02d%02d%02d", local.month, local.day, local.year % 100, local.hour,
                  local.minute);
    FMimeBoundary = std::string("= Multipart Boundary ") + stamp;
    FEmailBody = {"This is a multipart MIME message.",
                  "",
                  "--" + FMimeBoundary,
                  "Content-Type: " + FContentTypeStr + "; charset=\"" + FCharSet + "\"",
                  "Content-Transfer-Encoding: " + TransferEncodingName(FMailMsgText->TransferEncoding()),
                  ""};
}

void TSmtpCli::FireGetData(int /*LineNum*/, char* MsgLine, int MaxLen, bool& More)
{
    if (!FEmailBody.empty()) {
        StoreLine(MsgLine, MaxLen + 1, FEmailBody.front());
        FEmailBody.erase(FEmailBody.begin());
        return;
    }
    if (FBodyFlag) {
        if (FMailMsgText->HasLines()) {
            StoreLine(MsgLine, MaxLen + 1, FMailMsgText->NextLineAsString());
            return;
        }
        ++FBodyLine;
        TCustomSmtpClient::FireGetData(FBodyLine, MsgLine, MaxLen, More);
        if (More)
            return;
        FBodyFlag = false;
    }
    if (FFileStarted) {
        NextAttachmentPiece(MsgLine, MaxLen, More);
        return;
    }
    if (FCurrentFile < static_cast<int>(FEmailFiles.size())) {
        StartAttachment(MsgLine, More);
        return;
    }
    More = false;
}

} // namespace postrix
