// Quoted-printable and base64 pieces of text, and the RFC 2047 encoded words of header
// values built from them.
#include "smtp/Encoders.h"

#include "platform/text/AsciiText.h"
#include "platform/text/CodePage.h"
#include "smtp/Base64.h"

#include <algorithm>
#include <stdexcept>

namespace postrix {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Writes a byte as '=' and two uppercase hex digits: 0xE9 becomes "=E9", 0x0A becomes "=0A".
void appendHex(std::string& out, unsigned char b)
{
    out.push_back('=');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
}

// Opens an encoded word with the charset lowercased, so "UTF-8" and 'Q' give "=?utf-8?Q?"; callers
// close the word with "?=".
std::string wordPrefix(std::string_view charSet, char encType)
{
    return "=?" + LowerCase(charSet) + "?" + encType + "?";
}

// Base64 of a run, as it stands in an encoded word.
std::size_t base64Length(std::size_t bytes) { return Base64Length(bytes); }

// The bytes that an encoded "Q" word of the wide encoder writes as =XX (or "_").
constexpr ByteSet kWideQEncoded = ByteSet{" =?_()<>[]\\,.:;@\""} | [] {
    ByteSet s;
    // Control bytes 0 to 31 and bytes 127 to 255 join the listed specials, so only printable ASCII
    // outside the list passes through unchanged.
    for (unsigned b = 0; b < 32; ++b)
        s.add(b);
    for (unsigned b = 127; b < 256; ++b)
        s.add(b);
    return s;
}();

// Predicts the length that appendWideQ writes: each byte counts one, and each set member other
// than space counts two more for "=XX", so "a b=" gives 1 + 1 + 1 + 3 = 6.
std::size_t wideQLength(std::string_view bytes)
{
    std::size_t n = bytes.size();
    for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (b != ' ' && kWideQEncoded.contains(b))
            n += 2;
    }
    return n;
}

void appendWideQ(std::string& out, std::string_view bytes)
{
    for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        // Space is in the set but is tested first, so it becomes the single "_" and not "=20".
        if (b == ' ')
            out.push_back('_');
        else if (kWideQEncoded.contains(b))
            appendHex(out, b);
        else
            out.push_back(ch);
    }
}

} // namespace

// Index is 1-based and moves past each byte written. A piece cut short ends with a soft-break "="
// and leaves Index on the first unwritten byte; a piece that reaches the end of S has no trailing
// "=".
std::string QpEncodePiece(std::string_view S, int MaxCol, const ByteSet& Specials, bool IsMultiByteCP,
                          std::uint32_t CodePage, bool DoFold, std::size_t& Index, bool SpaceToUnderscore)
{
    detail::requireOneBased(Index);
    // Without folding there is no limit: room for every byte as =XX and the soft break.
    long long maxCol = DoFold ? MaxCol : 3 * static_cast<long long>(S.size()) + 3;
    // Limits below 16 are raised to 16.
    maxCol = std::max(maxCol, 16LL);
    std::string out;
    out.reserve(static_cast<std::size_t>(std::min<long long>(maxCol, 3 * static_cast<long long>(S.size()) + 3)));
    std::size_t charLeft = 0; // bytes of the current multi-byte character still to go
    while (Index <= S.size()) {
        // i is the 1-based column that the next output byte would take.
        const long long i = static_cast<long long>(out.size()) + 1;
        if (IsMultiByteCP) {
            if (charLeft == 0) {
                const std::size_t n = CharByteLength(S, Index - 1, CodePage);
                // A multi-byte character is checked whole before its first byte, as if every byte
                // needed "=XX", so it never splits across pieces: with maxCol 20 and 10 bytes
                // written, a 3-byte character needs 9 + 11 = 20, which is not below 18, so the
                // piece ends.
                if (n > 1 && static_cast<long long>(n) * 3 + i >= maxCol - 2) {
                    out.push_back('=');
                    return out;
                }
                charLeft = n;
            }
            // charLeft counts down the character's remaining bytes, so the size check runs only
            // where a character starts.
            --charLeft;
        }
        const auto b = static_cast<unsigned char>(S[Index - 1]);
        if (b > 126 || b < 32 || b == '=' || Specials.contains(b)) {
            // A space written as "_" needs one column, so it only needs i below maxCol.
            if (b == ' ' && SpaceToUnderscore && i < maxCol) {
                out.push_back('_');
            } else if (i < maxCol - 2) {
                appendHex(out, b);
            } else {
                out.push_back('=');
                return out;
            }
        } else if (i < maxCol) {
            out.push_back(static_cast<char>(b));
        } else {
            out.push_back('=');
            return out;
        }
        ++Index;
    }
    return out;
}

// MaxChars is rounded up to whole 4-character groups: 10 gives 3 groups, so up to 9 bytes and 12
// characters. The last piece takes whatever bytes remain.
std::string Base64EncodePiece(std::string_view S, int MaxChars, std::size_t& Index)
{
    detail::requireOneBased(Index);
    if (Index > S.size() || MaxChars <= 0)
        return {};
    const std::size_t groups = (static_cast<std::size_t>(MaxChars) + 3) / 4;
    const std::size_t bytes = std::min(groups * 3, S.size() - (Index - 1));
    std::string out(Base64Length(bytes), '\0');
    Base64EncodeBlock(reinterpret_cast<const unsigned char*>(S.data()) + (Index - 1), bytes, out.data());
    // Index moves by whole 3-byte groups, so a final short group of 2 bytes moves it 3 places,
    // past the end.
    Index += (bytes + 2) / 3 * 3;
    return out;
}

std::string HdrEncodeInLine(std::string_view Input, const ByteSet& Specials, char EncType, bool IsMultiByteCP,
                            std::uint32_t CodePage, bool DoFold, int MaxCol, std::string_view CharSet)
{
    // With folding, limits below 25 are raised to 25.
    if (DoFold && MaxCol < 25)
        MaxCol = 25;
    if (CharSet.size() < 2)
        throw std::invalid_argument("Function 'HdrEncodeInLine', invalid CharSet: " + std::string(CharSet));
    if (EncType != 'B' && EncType != 'Q')
        throw std::invalid_argument(std::string("Function 'HdrEncodeInLine', invalid EncType: ") + EncType);
    const std::string prefix = wordPrefix(CharSet, EncType);
    const auto* bytes = reinterpret_cast<const unsigned char*>(Input.data());
    std::size_t p = 1;
    std::string result;

    if (EncType == 'Q') {
        // Space, '=', '?' and '_' are always encoded in a Q word; a space then appears as "_".
        const ByteSet specials = Specials | ByteSet{" =?_"};
        // Each chunk must leave room within MaxCol for the prefix and the closing "?=".
        const int limit = MaxCol - static_cast<int>(prefix.size()) - 2;
        bool first = true;
        while (p <= Input.size()) {
            std::string chunk = QpEncodePiece(Input, limit, specials, IsMultiByteCP, CodePage, DoFold, p, true);
            if (first && chunk.empty())
                return {};
            // The soft-break "=" is dropped because the word's own "?=" ends the chunk.
            if (!chunk.empty() && chunk.back() == '=')
                chunk.pop_back();
            // Each word after the first goes on a continuation line, after CRLF and a tab.
            if (!first)
                result += "\r\n\t";
            result += prefix + chunk + "?=";
            first = false;
        }
        return result;
    }

    // Without folding, the line limit is 1020.
    const std::size_t maxLine = static_cast<std::size_t>(std::max((DoFold ? MaxCol : 1022) - 2, 0));
    const std::size_t wordOverhead = prefix.size() + 2;
    // Single-byte text is encoded 3 bytes to 4 characters, and a new word opens when the next
    // group would pass maxLine: a 15-character prefix gives an overhead of 17, so with maxLine 74
    // each word holds 14 groups.
    if (!IsMultiByteCP) {
        result = prefix;
        std::size_t lineLen = wordOverhead;
        char group[4];
        for (; p <= Input.size(); p += 3) {
            if (lineLen + 4 > maxLine) {
                result += "?=\r\n\t" + prefix;
                lineLen = wordOverhead;
            }
            Base64EncodeBlock(bytes + (p - 1), std::min<std::size_t>(3, Input.size() - (p - 1)), group);
            result.append(group, 4);
            lineLen += 4;
        }
        return result + "?=";
    }

    // room is what each word leaves for base64 text once the prefix and "?=" are counted.
    const std::size_t room = maxLine > wordOverhead ? maxLine - wordOverhead : 0;
    while (p <= Input.size()) {
        // The longest run of whole characters whose base64 fits the word.
        std::size_t run = 0;
        while (p + run <= Input.size()) {
            // The run grows one whole character at a time and stops at the first character whose
            // padded base64 would pass room, so a word never splits a character.
            const std::size_t next = run + CharByteLength(Input, p - 1 + run, CodePage);
            const std::size_t encoded = base64Length(next);
            if (encoded > room)
                break;
            run = next;
            if (encoded == room)
                break;
        }
        // If even the first character's base64 is longer than room, the loop ends and the rest of
        // Input is not written.
        if (run == 0)
            break;
        result += prefix;
        result.resize(result.size() + Base64Length(run));
        Base64EncodeBlock(bytes + (p - 1), run, result.data() + result.size() - Base64Length(run));
        result += "?=";
        p += run;
        if (p <= Input.size())
            result += "\r\n\t";
    }
    return result;
}

std::string HdrEncodeInLineWide(std::uint32_t CodePage, std::string_view CharSet, char EncType, int MaxCol, bool DoFold,
                                std::u16string_view Text)
{
    if (EncType != 'B' && EncType != 'Q')
        throw std::invalid_argument(std::string("Function 'HdrEncodeInLineWide', invalid EncType: ") + EncType);
    const std::string prefix = wordPrefix(CharSet, EncType);
    // Under folding, room is MaxCol less four, less the prefix and "?="; without folding it starts
    // from 1018.
    const long long roomSigned = (DoFold ? MaxCol - 4LL : 1018LL) - static_cast<long long>(prefix.size()) - 2;
    const std::size_t room = roomSigned > 0 ? static_cast<std::size_t>(roomSigned) : 0;
    CodePageConverter converter(CodePage);
    // The measure matches the writer: padded base64 length for 'B', wideQLength for 'Q'.
    const auto encodedLength = [&](std::string_view bytes) {
        return EncType == 'B' ? base64Length(bytes.size()) : wideQLength(bytes);
    };
    const auto isHigh = [](char16_t c) { return c >= 0xD800 && c <= 0xDBFF; };
    const auto isLow = [](char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; };

    std::string result;
    std::size_t pos = 0;
    while (pos < Text.size()) {
        const std::u16string_view rest = Text.substr(pos);
        // Every unit gives at least one encoded character, so a remainder longer than the
        // room cannot fit and need not be converted whole.
        std::string bytes = rest.size() <= room ? converter.fromUtf16(rest) : std::string();
        std::size_t units = rest.size();
        if (rest.size() > room || encodedLength(bytes) > room) {
            // Bisection for the largest run that fits; the empty run always does.
            std::size_t lo = 0;
            std::size_t hi = std::min(rest.size(), room);
            while (lo < hi) {
                // mid rounds up, so lo always moves and the search ends; for example, lo 0 and hi
                // 5 test 3 first.
                const std::size_t mid = lo + (hi - lo + 1) / 2;
                if (encodedLength(converter.fromUtf16(rest.substr(0, mid))) <= room)
                    lo = mid;
                else
                    hi = mid - 1;
            }
            // A surrogate pair stays in one word.
            if (lo > 0 && lo < rest.size() && isHigh(rest[lo - 1]) && isLow(rest[lo]))
                --lo;
            // If no unit fits a word, the loop stops and the rest of Text is left out.
            if (lo == 0)
                break;
            units = lo;
            // The run is converted again because bytes was only filled when the whole remainder
            // looked short enough.
            bytes = converter.fromUtf16(rest.substr(0, units));
        }
        if (!result.empty())
            result += "\r\n\t";
        result += prefix;
        if (EncType == 'B')
            result += Base64Encode(bytes);
        else
            appendWideQ(result, bytes);
        result += "?=";
        pos += units;
    }
    return result;
}

std::string HdrEncodeInLineWide(std::uint32_t CodePage, std::string_view CharSet, char EncType, int MaxCol, bool DoFold,
                                std::string_view TextUtf8)
{
    // The UTF-8 text is converted to UTF-16 and split the same way, so surrogate pairs stay whole.
    return HdrEncodeInLineWide(CodePage, CharSet, EncType, MaxCol, DoFold, Utf8ToUtf16(TextUtf8));
}

} // namespace postrix
