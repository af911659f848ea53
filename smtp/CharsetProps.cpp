// The character-set properties of the SMTP client (CharSet, CodePage, IsMultiByteCP,
// ConvertToCharset, WrapMsgMaxLineLen) over the charset table.
#include "smtp/SmtpClient.h"

namespace postrix {

void TCustomSmtpClient::InitCharSet()
{
    FCharsetSettings = CharsetSettings();
}

void TCustomSmtpClient::SetCharSet(const std::string& value)
{
    if (auto error = FCharsetSettings.assignCharSet(value)) throw SmtpException(*error);
}

void TCustomSmtpClient::SetWrapMsgMaxLineLen(int value)
{
    FCharsetSettings.setWrapMsgMaxLineLen(value);
}

} // namespace postrix
