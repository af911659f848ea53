// Base64 of RFC 4648. The encoder looks up 12 input bits at a time in a table of
// character pairs, so three input bytes cost two loads and two stores.
#include "smtp/Base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace postrix {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// kPairs[v] holds the two characters of the 12-bit value v in memory order, so that
// four pairs assemble into the eight output characters of six input bytes.
struct PairTable {
    std::array<std::uint16_t, 4096> pairs{};
    constexpr PairTable()
    {
        for (unsigned v = 0; v < 4096; ++v) {
            const auto first = static_cast<std::uint16_t>(static_cast<unsigned char>(kAlphabet[v >> 6]));
            const auto second = static_cast<std::uint16_t>(static_cast<unsigned char>(kAlphabet[v & 63]));
            pairs[v] = std::endian::native == std::endian::little ? static_cast<std::uint16_t>(first | second << 8)
                                                                  : static_cast<std::uint16_t>(first << 8 | second);
        }
    }
};
constexpr PairTable kPairs;

inline void encodeGroup(const unsigned char* in, char* out)
{
    const std::uint32_t v = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
    std::memcpy(out, &kPairs.pairs[v >> 12], 2);
    std::memcpy(out + 2, &kPairs.pairs[v & 0xFFF], 2);
}

inline std::uint64_t loadBigEndian64(const unsigned char* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
}

// Encodes whole groups only: n must be a multiple of 3.
inline char* encodeGroups(const unsigned char* in, std::size_t n, char* out)
{
    const unsigned char* end = in + n;
    // Six bytes per step from one 8-byte load (two bytes of it belong to the next step),
    // eight characters stored at once.
    while (end - in >= 8) {
        const std::uint64_t v = loadBigEndian64(in);
        const std::uint64_t p0 = kPairs.pairs[v >> 52 & 0xFFF];
        const std::uint64_t p1 = kPairs.pairs[v >> 40 & 0xFFF];
        const std::uint64_t p2 = kPairs.pairs[v >> 28 & 0xFFF];
        const std::uint64_t p3 = kPairs.pairs[v >> 16 & 0xFFF];
        const std::uint64_t word = std::endian::native == std::endian::little ? p0 | p1 << 16 | p2 << 32 | p3 << 48
                                                                              : p0 << 48 | p1 << 32 | p2 << 16 | p3;
        std::memcpy(out, &word, 8);
        in += 6;
        out += 8;
    }
    for (; in != end; in += 3, out += 4)
        encodeGroup(in, out);
    return out;
}

inline char* encodeTail(const unsigned char* in, std::size_t rest, char* out)
{
    if (rest == 0)
        return out;
    const unsigned char b1 = rest > 1 ? in[1] : 0;
    out[0] = kAlphabet[in[0] >> 2];
    out[1] = kAlphabet[(in[0] & 3) << 4 | b1 >> 4];
    out[2] = rest > 1 ? kAlphabet[(b1 & 15) << 2] : '=';
    out[3] = '=';
    return out + 4;
}

struct DecodeTable {
    std::array<std::int8_t, 256> value{};
    constexpr DecodeTable()
    {
        for (auto& v : value)
            v = -1;
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    }
};
constexpr DecodeTable kDecode;

} // namespace

std::size_t Base64EncodeBlock(const unsigned char* in, std::size_t n, char* out)
{
    const std::size_t whole = n - n % 3;
    char* end = encodeGroups(in, whole, out);
    end = encodeTail(in + whole, n - whole, end);
    return static_cast<std::size_t>(end - out);
}

std::size_t Base64EncodeLines(const unsigned char* in, std::size_t n, std::size_t lineChars, char* out)
{
    const std::size_t lineBytes = lineChars / 4 * 3;
    char* p = out;
    while (n > lineBytes) {
        p = encodeGroups(in, lineBytes, p);
        *p++ = '\r';
        *p++ = '\n';
        in += lineBytes;
        n -= lineBytes;
    }
    p += Base64EncodeBlock(in, n, p);
    return static_cast<std::size_t>(p - out);
}

std::string Base64Encode(std::string_view bytes)
{
    std::string out(Base64Length(bytes.size()), '\0');
    Base64EncodeBlock(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
    return out;
}

std::optional<std::string> Base64Decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t pad = 0;
    std::size_t symbols = 0;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        if (c == '=') {
            ++pad;
            continue;
        }
        const int v = kDecode.value[c];
        if (v < 0 || pad != 0)
            return std::nullopt;
        ++symbols;
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>(acc >> bits & 0xFF));
        }
    }
    // A lone sixth of a byte, or padding that does not complete the last group, is not base64.
    if (symbols % 4 == 1)
        return std::nullopt;
    if (pad != 0 && (symbols + pad) % 4 != 0)
        return std::nullopt;
    if (pad > 2)
        return std::nullopt;
    return out;
}

} // namespace postrix
