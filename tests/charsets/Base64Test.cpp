// The shared base64: RFC 4648 vectors, agreement with OpenSSL's encoder and decoder on
// random data of every length up to a few blocks, line splitting, and what the decoder
// refuses.
#include "smtp/Base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

namespace postrix {
namespace {

// Each byte takes the low 8 bits of one generator draw. The callers seed the generator with fixed
// values, so every run sees the same data.
std::string randomBytes(std::mt19937& rng, std::size_t n)
{
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng() & 0xFF);
    return s;
}

std::string opensslEncode(std::string_view in)
{
    // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte. Its return count
    // excludes that NUL, so the resize below trims it off.
    std::string out(Base64Length(in.size()) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string opensslDecode(std::string_view in)
{
    // Four characters decode to at most three bytes, and the three spare bytes leave room when the
    // input length is not a multiple of 4.
    std::string out(in.size() / 4 * 3 + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    // EVP_DecodeBlock returns -1 for input it cannot decode, and this marker then fails any
    // comparison with real data.
    if (n < 0)
        return "<invalid>";
    // EVP_DecodeBlock keeps the zero bytes that stand for the padding.
    std::size_t pad = 0;
    // One or two trailing '=' characters are counted. For example, "Zg==" comes back from OpenSSL
    // as 3 bytes, pad is 2, and the result is "f".
    if (!in.empty() && in.back() == '=')
        ++pad;
    if (in.size() > 1 && in[in.size() - 2] == '=')
        ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

TEST(Base64, Rfc4648Vectors)
{
    struct Case {
        const char* plain;
        const char* encoded;
    };
    // The vectors cover each input length modulo 3, and every pair is checked in both directions.
    for (const auto& c : std::initializer_list<Case>{{"", ""},
                                                     {"f", "Zg=="},
                                                     {"fo", "Zm8="},
                                                     {"foo", "Zm9v"},
                                                     {"foob", "Zm9vYg=="},
                                                     {"fooba", "Zm9vYmE="},
                                                     {"foobar", "Zm9vYmFy"}}) {
        EXPECT_EQ(Base64Encode(c.plain), c.encoded);
        EXPECT_EQ(Base64Decode(c.encoded), c.plain);
    }
    // These bytes are chosen so that the output uses only the two non-alphanumeric alphabet
    // characters.
    EXPECT_EQ(Base64Encode(std::string("\xFB\xFF\xBF", 3)), "+/+/");
    EXPECT_EQ(Base64Encode(std::string("\0\0\0", 3)), "AAAA");
}

TEST(Base64, AgreesWithOpenSslForEveryLength)
{
    // A fixed seed makes the random data, and so any failing length, reproducible.
    std::mt19937 rng(4648);
    for (std::size_t n = 0; n <= 400; ++n) {
        const std::string data = randomBytes(rng, n);
        const std::string enc = Base64Encode(data);
        ASSERT_EQ(enc, opensslEncode(data)) << n;
        // Decoding our own output with OpenSSL also checks the padding count used in
        // opensslDecode.
        ASSERT_EQ(opensslDecode(enc), data) << n;
        ASSERT_EQ(Base64Decode(enc), data) << n;
    }
}

TEST(Base64, LinesAreSplitEveryLineLengthWithoutATrailingBreak)
{
    std::mt19937 rng(76);
    // 57 input bytes fill exactly one 76-character line, since 57 / 3 * 4 = 76. So 56, 57 and 58
    // straddle one full line, 114 and 115 straddle two, and 1482 = 26 * 57 straddles twenty-six.
    for (std::size_t n : {0u, 1u, 56u, 57u, 58u, 114u, 115u, 1481u, 1482u, 1483u}) {
        const std::string data = randomBytes(rng, n);
        // Base64LinesLength must give the exact output size, so the byte count returned by
        // Base64EncodeLines has to equal it.
        std::string out(Base64LinesLength(n, 76), '\0');
        ASSERT_EQ(Base64EncodeLines(reinterpret_cast<const unsigned char*>(data.data()), n, 76, out.data()),
                  out.size());
        std::string joined;
        std::size_t pos = 0;
        // The output is split at each CRLF. Every line that ends in a break must be exactly 76
        // characters; only the last line may be shorter.
        while (pos < out.size()) {
            const std::size_t eol = out.find("\r\n", pos);
            const std::string line = out.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
            EXPECT_LE(line.size(), 76u);
            if (eol != std::string::npos) {
                EXPECT_EQ(line.size(), 76u);
            }
            joined += line;
            pos = eol == std::string::npos ? out.size() : eol + 2;
        }
        // Even when the data fills whole lines, as with n = 57, the output ends without CRLF.
        EXPECT_FALSE(out.ends_with("\r\n"));
        EXPECT_EQ(joined, Base64Encode(data)) << n;
    }
}

TEST(Base64, DecoderSkipsLineBreaksAndRefusesGarbage)
{
    // The decoder skips CRLF and surrounding blanks, and it accepts a final group without its
    // padding.
    EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy"), "foobar");
    EXPECT_EQ(Base64Decode(" Zm9vYg "), "foob"); // padding may be missing
    EXPECT_EQ(Base64Decode("Zm9vYg"), "foob");
    // Each of these must be refused: a stray non-alphabet character, a group of one character
    // (only 6 bits), data after padding, too many '=', and padding alone.
    for (const char* bad : {"Zm9v!", "Z", "Zm9vY", "Zg=a", "Zg===", "Zm9=v", "====", "Zm8=="})
        EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
}

} // namespace
} // namespace postrix
