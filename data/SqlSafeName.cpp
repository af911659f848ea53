// Locale-aware upper-casing followed by the strict character filter of SqlSafeName.
#include "data/SqlSafeName.h"

#include <cwctype>
#include <optional>

namespace postrix {
namespace {

// One decoding step: the code point found at a position and how many bytes it took. An invalid
// byte takes exactly one, so decoding resumes at the next byte.
struct Decoded {
    std::optional<char32_t> codePoint; // empty for a byte that starts no valid sequence
    std::size_t length;
};

Decoded decodeUtf8(const std::string& s, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80)
        return {lead, 1};
    std::size_t extra = 0;
    char32_t cp = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        cp = lead & 0x07;
    } else
        return {std::nullopt, 1};
    // The sequence's last byte would lie past the end, as with a two-byte lead that is the text's
    // final byte.
    if (i + extra >= s.size())
        return {std::nullopt, 1};
    for (std::size_t k = 1; k <= extra; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return {std::nullopt, 1};
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms (such as a two-byte sequence encoding a value below 0x80), values
    // beyond the Unicode range, and surrogate halves.
    if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return {std::nullopt, 1};
    return {cp, extra + 1};
}

} // namespace

// "Plant 2" gives "PLANT_2". A four-byte character (above 0xFFFF) gives "__", matching its two
// UTF-16 units, and each invalid byte gives one "_".
std::string SqlSafeName(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decodeUtf8(text, i);
        i += d.length;
        if (!d.codePoint) {
            out += '_';
            continue;
        }
        const auto upper = static_cast<char32_t>(std::towupper(static_cast<std::wint_t>(*d.codePoint)));
        if ((upper >= U'0' && upper <= U'9') || (upper >= U'A' && upper <= U'Z'))
            out += static_cast<char>(upper);
        else
            out.append(upper >= 0x10000 ? 2 : 1, '_'); // a surrogate pair is two characters
    }
    return out;
}

} // namespace postrix
