// The character-set properties of the SMTP client (CharSet, CodePage, IsMultiByteCP,
// WrapMsgMaxLineLen).
// Placeholder until the charset table lands: the client works in UTF-8 (65001).
#include "smtp/SmtpClient.h"

namespace postrix {

void TCustomSmtpClient::InitCharSet()
{
    FCodePage = 65001;
    FCharSet = "utf-8";
    FIsMultiByteCP = true;
}

void TCustomSmtpClient::SetCharSet(const std::string& value)
{
    FCharSet = value;
}

void TCustomSmtpClient::SetWrapMsgMaxLineLen(int value)
{
    FWrapMsgMaxLineLen = value < 16 ? 16 : value > 1022 ? 1022 : value;
}

} // namespace postrix
