// Header composition: the header block of every message in its fixed order, the
// processing events, and TSmtpCli's last-moment rewriting of the content-type line.
#include "smtp/SmtpClient.h"

#include "smtp/HeaderLines.h"
#include "smtp/MailStamps.h"
#include "smtp/MessageText.h"
#include "smtp/TextLines.h"

#include <string_view>

namespace postrix {
namespace {

} // namespace

// Only smtpHtml gives "text/html"; every other value gives "text/plain". The string is read when
// BuildHeaderLines writes the Content-Type line, so a change takes effect with the next message
// built.
void TCustomSmtpClient::SetContentType(TSmtpContentType newValue)
{
    FContentType = newValue;
    FContentTypeStr = newValue == TSmtpContentType::smtpHtml ? "text/html" : "text/plain";
}

// The handler gets the line's buffer together with its capacity, so it can rewrite the line in
// place as long as it stays within that capacity.
void TCustomSmtpClient::FireHeaderLine(char* Buffer, int Capacity)
{
    if (OnHeaderLine)
        OnHeaderLine(this, Buffer, Capacity);
}

void TCustomSmtpClient::FireProcessHeader(TStringList& Lines)
{
    if (OnProcessHeader)
        OnProcessHeader(this, Lines);
}

void TCustomSmtpClient::BuildHeaderLines()
{
    FLineNum = 0;
    FMoreLines = true;
    FItemCount = -1;
    if (SendMode != TSmtpSendMode::smtpToStream)
        FMsgSizeFlag = false;

    // The header object is reused between messages, and Clear drops the previous message's lines
    // before the settings below are copied in. AddHdr and AddAddrHdr read those settings, so the
    // copying must come before any line is added.
    if (!FHdrLines)
        FHdrLines = std::make_shared<TSmtpHeaderLines>();
    else
        FHdrLines->Clear();
    TSmtpHeaderLines& hdr = *FHdrLines;
    hdr.SetDefaultEncoding(DefaultEncoding);
    hdr.Charset = FCharSet;
    hdr.CodePage = FCodePage;
    hdr.IsMultiByteCP = FIsMultiByteCP;
    hdr.FoldLines = FoldHeaders;
    hdr.Allow8Bit = Allow8bitChars;
    hdr.ConvertToCharset = true;

    // With OwnHeaders the block stays empty. FItemCount becomes 0 instead of -1, and no Message-ID
    // is drawn.
    if (OwnHeaders) {
        FItemCount = 0;
        return;
    }

    // The fields themselves are trimmed. The emptiness checks below, and the Sender fallback to
    // HdrFrom, see the trimmed values.
    for (std::string* value : {&HdrReplyTo, &HdrReturnPath, &HdrFrom, &HdrTo, &HdrCc, &HdrSender})
        *value = TrimBlanks(*value);

    if (!HdrReplyTo.empty())
        hdr.AddAddrHdr("Reply-To: ", HdrReplyTo);
    if (!HdrReturnPath.empty())
        hdr.AddAddrHdr("Return-Path: ", HdrReturnPath);
    if (!HdrFrom.empty())
        hdr.AddAddrHdr("From: ", HdrFrom);
    if (!HdrTo.empty())
        hdr.AddAddrHdr("To: ", HdrTo);
    if (!HdrCc.empty())
        hdr.AddAddrHdr("Cc: ", HdrCc);
    // Subject is always written, even when empty.
    hdr.AddHdr("Subject: ", TrimBlanks(HdrSubject));
    if (!HdrSender.empty())
        hdr.AddAddrHdr("Sender: ", HdrSender);
    else if (!HdrFrom.empty())
        hdr.AddAddrHdr("Sender: ", HdrFrom);
    hdr.Add("Mime-Version: 1.0");
    // The charset goes in double quotes. TSmtpCli::FireHeaderLine finds this line by its
    // "Content-Type:" prefix and may rewrite it.
    hdr.Add("Content-Type: " + FContentTypeStr + "; charset=\"" + FCharSet + "\"");
    hdr.Add("Date: " + FormatMailDate(MailNow()));

    // X-Priority carries the enum's numeric value. Highest and High share one set of lines, and so
    // do Low and Lowest.
    switch (HdrPriority) {
    case TSmtpPriority::smtpPriorityNone: break;
    case TSmtpPriority::smtpPriorityHighest:
    case TSmtpPriority::smtpPriorityHigh:
        hdr.Add("X-Priority: " + std::to_string(static_cast<int>(HdrPriority)));
        hdr.Add("Priority: urgent");
        hdr.Add("X-MSMail-Priority: High");
        break;
    case TSmtpPriority::smtpPriorityNormal:
        hdr.Add("X-Priority: " + std::to_string(static_cast<int>(HdrPriority)));
        hdr.Add("Priority: Normal");
        hdr.Add("X-MSMail-Priority: Normal");
        break;
    case TSmtpPriority::smtpPriorityLow:
    case TSmtpPriority::smtpPriorityLowest:
        hdr.Add("X-Priority: " + std::to_string(static_cast<int>(HdrPriority)));
        hdr.Add("Priority: non-urgent");
        hdr.Add("X-MSMail-Priority: Low");
        break;
    }

    // NewMessageID throws SmtpException when the host name cannot be read, which leaves the block
    // without its remaining lines.
    FMessageID = NewMessageID();
    hdr.Add("Message-ID: <" + FMessageID + ">");
    if (ConfirmReceipt && !HdrFrom.empty())
        hdr.AddAddrHdr("Disposition-Notification-To: ", HdrFrom);
    if (!XMailer.empty())
        hdr.AddHdr("X-Mailer: ", ExpandXMailer(XMailer));
    // The handler sees every line except the blank separator, so any lines it adds still land
    // inside the header block.
    FireProcessHeader(hdr.Lines());
    hdr.Add("");
}

void TSmtpCli::FireHeaderLine(char* Buffer, int Capacity)
{
    // With a MIME boundary, the message-level Content-Type becomes multipart/mixed. Otherwise a
    // text Content-Type gets a Content-Transfer-Encoding line appended after CR LF in the same
    // buffer, and only when the text's transfer encoding is not 7bit. The base handler then sees
    // the rewritten line.
    const std::string_view line(Buffer);
    if (!FMimeBoundary.empty()) {
        // The charset moves into the text part's own header.
        if (StartsWithNoCase(line, "CONTENT-TYPE:"))
            StoreLine(Buffer, Capacity, "Content-Type: multipart/mixed;\r\n\tboundary=\"" + FMimeBoundary + "\"");
    } else if (StartsWithNoCase(line, "CONTENT-TYPE: TEXT") &&
               FMailMsgText->TransferEncoding() != TSmtpDefaultEncoding::smtpEnc7bit) {
        StoreLine(Buffer, Capacity,
                  std::string(line) +
                      "\r\nContent-Transfer-Encoding: " + TransferEncodingName(FMailMsgText->TransferEncoding()));
    }
    TCustomSmtpClient::FireHeaderLine(Buffer, Capacity);
}

} // namespace postrix
