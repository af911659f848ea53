// The three NTLM messages that an SMTP client exchanges (negotiate, challenge,
// authenticate), with the LM and NTLM version-1 responses that a client at compatibility
// level 0 sends. Messages are raw byte strings; the caller does the base64. A challenge
// from the server is outside input: decoding checks every field against the message's
// length and raises NtlmFormatError instead of reading past it.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace postrix::ntlm {

inline constexpr std::uint32_t kFlagUnicode = 0x00000001;
inline constexpr std::uint32_t kFlagOem = 0x00000002;
inline constexpr std::uint32_t kFlagRequestTarget = 0x00000004;
inline constexpr std::uint32_t kFlagNtlm = 0x00000200;
inline constexpr std::uint32_t kFlagAlwaysSign = 0x00008000;
inline constexpr std::uint32_t kFlagTargetInfo = 0x00800000;

// What the negotiate message asks for: Unicode or OEM strings, the target name, NTLM,
// always sign (0x00008207).
inline constexpr std::uint32_t kNegotiateFlags =
    kFlagUnicode | kFlagOem | kFlagRequestTarget | kFlagNtlm | kFlagAlwaysSign;

class NtlmFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ChallengeMessage {
    std::uint32_t flags = 0;
    std::string serverChallenge; // 8 bytes
    std::string targetName;      // as sent (UTF-16LE or OEM bytes, as the flags say)
    std::string targetInfo;      // empty unless the server sent one
};

// Converts UTF-8 text to bytes in the system's ANSI code page.
using AnsiEncoder = std::function<std::string(std::string_view utf8)>;

// Texts are UTF-8; domain and workstation may be empty.
struct Credentials {
    std::string user;
    std::string password;
    std::string domain;
    std::string workstation;
};

// Type 1: signature, type, kNegotiateFlags and empty domain and workstation fields.
std::string negotiateMessage();

// Type 2. Raises NtlmFormatError when the message is short, has the wrong signature or
// type, or names a field that lies outside it.
ChallengeMessage decodeChallengeMessage(std::string_view message);

// Type 3 with the LM and NTLMv1 responses. Strings are UTF-16LE when the challenge's
// flags allow Unicode, otherwise in the ANSI code page.
std::string authenticateMessage(const ChallengeMessage& challenge, const Credentials& credentials,
                                const AnsiEncoder& toAnsi);

// The building blocks, exposed for their known-answer tests.
std::string lmHash(std::string_view password, const AnsiEncoder& toAnsi);                 // LMOWFv1
std::string ntHash(std::string_view password);                                            // NTOWFv1
std::string challengeResponse(std::string_view hash16, std::string_view serverChallenge); // DESL

} // namespace postrix::ntlm
