// The character-set properties of the SMTP client (CharSet, CodePage, IsMultiByteCP,
// WrapMsgMaxLineLen) over the charset table. The client keeps the resolved values in its
// fields, which the composers read when a message starts.
#include "smtp/SmtpClient.h"

#include "smtp/Charsets.h"

namespace postrix {

namespace {

void apply(const CharsetSettings& settings, std::string& charSet, std::uint32_t& codePage, bool& isMultiByteCP)
{
    charSet = settings.charSet();
    codePage = settings.codePage();
    isMultiByteCP = settings.isMultiByteCP();
}

} // namespace

void TCustomSmtpClient::InitCharSet() { apply(CharsetSettings(), FCharSet, FCodePage, FIsMultiByteCP); }

void TCustomSmtpClient::SetCharSet(const std::string& value)
{
    // An unsupported name leaves the system code page and its name in force, then raises.
    CharsetSettings settings;
    const auto error = settings.assignCharSet(value);
    apply(settings, FCharSet, FCodePage, FIsMultiByteCP);
    if (error)
        throw SmtpException(*error);
}

void TCustomSmtpClient::SetWrapMsgMaxLineLen(int value) { FWrapMsgMaxLineLen = ClampWrapMsgMaxLineLen(value); }

} // namespace postrix
