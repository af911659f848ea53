// Transfer-encoding choice and line production of the message text.
#include "smtp/MessageText.h"

#include "smtp/Charsets.h"
#include "smtp/Encoders.h"
#include "smtp/TextLines.h"

namespace postrix {

// Maps each encoding to its Content-Transfer-Encoding header value; a value outside the four cases
// falls through to "7bit".
std::string TransferEncodingName(TSmtpDefaultEncoding encoding)
{
    switch (encoding) {
    case TSmtpDefaultEncoding::smtpEnc7bit: return "7bit";
    case TSmtpDefaultEncoding::smtpEnc8bit: return "8bit";
    case TSmtpDefaultEncoding::smtpEncQuotedPrintable: return "quoted-printable";
    case TSmtpDefaultEncoding::smtpEncBase64: return "base64";
    }
    return "7bit";
}

void TSmtpMessageText::SetText(const std::string& text, std::uint32_t dstCodePage, bool isMultiByteCP,
                               bool /*convertToCharset*/, TSmtpDefaultEncoding defaultEncoding, bool allow8Bit,
                               bool wrapText, int maxLineLength)
{
    using enum TSmtpDefaultEncoding;
    FCodePage = dstCodePage;
    FIsMultiByteCP = isMultiByteCP;
    FMaxLineLength = maxLineLength;
    FText = ToCharsetBytes(text, dstCodePage);
    // Empty text sends nothing: the index stays 0, so HasLines is false at once and the header can
    // say 7bit.
    if (FText.empty()) {
        FWrapText = false;
        FTransferEncoding = smtpEnc7bit;
        FCurrentIdx = 0;
        return;
    }
    // The read position is 1-based, so 0 stays free to mean "no line left".
    FCurrentIdx = 1;
    FWrapText = wrapText;
    const bool need = HasNonTextBytes(FText);
    const bool plain = defaultEncoding == smtpEnc7bit || defaultEncoding == smtpEnc8bit;
    TSmtpDefaultEncoding enc = defaultEncoding;
    // The requested encoding is adjusted to the content. With 8bit requested and no bytes flagged
    // by HasNonTextBytes, it drops to 7bit. With 7bit requested, flagged bytes and allow8Bit, it
    // rises to 8bit. With 7bit or 8bit requested, flagged bytes and no allow8Bit, it becomes
    // quoted-printable. Base64 and quoted-printable requests are kept.
    if (!need && enc == smtpEnc8bit)
        enc = smtpEnc7bit;
    else if (need && allow8Bit && enc == smtpEnc7bit)
        enc = smtpEnc8bit;
    else if (need && !allow8Bit && plain)
        enc = smtpEncQuotedPrintable;
    // A stateful or converter charset has no safe line structure of its own on the wire.
    if ((enc == smtpEnc7bit || enc == smtpEnc8bit) && (IsConverterCodePage(dstCodePage) || dstCodePage == 65000))
        enc = smtpEncQuotedPrintable;
    FTransferEncoding = enc;
}

std::string TSmtpMessageText::NextLineAsString()
{
    using enum TSmtpDefaultEncoding;
    std::string line;
    switch (FTransferEncoding) {
    case smtpEnc7bit:
    case smtpEnc8bit: {
        static constexpr ByteSet breakChars("\t ,-.");
        // Unwrapped text still gets 1022 as its line limit, instead of FMaxLineLength.
        line = FWrapText ? WrapNextPiece(FText, "\r\n", breakChars, FMaxLineLength, ByteSet{}, FCurrentIdx, false,
                                         FCodePage, FIsMultiByteCP)
                         : WrapNextPiece(FText, "\r\n", breakChars, 1022, ByteSet{}, FCurrentIdx, true, FCodePage,
                                         FIsMultiByteCP);
        line = TrimBlanks(line); // indentation and trailing blanks are not sent
        break;
    }
    case smtpEncQuotedPrintable:
        // Quoted-printable pieces take 75 as their width, and base64 pieces take 76.
        line = QpEncodePiece(FText, 75, ByteSet{}, false, FCodePage, true, FCurrentIdx, false);
        break;
    case smtpEncBase64: line = Base64EncodePiece(FText, 76, FCurrentIdx); break;
    }
    // The piece producers move FCurrentIdx past the text's end after its last piece. Resetting it
    // to 0 makes HasLines false.
    if (FCurrentIdx > FText.size())
        FCurrentIdx = 0;
    return line;
}

} // namespace postrix
