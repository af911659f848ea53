// The message text of one mail, held once in its charset, handed out one line at a time
// in the transfer encoding chosen for it.
#pragma once

#include "smtp/SmtpTypes.h"

#include <cstdint>
#include <string>

namespace postrix {

// "7bit", "8bit", "quoted-printable", "base64": the Content-Transfer-Encoding names.
std::string TransferEncodingName(TSmtpDefaultEncoding encoding);

class TSmtpMessageText {
public:
    // Loads UTF-8 text (lines ended by CR LF) converted to dstCodePage and chooses its
    // transfer encoding. convertToCharset is accepted for compatibility; text is always
    // converted.
    void SetText(const std::string& text, std::uint32_t dstCodePage, bool isMultiByteCP, bool convertToCharset,
                 TSmtpDefaultEncoding defaultEncoding, bool allow8Bit, bool wrapText, int maxLineLength);

    // The next line in the transfer encoding; call only while HasLines().
    std::string NextLineAsString();
    bool HasLines() const { return FCurrentIdx > 0; }

    TSmtpDefaultEncoding TransferEncoding() const { return FTransferEncoding; }

private:
    TSmtpDefaultEncoding FTransferEncoding = TSmtpDefaultEncoding::smtpEnc7bit;
    bool FWrapText = false;
    int FMaxLineLength = 76;
    std::uint32_t FCodePage = 0;
    bool FIsMultiByteCP = false;
    std::string FText;
    std::size_t FCurrentIdx = 0; // 1-based read position; 0 when no line is left
};

} // namespace postrix
