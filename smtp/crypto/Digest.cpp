// MD5, SHA-1 and HMAC come from OpenSSL's default provider, which is always loaded.
#include "smtp/crypto/Digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace postrix::crypto {

namespace {

// EVP_Digest with a null engine uses the default implementation. The output array fits the largest
// digest, and len reports the real size, 16 bytes for MD5 and 20 for SHA-1. Any failure throws
// instead of returning a short string.
std::string digest(const EVP_MD* md, std::string_view data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1)
        throw std::runtime_error("message digest failed");
    return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // HMAC() does the long-key reduction itself; an empty key still needs a valid pointer.
    static const unsigned char noKey = 0;
    const void* keyPtr = key.empty() ? static_cast<const void*>(&noKey) : key.data();
    // HMAC returns a null pointer on failure, which becomes an exception here.
    if (!HMAC(md, keyPtr, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), out, &len))
        throw std::runtime_error("HMAC computation failed");
    return std::string(reinterpret_cast<const char*>(out), len);
}

} // namespace

// Both return raw digest bytes, not text; pass the result to hexLower for the printable form.
std::string md5(std::string_view data) { return digest(EVP_md5(), data); }
std::string sha1(std::string_view data) { return digest(EVP_sha1(), data); }

std::string hmacMd5(std::string_view key, std::string_view data) { return hmac(EVP_md5(), key, data); }
std::string hmacSha1(std::string_view key, std::string_view data) { return hmac(EVP_sha1(), key, data); }

// Writes the high nibble first, so byte 0x3A becomes "3a". The output is exactly twice the input
// length.
std::string hexLower(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

} // namespace postrix::crypto
