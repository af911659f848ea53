// The client key and certificate that the program's TLS context needs (relative to the
// current folder), and what to tell the operator when one is missing: the file, the
// folder it was looked for in, and the one openssl command that makes a matching pair.
#pragma once

#include <optional>
#include <string>

namespace postrix {

inline constexpr const char* kClientKeyFile = "PEM/01key.pem";
inline constexpr const char* kClientCertFile = "PEM/01cert.pem";

// The text for the banner and the log when the key or the certificate is missing;
// nullopt when both exist. The pass phrase is never part of the text.
std::optional<std::string> MissingClientPemHint();

// The command that makes a new key pair in PEM/ (it asks for the pass phrase).
std::string ClientPemCommand();

} // namespace postrix
