// The messages of the SASL mechanisms that the client speaks, as pure functions: what goes
// on the wire for given credentials and a given server challenge. The request engine in
// Auth.cpp sequences them; keeping them apart lets tests and the fuzzer reach every
// challenge parser without a connection.
//
// Texts come in as UTF-8 and are converted to the system's ANSI code page before they are
// hashed or encoded; every result is one unbroken base64 line unless said otherwise. A
// challenge is outside input: one that cannot be used gives std::nullopt (or the error
// of NtlmResponse), never a read beyond it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace postrix::auth {

// Bytes of a text in the system's ANSI code page.
std::string ToAnsi(std::string_view utf8);

std::string LoginLine(std::string_view text);

// The PLAIN message (RFC 4616: authorization identity NUL authentication identity NUL
// password) with the user in both identities: the second field is the login the server
// checks the password against, so nothing but the user may stand there.
std::string PlainArgument(std::string_view user, std::string_view password);

// The response that ends an OAuth exchange after the server's error challenge (334): RFC
// 7628 asks for a single 0x01 (base64 "AQ==") for OAUTHBEARER; XOAUTH2 takes an empty line.
std::string OAuthErrorAcknowledgement(bool oauthBearer);

enum class CramHash { md5, sha1 };

// The answer to a CRAM challenge: base64(user + " " + lower-case hex HMAC(password, challenge)).
// challenge64 is the reply text after the code; nullopt when it is not base64.
std::optional<std::string> CramResponse(CramHash hash, std::string_view challenge64, std::string_view user,
                                        std::string_view password);

// The first AUTH NTLM argument: the negotiate message.
std::string NtlmNegotiateArgument();

// The answer to an NTLM challenge (challenge64: the reply text after the code), or the
// reason it cannot be given.
struct NtlmResult {
    std::optional<std::string> response;
    bool malformedChallenge = false; // true: the server's message was unusable
    std::string error;               // why there is no response
};
NtlmResult NtlmResponse(std::string_view challenge64, std::string_view user, std::string_view password);

std::string XOAuth2Argument(std::string_view user, std::string_view token);
// The RFC 7628 layout: gs2 header with the user, then host, port and the bearer token.
std::string OAuthBearerArgument(std::string_view user, std::string_view host, std::string_view port,
                                std::string_view token);

// The text of an OAuth error challenge (base64 JSON in the server's code page), as UTF-8;
// text that is not base64 is returned as it stands.
std::string OAuthErrorText(std::string_view challenge64);

} // namespace postrix::auth
