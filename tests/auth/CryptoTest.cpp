// Known-answer tests of the digests and ciphers behind CRAM and NTLM: RFC 2202 (HMAC),
// RFC 2195 (the CRAM-MD5 example), RFC 1320 (MD4) and the classic DES vectors.
#include "smtp/crypto/Des.h"
#include "smtp/crypto/Digest.h"
#include "smtp/crypto/Md4.h"

#include <gtest/gtest.h>

using namespace postrix::crypto;

namespace {

// Every two hex digits become one byte. A trailing odd digit is dropped because the loop needs
// both i and i + 1 inside the view.
std::string unhex(std::string_view hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// One key and data pair with its expected lowercase-hex HMAC-MD5 and HMAC-SHA1. A null expectation
// means that digest is not checked for this case, so keys sized for only one hash can share the
// table.
struct HmacCase {
    std::string key;
    std::string data;
    const char* md5;
    const char* sha1;
};

} // namespace

TEST(Crypto, HmacMatchesRfc2202)
{
    // 80 bytes is more than the 64-byte block of both MD5 and SHA-1, so both of the cases that use
    // it go through the key-hashing path.
    const std::string largeKey(80, '\xaa');
    const HmacCase cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d", nullptr},
        {std::string(20, '\x0b'), "Hi There", nullptr, "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738",
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6", nullptr},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), nullptr, "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        // Keys longer than the block are hashed first.
        {largeKey, "Test Using Larger Than Block-Size Key - Hash Key First", "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {largeKey, "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e", "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    // Only the digests a case supplies are compared, and the data text labels a failure so the
    // failing row can be found.
    for (const HmacCase& c : cases) {
        if (c.md5) {
            EXPECT_EQ(hexLower(hmacMd5(c.key, c.data)), c.md5) << c.data;
        }
        if (c.sha1) {
            EXPECT_EQ(hexLower(hmacSha1(c.key, c.data)), c.sha1) << c.data;
        }
    }
}

TEST(Crypto, CramMd5ExampleOfRfc2195)
{
    // The challenge is hashed exactly as written, angle brackets included. The expected digest is
    // the hex part of the CRAM response tested in AuthMechanismsTest.
    EXPECT_EQ(hexLower(hmacMd5("tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>")),
              "b913a602c7eda7a495b4e6e7334d3890");
}

TEST(Crypto, DigestsAndHex)
{
    EXPECT_EQ(hexLower(md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hexLower(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // The explicit length keeps the leading NUL. The 0xf0 and 0xff bytes check that hexLower reads
    // bytes as unsigned, without sign extension.
    EXPECT_EQ(hexLower(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
    // An empty key and empty data still give a full 16-byte digest, so nothing treats empty input
    // as absent.
    EXPECT_EQ(hexLower(hmacMd5("", "")), "74e6f7298a9c2d168935f58c001bad88");
}

TEST(Crypto, Md4MatchesRfc1320)
{
    // Each pair is an input text and its expected MD4 in lowercase hex. The inputs range from
    // empty to longer than one 64-byte block.
    const std::pair<std::string, const char*> cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const auto& [in, digest] : cases)
        EXPECT_EQ(hexLower(md4(in)), digest) << '"' << in << '"';
}

TEST(Crypto, DesKnownVectors)
{
    // The worked example of the standard's textbook walk-through, an all-zero result,
    // and the first entries of the NBS variable-plaintext and variable-key tables.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {"0e329232ea6d0d73", "8787878787878787", "0000000000000000"},
        {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
        {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
    };
    // Key and plaintext are given as 16 hex digits, and unhex turns each into the 8-byte block
    // desEncryptBlock expects.
    for (const auto& [key, plain, cipher] : cases)
        EXPECT_EQ(hexLower(desEncryptBlock(unhex(key), unhex(plain))), cipher) << key;

    // A 56-bit key spreads over eight bytes, seven bits each; parity bits do not matter.
    EXPECT_EQ(desEncryptBlock56(unhex("ffffffffffffff"), unhex("0000000000000000")),
              desEncryptBlock(unhex("fefefefefefefefe"), unhex("0000000000000000")));
    // A 5-byte key is shorter than the 8 bytes required, and it must be refused with
    // std::invalid_argument.
    EXPECT_THROW(desEncryptBlock("short", "12345678"), std::invalid_argument);
}
