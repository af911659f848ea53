// The MIME encoders and line breakers the composers apply to text already converted to
// the message charset: the line breaker, quoted-printable and base64 for text, RFC 2047
// encoded words, the header folders, and the attachment encoders that read a stream.
//
// Promises:
// - Every encoder returns one piece per call. Positions (`Index`) are 1-based byte (or
//   UTF-16 unit) positions kept by the caller and advanced past the piece returned;
//   between calls the encoders hold no state of their own.
// - No input is rejected: every byte value has a representation. Only misuse raises: a
//   bad charset name or encoding letter given to the header encoders
//   (std::invalid_argument), a position of 0 (std::out_of_range).
// - Output limits: QpEncodePiece pieces are at most MaxCol characters (MaxCol raised to
//   16), QpEncodeStreamLine lines at most 76, Base64EncodeStreamPiece pieces at most 26
//   lines of 76 characters (2026 bytes), ReadTextLineFromStream lines at most 1022 bytes.
//
// Streams: the attachment encoders read a std::istream. Any readable stream works: a
// std::ifstream (give it a 4096-byte buffer with rdbuf()->pubsetbuf for the buffered
// read-only file stream), a std::istringstream, or an istream over a streambuf of the
// caller's own. The encoders read through stream.rdbuf() and leave the stream's state
// flags alone; an exception thrown by the buffer (a read error) reaches the caller. "More
// data" means the buffer has another byte, which for a file is "position below size"
// (QpEncodeStreamLine: the last read delivered a byte).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace postrix {

// A set of byte values (0..255). UTF-16 code units of 256 and above are never members.
class ByteSet {
public:
    constexpr ByteSet() = default;
    constexpr ByteSet(std::string_view members)
    {
        for (char c : members)
            add(static_cast<unsigned char>(c));
    }
    constexpr ByteSet& add(unsigned value)
    {
        bits_[(value >> 6) & 3] |= std::uint64_t{1} << (value & 63);
        return *this;
    }
    constexpr bool contains(unsigned value) const
    {
        return value < 256 && (bits_[value >> 6] >> (value & 63) & 1) != 0;
    }
    friend constexpr ByteSet operator|(ByteSet a, const ByteSet& b)
    {
        for (std::size_t i = 0; i < a.bits_.size(); ++i)
            a.bits_[i] |= b.bits_[i];
        return a;
    }

private:
    std::array<std::uint64_t, 4> bits_{};
};

// The RFC 822 specials that the composers keep out of encoded words.
inline constexpr ByteSet kRfc822Specials{"\"(),.:;<>@[\\]"};

// The position a breaker leaves once the text is exhausted.
inline constexpr std::size_t kIndexExhausted = 2147483647;

namespace detail {
// Positions are 1-based: 0 is a caller's mistake, not a place in the text.
inline void requireOneBased(std::size_t index)
{
    if (index == 0)
        throw std::out_of_range("Encoder position must be 1-based");
}
} // namespace detail

// ---- Line breaker ------------------------------------------------------------------

// Returns the next piece of S from Index and advances Index. A piece ends at every
// BreakStr (not included; Index moves past it), or after the last break character found
// once MaxCol characters have been examined (the break character ends the piece; a CR LF
// right after it is skipped). A quote opened by one of QuoteChars runs on to its closing
// quote without a break. With ForceBreak a run without break characters is cut after
// MaxCol characters or just before an opening quote. With IsMultiByteCP (and a code page
// other than UTF-7) multi-byte characters are never split.
std::string WrapNextPiece(std::string_view S, std::string_view BreakStr, const ByteSet& BreakChars, int MaxCol,
                          const ByteSet& QuoteChars, std::size_t& Index, bool ForceBreak, std::uint32_t CodePage,
                          bool IsMultiByteCP);
// The same over UTF-16 code units; a surrogate pair is never split.
std::u16string WrapNextPiece(std::u16string_view S, std::u16string_view BreakStr, const ByteSet& BreakChars, int MaxCol,
                             const ByteSet& QuoteChars, std::size_t& Index, bool ForceBreak);

// ---- Text encoders -----------------------------------------------------------------

// The next quoted-printable piece of S, at most MaxCol characters including a final "="
// soft break (present exactly when S continues). Without DoFold there is no line limit.
// Bytes below 32, above 126, "=" and Specials are encoded; with SpaceToUnderscore a blank
// that must be encoded is written "_". Multi-byte characters are never split.
std::string QpEncodePiece(std::string_view S, int MaxCol, const ByteSet& Specials, bool IsMultiByteCP,
                          std::uint32_t CodePage, bool DoFold, std::size_t& Index, bool SpaceToUnderscore);
// The next base64 line of S of at most MaxChars characters (76 gives 57 bytes a line).
std::string Base64EncodePiece(std::string_view S, int MaxChars, std::size_t& Index);

// ---- Header encoders and folders ---------------------------------------------------

// Input (charset bytes) as RFC 2047 encoded words "=?charset?B|Q?...?=", several joined
// by "\r\n\t" when DoFold limits them to MaxCol (at least 25). Raises
// std::invalid_argument("Function 'HdrEncodeInLine', invalid CharSet: ...") for a
// charset name shorter than 2 and ("... invalid EncType: ...") for a letter other than
// 'B' and 'Q'.
std::string HdrEncodeInLine(std::string_view Input, const ByteSet& Specials, char EncType, bool IsMultiByteCP,
                            std::uint32_t CodePage, bool DoFold, int MaxCol, std::string_view CharSet);
// The same for converter code pages and UTF-7, built from the text: each word holds the
// longest run of characters whose converted and encoded bytes fit, and every word is
// converted on its own (stateful encodings return to their initial state in each word).
std::string HdrEncodeInLineWide(std::uint32_t CodePage, std::string_view CharSet, char EncType, int MaxCol, bool DoFold,
                                std::u16string_view Text);
std::string HdrEncodeInLineWide(std::uint32_t CodePage, std::string_view CharSet, char EncType, int MaxCol, bool DoFold,
                                std::string_view TextUtf8);

// Appends a header line to `lines`, folded at 76 columns after TAB, blank, ",", ";", ">"
// or "]" and at every embedded "\r\n\t"; continuation lines start with TAB, pieces are
// trimmed, and an empty line adds nothing.
void FoldHeaderLine(std::vector<std::string>& lines, std::string_view line);
void FoldHeaderLine(std::vector<std::u16string>& lines, std::u16string_view line);

// A long parameter value (an attachment name) cut into pieces of about MaxCol characters
// after blanks, digits or letters, joined by "\r\n\t".
std::string FoldLongParameter(std::string_view value, int MaxCol);

// ---- Attachment encoders -----------------------------------------------------------

// The next line of an attachment sent as it is: CR dropped, LF ends the line (and is
// not part of it), lines longer than 1022 bytes split.
std::string ReadTextLineFromStream(std::istream& stream, bool& More);
// The next quoted-printable line (at most 76 characters, always ending in "=").
std::string QpEncodeStreamLine(std::istream& stream, bool& More);
// The next base64 piece: up to 26 lines of 76 characters joined by CR LF (1482 input
// bytes), never ending with CR LF.
std::string Base64EncodeStreamPiece(std::istream& stream, bool& More);
// Length of the base64 form of n bytes in 76-character lines, CR LF counted after every
// line; 0 for n <= 0.
std::int64_t Base64EncodedSize(std::int64_t n);

} // namespace postrix
