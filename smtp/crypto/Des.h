// Single DES encryption of one 8-byte block (FIPS 46-3), as NTLM uses it for the LM hash
// and the version-1 challenge responses. Our own small implementation: OpenSSL 3 keeps
// single DES in its legacy provider, which NTLM must not depend on. Decryption and the
// other modes are not needed and not provided.
#pragma once

#include <string>
#include <string_view>

namespace postrix::crypto {

// Encrypts the 8-byte block with the 8-byte key (parity bits ignored). Wrong sizes raise
// std::invalid_argument.
std::string desEncryptBlock(std::string_view key8, std::string_view block8);

// NTLM's form: the key is 7 bytes (56 bits) spread over the 8 key bytes.
std::string desEncryptBlock56(std::string_view key7, std::string_view block8);

} // namespace postrix::crypto
