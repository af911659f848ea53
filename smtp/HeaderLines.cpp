// Building header lines from values: charset conversion, encoded words, quoting of
// display names, folding.
#include "smtp/HeaderLines.h"

#include "smtp/Charsets.h"
#include "smtp/Encoders.h"
#include "smtp/SmtpClient.h"
#include "smtp/TextLines.h"

namespace postrix {
void TSmtpHeaderLines::SetDefaultEncoding(TSmtpDefaultEncoding value)
{
    FDefaultEncoding = value;
    EncType = value == TSmtpDefaultEncoding::smtpEncBase64 ? 'B' : 'Q';
}

std::string TSmtpHeaderLines::UnfoldValue(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n') {
            out += text[i];
            continue;
        }
        while (i + 1 < text.size() && (text[i + 1] == '\r' || text[i + 1] == '\n'))
            ++i;
        out += ' ';
    }
    return out;
}

std::string TSmtpHeaderLines::QuoteString(const std::string& bytes)
{
    std::string out = "\"";
    for (char c : bytes) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

bool TSmtpHeaderLines::NeedsEncoding(const std::string& bytes) const
{
    return !Allow8Bit && (HasNonTextBytes(bytes) || CodePage == 65000);
}

std::string TSmtpHeaderLines::EncodeWords(const std::string& text, const std::string& bytes, int maxCol) const
{
    if (IsConverterCodePage(CodePage) || CodePage == 65000)
        return HdrEncodeInLineWide(CodePage, Charset, EncType, maxCol, FoldLines, text);
    return HdrEncodeInLine(bytes, kRfc822Specials, EncType, IsMultiByteCP, CodePage, FoldLines, maxCol, Charset);
}

void TSmtpHeaderLines::AddFoldedText(const std::string& text)
{
    std::string piece;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            FLines.push_back(std::move(piece));
            piece.clear();
            ++i; // the LF that follows the CR
        } else {
            piece += text[i];
        }
    }
    if (!piece.empty())
        FLines.push_back(std::move(piece));
}

void TSmtpHeaderLines::AddHdr(const std::string& hdrName, const std::string& hdrBody)
{
    const std::string value = UnfoldValue(hdrBody);
    const std::string bytes = ToCharsetBytes(value, CodePage);
    if (NeedsEncoding(bytes)) {
        AddFoldedText(hdrName + EncodeWords(value, bytes, 76 - static_cast<int>(hdrName.size())));
    } else if (FoldLines) {
        FoldHeaderLine(FLines, hdrName + bytes);
    } else {
        FLines.push_back(hdrName + bytes);
    }
}

void TSmtpHeaderLines::AddAddrHdr(const std::string& hdrName, const std::string& hdrBody)
{
    std::string joined;
    std::size_t index = 1;
    while (index <= hdrBody.size()) {
        // Items end at a comma or semicolon outside quotes (kept) or at a CR LF (dropped).
        std::string item = WrapNextPiece(hdrBody, "\r\n", ByteSet(",;"), 1, ByteSet("\"'"), index,
                                         false, 0, false);
        std::size_t b = 0;
        while (b < item.size() && (item[b] == ' ' || item[b] == '\t'))
            ++b;
        std::size_t e = item.size();
        while (e > b && (item[e - 1] == ',' || item[e - 1] == ';'))
            --e;
        item = UnfoldValue(item.substr(b, e - b));
        if (item.empty())
            continue;

        auto [name, address] = SplitAddress(item);
        if (name.empty()) {
            joined += address + ",";
            continue;
        }
        const std::string nameBytes = ToCharsetBytes(name, CodePage);
        const std::string shownName = NeedsEncoding(nameBytes)
                                          ? EncodeWords(name, nameBytes, 76 - static_cast<int>(hdrName.size()))
                                          : QuoteString(nameBytes);
        joined += shownName + " <" + address + ">,";
    }
    while (!joined.empty() && joined.back() == ',')
        joined.pop_back();

    const std::string line = TrimBlanks(hdrName) + " " + TrimBlanks(joined);
    if (FoldLines && line.size() > 76)
        FoldHeaderLine(FLines, line);
    else
        FLines.push_back(line);
}

} // namespace postrix
