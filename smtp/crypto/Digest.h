// Message digests and keyed hashes used by SASL authentication: MD5, SHA-1 and their
// HMAC forms (RFC 2104), plus the lower-case hex form in which CRAM responses carry a
// digest. Inputs and outputs are raw byte strings; nothing here touches text encodings.
#pragma once

#include <string>
#include <string_view>

namespace postrix::crypto {

std::string md5(std::string_view data);
std::string sha1(std::string_view data);

// A key longer than the 64-byte block is first replaced by its digest, as RFC 2104 says.
std::string hmacMd5(std::string_view key, std::string_view data);
std::string hmacSha1(std::string_view key, std::string_view data);

// Two lower-case hex characters per byte.
std::string hexLower(std::string_view bytes);

} // namespace postrix::crypto
