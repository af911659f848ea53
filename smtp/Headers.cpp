// Header composition of the SMTP client: the header list built at the start of DATA,
// the content type, and the header-line hooks.
// Placeholder until the header composer lands: no header line is composed.
#include "smtp/SmtpClient.h"

namespace postrix {

void TCustomSmtpClient::SetContentType(TSmtpContentType newValue)
{
    FContentType = newValue;
    FContentTypeStr = newValue == TSmtpContentType::smtpHtml ? "text/html" : "text/plain";
}

void TCustomSmtpClient::BuildHeaderLines()
{
    FLineNum = 0;
    FMoreLines = true;
    FItemCount = -1;
}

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

} // namespace postrix
