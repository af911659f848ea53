// The line breaker and the two header folders built on it. One breaker serves byte
// strings (charset bytes, where a multi-byte character is one unit) and UTF-16 text
// (where a surrogate pair is one unit).
#include "smtp/Encoders.h"

#include "platform/text/CodePage.h"

namespace postrix {
namespace {

// Breaks S (1-based positions) as described in the header. `unitEnd(i)` gives the last
// position of the character that starts at i.
template <typename Char, typename UnitEnd>
std::basic_string<Char> wrapNextPiece(std::basic_string_view<Char> S, std::basic_string_view<Char> BreakStr,
                                      const ByteSet& BreakChars, int MaxCol, const ByteSet& QuoteChars,
                                      std::size_t& Index, bool ForceBreak, UnitEnd unitEnd)
{
    // Index is 1-based. On return it points to the first position of the next piece, or it is
    // kIndexExhausted once the rest of S has been returned whole.
    detail::requireOneBased(Index);
    const std::size_t len = S.size();
    const auto at = [&](std::size_t i) { return S[i - 1]; };
    const auto code = [](Char c) { return static_cast<unsigned>(static_cast<std::make_unsigned_t<Char>>(c)); };
    const std::size_t start = Index;
    const long long maxCol = MaxCol;
    long long col = 1;
    std::size_t cut = 0;
    Char quote = 0;
    bool inQuote = false;
    bool found = false;
    bool ended = false;

    while (Index <= len) {
        // Jumping to the character's last unit advances col by its extra units, so a multi-unit
        // character is examined once, at its final unit, and never split.
        const std::size_t last = unitEnd(Index);
        col += static_cast<long long>(last - Index);
        Index = last;
        const Char c = at(Index);
        if (!BreakStr.empty() && c == BreakStr.front()) {
            // BreakStr counts only when it matches in full and lies outside quotes; Index then
            // moves to its last unit and cut marks that unit.
            if (!inQuote && S.substr(Index - 1).starts_with(BreakStr)) {
                found = true;
                Index += BreakStr.size() - 1;
                cut = Index;
            }
        } else if (BreakChars.contains(code(c))) {
            // A break character ends the piece it is in, so it stays at the end of this piece.
            if (!inQuote)
                cut = Index;
        } else if (QuoteChars.contains(code(c))) {
            if (inQuote && c == quote) {
                inQuote = false;
                if (ForceBreak && col >= maxCol && cut == 0)
                    cut = Index;
            } else if (!inQuote) {
                inQuote = true;
                quote = c;
                // With ForceBreak, an opening quote makes the position before it a cut, so the
                // quoted text can start the next piece.
                if (ForceBreak && Index > start)
                    cut = Index - 1;
            }
        } else if (ForceBreak && !inQuote && col >= maxCol && cut == 0) {
            cut = Index;
        }
        ++Index;
        ++col;
        // Inside quotes the piece never ends, whatever the column.
        if (inQuote)
            continue;
        // The piece ends on a found BreakStr, or once past maxCol with a cut in this piece; cut
        // stays 0 until first set, which is below start.
        if (found || (col > maxCol && cut >= start)) {
            ended = true;
            break;
        }
    }

    if (!ended) {
        std::basic_string<Char> piece =
            start <= len ? std::basic_string<Char>(S.substr(start - 1)) : std::basic_string<Char>();
        Index = kIndexExhausted;
        return piece;
    }
    if (found) {
        // For example, with BreakStr "\r\n\t" at positions 10 to 12, cut is 12, the piece ends at
        // 9 and the next piece starts at 13.
        const std::size_t pieceEnd = cut - BreakStr.size(); // last position of the piece
        Index = cut + 1;
        return std::basic_string<Char>(S.substr(start - 1, pieceEnd + 1 - start));
    }
    std::basic_string<Char> piece(S.substr(start - 1, cut + 1 - start));
    // When the cut is the last unit examined, is not a quote, and CRLF follows it, those two units
    // are skipped so the next piece does not start with a line break.
    if (cut + 1 == Index && !QuoteChars.contains(code(at(Index - 1))) && Index + 1 <= len && at(Index) == Char('\r') &&
        at(Index + 1) == Char('\n'))
        Index += 2;
    else
        Index = cut + 1;
    return piece;
}

template <typename Char>
std::basic_string_view<Char> trimBlanksAndControls(std::basic_string_view<Char> s)
{
    // Every unit at or below space counts as blank, so control characters and spaces are removed
    // from both ends.
    const auto blank = [](Char c) { return static_cast<std::make_unsigned_t<Char>>(c) <= ' '; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

constexpr ByteSet kHeaderBreakChars{"\t ,;>]"};

template <typename Char>
void foldHeaderLine(std::vector<std::basic_string<Char>>& lines, std::basic_string_view<Char> line)
{
    // Existing CRLF-tab folds in the line serve as BreakStr, so they end pieces and are removed.
    static constexpr Char kFold[] = {'\r', '\n', '\t'};
    const std::basic_string_view<Char> fold(kFold, 3);
    std::size_t index = 1;
    bool first = true;
    while (index <= line.size()) {
        // Lines break at 76 columns after a tab, space, ',', ';', '>' or ']', with no quoting, no
        // forced break and one unit per character.
        const std::basic_string<Char> piece = wrapNextPiece<Char>(line, fold, kHeaderBreakChars, 76, ByteSet{}, index,
                                                                  false, [](std::size_t i) { return i; });
        const auto trimmed = trimBlanksAndControls<Char>(piece);
        if (first)
            lines.emplace_back(trimmed);
        else
            lines.push_back(Char('\t') + std::basic_string<Char>(trimmed));
        first = false;
    }
}

} // namespace

std::string WrapNextPiece(std::string_view S, std::string_view BreakStr, const ByteSet& BreakChars, int MaxCol,
                          const ByteSet& QuoteChars, std::size_t& Index, bool ForceBreak, std::uint32_t CodePage,
                          bool IsMultiByteCP)
{
    // UTF-7 is stepped byte by byte even when it is flagged multi-byte.
    const bool multiByte = IsMultiByteCP && CodePage != kCodePageUtf7;
    return wrapNextPiece<char>(S, BreakStr, BreakChars, MaxCol, QuoteChars, Index, ForceBreak, [&](std::size_t i) {
        return multiByte ? i + CharByteLength(S, i - 1, CodePage) - 1 : i;
    });
}

std::u16string WrapNextPiece(std::u16string_view S, std::u16string_view BreakStr, const ByteSet& BreakChars, int MaxCol,
                             const ByteSet& QuoteChars, std::size_t& Index, bool ForceBreak)
{
    return wrapNextPiece<char16_t>(S, BreakStr, BreakChars, MaxCol, QuoteChars, Index, ForceBreak, [&](std::size_t i) {
        // A high surrogate followed by a low one is a single unit ending at i + 1; a lone
        // surrogate is a unit by itself.
        const bool pair = S[i - 1] >= 0xD800 && S[i - 1] <= 0xDBFF && i < S.size() && S[i] >= 0xDC00 && S[i] <= 0xDFFF;
        return pair ? i + 1 : i;
    });
}

void FoldHeaderLine(std::vector<std::string>& lines, std::string_view line) { foldHeaderLine<char>(lines, line); }

void FoldHeaderLine(std::vector<std::u16string>& lines, std::u16string_view line)
{
    foldHeaderLine<char16_t>(lines, line);
}

std::string FoldLongParameter(std::string_view value, int MaxCol)
{
    // Space, digits and letters are break characters, so a long value can break after nearly any
    // position, not only at spaces.
    static constexpr ByteSet kBreakChars{" 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"};
    std::string result;
    std::size_t index = 1;
    bool first = true;
    while (index <= value.size()) {
        const std::string piece =
            WrapNextPiece(value, "\r\n\t", kBreakChars, MaxCol, ByteSet{}, index, false, 0, false);
        if (!first)
            result += "\r\n\t";
        // Pieces are trimmed and rejoined with CRLF and a tab.
        result += trimBlanksAndControls<char>(piece);
        first = false;
    }
    return result;
}

} // namespace postrix
