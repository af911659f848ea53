// MD4 as RFC 1320 defines it: 64-byte blocks, three rounds of sixteen steps,
// little-endian words and length.
#include "smtp/crypto/Md4.h"

#include <array>
#include <bit>
#include <cstdint>

namespace postrix::crypto {

namespace {

using State = std::array<std::uint32_t, 4>;

std::uint32_t loadLe32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint32_t f(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); }
std::uint32_t g(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (x & z) | (y & z); }
std::uint32_t h(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }

void compress(State& s, const unsigned char* block)
{
    std::array<std::uint32_t, 16> x{};
    for (int i = 0; i < 16; ++i)
        x[i] = loadLe32(block + 4 * i);

    // Each round walks the words in its own order with its own constant and four shifts;
    // the registers rotate roles a, d, c, b from step to step.
    struct Round {
        std::uint32_t (*fn)(std::uint32_t, std::uint32_t, std::uint32_t);
        std::uint32_t constant;
        std::array<int, 16> order;
        std::array<int, 4> shifts;
    };
    static constexpr std::array<Round, 3> rounds{{
        {f, 0x00000000u, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {3, 7, 11, 19}},
        {g, 0x5A827999u, {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15}, {3, 5, 9, 13}},
        {h, 0x6ED9EBA1u, {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15}, {3, 9, 11, 15}},
    }};

    State r = s;
    for (const Round& round : rounds) {
        for (int step = 0; step < 16; ++step) {
            const int a = (16 - step) % 4; // a, d, c, b, a, ...
            const std::uint32_t sum =
                r[a] + round.fn(r[(a + 1) % 4], r[(a + 2) % 4], r[(a + 3) % 4]) + x[round.order[step]] + round.constant;
            r[a] = std::rotl(sum, round.shifts[step % 4]);
        }
    }
    for (int i = 0; i < 4; ++i)
        s[i] += r[i];
}

} // namespace

std::string md4(std::string_view data)
{
    State s{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t full = data.size() / 64 * 64;
    for (std::size_t off = 0; off < full; off += 64)
        compress(s, bytes + off);

    // The tail, a 0x80 byte, zeros up to 56 mod 64, then the bit length (64 bits, LE).
    std::array<unsigned char, 128> tail{};
    const std::size_t rest = data.size() - full;
    for (std::size_t i = 0; i < rest; ++i)
        tail[i] = bytes[full + i];
    tail[rest] = 0x80;
    const std::size_t tailLen = rest < 56 ? 64 : 128;
    const std::uint64_t bits = std::uint64_t(data.size()) * 8;
    for (int i = 0; i < 8; ++i)
        tail[tailLen - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
    for (std::size_t off = 0; off < tailLen; off += 64)
        compress(s, tail.data() + off);

    std::string out(16, '\0');
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out[4 * i + j] = static_cast<char>(s[i] >> (8 * j));
    return out;
}

} // namespace postrix::crypto
