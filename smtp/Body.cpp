// Message body, attachments and the DATA line pump of the SMTP client.
// Placeholder until the body composer lands: the body is empty, so DATA sends only the
// final "." line.
#include "smtp/SmtpClient.h"

namespace postrix {

TSmtpCli::TSmtpCli(std::unique_ptr<ControlSocket> socket) : TCustomSmtpClient(std::move(socket))
{
    NameSocket("TSmtpCli");
}

TSmtpCli::~TSmtpCli() = default;

void TSmtpCli::SetEmailFiles(const TStringList& files)
{
    FEmailFiles = files;
}

void TSmtpCli::Data()
{
    PrepareMessage();
    TCustomSmtpClient::Data();
}

void TSmtpCli::PrepareMessage() {}

void TSmtpCli::FireAttachContentType(int FileNumber, std::string& FileName, std::string& ContentType)
{
    if (OnAttachContentType)
        OnAttachContentType(this, FileNumber, FileName, ContentType);
}

void TSmtpCli::FireAttachContentTypeEh(int FileNumber, std::string& FileName, std::string& ContentType)
{
    FAttachmentEncoding = TSmtpEncoding::smtpEncodeBase64;
    if (OnAttachContentTypeEh)
        OnAttachContentTypeEh(this, FileNumber, FileName, ContentType, FAttachmentEncoding);
}

void TSmtpCli::FireAttachHeader(int FileNumber, const std::string& FileName, TStringList& Lines)
{
    if (OnAttachHeader)
        OnAttachHeader(this, FileNumber, FileName, Lines);
}

void TSmtpCli::FireGetData(int LineNum, char* MsgLine, int MaxLen, bool& More)
{
    TCustomSmtpClient::FireGetData(LineNum, MsgLine, MaxLen, More);
}

void TSmtpCli::FireHeaderLine(char* Buffer, int Capacity)
{
    TCustomSmtpClient::FireHeaderLine(Buffer, Capacity);
}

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

void TCustomSmtpClient::SendNextDataLine()
{
    if (SendMode != TSmtpSendMode::smtpToStream && !FConnected)
        return;
    FState = TSmtpState::smtpInternalReady; // direct write: the "." is the next command
    StartCommand(TSmtpRequest::smtpData, ".", {250}, {});
}

void TCustomSmtpClient::DataLineSent(QObject*, std::uint16_t)
{
    FireMessageDataSent();
    FState = TSmtpState::smtpInternalReady;
    SendNextDataLine();
}

} // namespace postrix
