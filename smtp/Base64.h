// The one base64 (RFC 4648 alphabet, "=" padding) of the program: MIME bodies and
// attachments and the AUTH exchanges all encode and decode through it.
//
// Promises: encoding is table-driven and works on whole blocks (no per-bit loops), so it
// keeps up with OpenSSL's block encoder; decoding rejects anything that is not base64.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace postrix {

// Characters that Base64EncodeBlock writes for `n` input bytes.
constexpr std::size_t Base64Length(std::size_t n) { return (n + 2) / 3 * 4; }

// Encodes `n` bytes into `out` (room for Base64Length(n) characters, no terminator);
// returns the number of characters written.
std::size_t Base64EncodeBlock(const unsigned char* in, std::size_t n, char* out);
// Encodes `n` bytes as lines of `lineChars` characters (a multiple of 4) separated by
// CR LF, with no CR LF after the last line; returns the characters written.
std::size_t Base64EncodeLines(const unsigned char* in, std::size_t n, std::size_t lineChars, char* out);
// Characters that Base64EncodeLines writes.
constexpr std::size_t Base64LinesLength(std::size_t n, std::size_t lineChars)
{
    const std::size_t chars = Base64Length(n);
    return chars == 0 ? 0 : chars + 2 * ((chars - 1) / lineChars);
}

// One line of base64, no line breaks (AUTH arguments, encoded words).
std::string Base64Encode(std::string_view bytes);
// Decodes base64; blanks, TAB, CR and LF are skipped, the final padding may be missing.
// Any other character outside the alphabet, or padding before the end, gives nullopt.
std::optional<std::string> Base64Decode(std::string_view text);

} // namespace postrix
