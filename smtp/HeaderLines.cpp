// Building header lines from values: charset conversion, encoded words, quoting of
// display names, folding.
//
// A line of a message may hold at most 998 characters. A header line that would be
// longer is folded whatever FoldLines says, so that no server cuts it (Postfix stores at
// most 2,047 characters of a line, the line pump at most 2,047 bytes): an address list
// after the commas between its items (and, inside an item too long for a line of its
// own, before its blanks), unstructured text before its blanks, so that unfolding gives
// the text back unchanged; text with a run of more than a line without a blank becomes
// encoded words, the only form that can be cut anywhere. Lines within the limit are
// written exactly as without this rule.
#include "smtp/HeaderLines.h"

#include "smtp/Charsets.h"
#include "smtp/Encoders.h"
#include "smtp/SmtpClient.h"
#include "smtp/TextLines.h"

#include <algorithm>
#include <stdexcept>

namespace postrix {
namespace {

constexpr std::size_t kMaxLineLength = 998;
// The column the folds of an overlong line keep to where the text allows, the same as
// the optional folding's.
constexpr std::size_t kFoldColumn = 76;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Positions in [from, to) of blanks that a fold may go before: those followed by text,
// so that no folded line is blank.
void addBlankBreaks(std::string_view line, std::size_t from, std::size_t to, std::vector<std::size_t>& breaks)
{
    for (std::size_t i = from; i + 1 < to; ++i)
        if (isBlank(line[i]) && !isBlank(line[i + 1]) && line[i + 1] != '\r')
            breaks.push_back(i);
}

// The line with CR LF put in at some of the ascending positions `breaks`, so that each
// line stays within kFoldColumn where the positions allow. Before a blank only CR LF goes
// in, and that blank begins the next line; elsewhere the next line begins with a TAB.
// A CR LF already in the line ends a line as well.
std::string foldAt(std::string_view line, const std::vector<std::size_t>& breaks)
{
    std::string out;
    std::size_t copied = 0;    // bytes of `line` already in `out`
    std::size_t lineStart = 0; // where the current line begins in `line`
    std::size_t indent = 0;    // 1 when the current line begins with an inserted TAB
    std::size_t candidate = 0; // last break position on the current line; 0 = none
    const auto width = [&](std::size_t end) { return indent + end - lineStart; };
    const auto breakAt = [&](std::size_t at) {
        out.append(line.substr(copied, at - copied));
        out += "\r\n";
        indent = isBlank(line[at]) ? 0 : 1;
        if (indent)
            out += '\t';
        copied = lineStart = at;
        candidate = 0;
    };
    std::size_t nextLineEnd = line.find("\r\n"); // each CR LF is looked for once: folding stays linear
    const auto passLineEnds = [&](std::size_t upTo) {
        for (; nextLineEnd != std::string_view::npos && nextLineEnd < upTo;
             nextLineEnd = line.find("\r\n", nextLineEnd + 2)) {
            lineStart = nextLineEnd + 2;
            indent = 0;
            candidate = 0;
        }
    };
    for (const std::size_t at : breaks) {
        passLineEnds(at);
        if (at <= lineStart)
            continue;
        if (width(at) > kFoldColumn && candidate != 0)
            breakAt(candidate);
        candidate = at;
    }
    passLineEnds(line.size());
    if (width(line.size()) > kFoldColumn && candidate != 0)
        breakAt(candidate);
    out.append(line.substr(copied));
    return out;
}

std::size_t longestLine(std::string_view text)
{
    std::size_t longest = 0;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find("\r\n", start);
        longest = std::max(longest, (end == std::string_view::npos ? text.size() : end) - start);
        if (end == std::string_view::npos)
            return longest;
        start = end + 2;
    }
}

} // namespace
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
        if (text[i] == '\0') {
            out += ' '; // a line ends at its first NUL on its way out: nothing after it would be sent
            continue;
        }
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
    return EncodeWords(text, bytes, maxCol, FoldLines);
}

std::string TSmtpHeaderLines::EncodeWords(const std::string& text, const std::string& bytes, int maxCol,
                                          bool fold) const
{
    if (IsConverterCodePage(CodePage) || CodePage == 65000)
        return HdrEncodeInLineWide(CodePage, Charset, EncType, maxCol, fold, text);
    return HdrEncodeInLine(bytes, kRfc822Specials, EncType, IsMultiByteCP, CodePage, fold, maxCol, Charset);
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
    const int maxCol = 76 - static_cast<int>(hdrName.size());
    const std::string line = hdrName + bytes;
    if (NeedsEncoding(bytes)) {
        std::string words = EncodeWords(value, bytes, maxCol);
        if (longestLine(hdrName + words) > kMaxLineLength)
            words = EncodeWords(value, bytes, maxCol, true);
        AddFoldedText(hdrName + words);
    } else if (FoldLines) {
        FoldHeaderLine(FLines, line);
    } else if (line.size() <= kMaxLineLength) {
        FLines.push_back(line);
    } else {
        std::vector<std::size_t> breaks;
        addBlankBreaks(line, hdrName.size(), line.size(), breaks);
        std::string folded = foldAt(line, breaks);
        if (longestLine(folded) > kMaxLineLength) {
            try {
                folded = hdrName + EncodeWords(value, bytes, maxCol, true);
            } catch (const std::invalid_argument&) {
                // No charset to name in encoded words: the line goes as long as it is.
            }
        }
        AddFoldedText(folded);
    }
}

void TSmtpHeaderLines::AddAddrHdr(const std::string& hdrName, const std::string& hdrBody)
{
    std::string joined;
    // Where each item begins in `joined`, and where its text ends (before the comma).
    std::vector<std::pair<std::size_t, std::size_t>> items;
    std::size_t index = 1;
    while (index <= hdrBody.size()) {
        // Items end at a comma or semicolon outside quotes (kept) or at a CR LF (dropped).
        std::string item = WrapNextPiece(hdrBody, "\r\n", ByteSet(",;"), 1, ByteSet("\"'"), index, false, 0, false);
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
        const std::size_t begin = joined.size();
        if (name.empty()) {
            joined += address;
        } else {
            const std::string nameBytes = ToCharsetBytes(name, CodePage);
            const std::string shownName = NeedsEncoding(nameBytes)
                                              ? EncodeWords(name, nameBytes, 76 - static_cast<int>(hdrName.size()))
                                              : QuoteString(nameBytes);
            joined += shownName + " <" + address + ">";
        }
        items.emplace_back(begin, joined.size());
        joined += ",";
    }
    while (!joined.empty() && joined.back() == ',')
        joined.pop_back();

    const std::string head = TrimBlanks(hdrName) + " ";
    const std::string line = head + TrimBlanks(joined);
    if (FoldLines && line.size() > 76) {
        FoldHeaderLine(FLines, line);
    } else if (line.size() <= kMaxLineLength) {
        FLines.push_back(line);
    } else {
        // Positions in `joined` as they are in the line: after the name, less the trimming.
        std::size_t lead = 0;
        while (lead < joined.size() && static_cast<unsigned char>(joined[lead]) <= ' ')
            ++lead;
        const auto inLine = [&](std::size_t at) {
            return std::min(head.size() + at - std::min(at, lead), line.size());
        };
        std::vector<std::size_t> breaks;
        for (const auto& [begin, end] : items) {
            if (begin != items.front().first)
                breaks.push_back(inLine(begin));
            if (end - begin >= kFoldColumn) // an item that no line holds whole folds inside too
                addBlankBreaks(line, inLine(begin), inLine(end), breaks);
        }
        std::sort(breaks.begin(), breaks.end());
        AddFoldedText(foldAt(line, breaks));
    }
}

} // namespace postrix
