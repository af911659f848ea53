// MD4 (RFC 1320), needed only for the NT password hash of NTLM. A small implementation
// of our own: OpenSSL 3 keeps MD4 in its legacy provider, which a system may not ship
// or allow, and NTLM must not depend on that.
#pragma once

#include <string>
#include <string_view>

namespace postrix::crypto {

// The 16-byte digest of data.
std::string md4(std::string_view data);

} // namespace postrix::crypto
