// SASL messages: PLAIN, LOGIN, CRAM-MD5, CRAM-SHA1, NTLM, XOAUTH2, OAUTHBEARER.
#include "smtp/AuthMechanisms.h"

#include "platform/text/CodePage.h"
#include "smtp/Base64.h"
#include "smtp/Ntlm.h"
#include "smtp/crypto/Digest.h"

namespace postrix::auth {

// Every message below converts through here, so its bytes follow the system code page at call time
// rather than a fixed encoding.
std::string ToAnsi(std::string_view utf8) { return Utf8ToCodePage(utf8, SystemCodePage()); }

std::string LoginLine(std::string_view text) { return Base64Encode(ToAnsi(text)); }

std::string PlainArgument(std::string_view user, std::string_view password)
{
    // Converted once and used for both identities: user "bob" and password "pw" give
    // "bob\0bob\0pw", 10 bytes, so 16 base64 characters.
    const std::string login = ToAnsi(user);
    std::string message = login;
    // A char literal appends one NUL byte; the string literal "\0" would append nothing.
    message += '\0';
    message += login;
    message += '\0';
    message += ToAnsi(password);
    return Base64Encode(message);
}

std::string OAuthErrorAcknowledgement(bool oauthBearer) { return oauthBearer ? Base64Encode("\x01") : std::string(); }

std::optional<std::string> CramResponse(CramHash hash, std::string_view challenge64, std::string_view user,
                                        std::string_view password)
{
    const std::optional<std::string> challenge = Base64Decode(challenge64);
    // The decoder skips blanks and line ends, so only foreign characters or misplaced padding
    // reach this return.
    if (!challenge)
        return std::nullopt;
    const std::string key = ToAnsi(password);
    // Keyed by the ANSI password over the decoded challenge bytes; the hex form has 32 characters
    // for MD5 and 40 for SHA-1.
    const std::string digest =
        hash == CramHash::md5 ? crypto::hmacMd5(key, *challenge) : crypto::hmacSha1(key, *challenge);
    return Base64Encode(ToAnsi(user) + " " + crypto::hexLower(digest));
}

std::string NtlmNegotiateArgument() { return Base64Encode(ntlm::negotiateMessage()); }

NtlmResult NtlmResponse(std::string_view challenge64, std::string_view user, std::string_view password)
{
    NtlmResult result;
    const std::optional<std::string> message = Base64Decode(challenge64);
    if (!message) {
        result.malformedChallenge = true;
        result.error = "NTLM challenge is not base64";
        return result;
    }
    ntlm::ChallengeMessage challenge;
    try {
        challenge = ntlm::decodeChallengeMessage(*message);
    } catch (const ntlm::NtlmFormatError& e) {
        // Only faults in the challenge set this flag, so a caller can tell a bad server message
        // from a failure while building the answer.
        result.malformedChallenge = true;
        result.error = e.what();
        return result;
    }
    try {
        // Domain and workstation stay empty: the server knows the account by its user name.
        const ntlm::Credentials credentials{std::string(user), std::string(password), {}, {}};
        result.response = Base64Encode(ntlm::authenticateMessage(challenge, credentials, ToAnsi));
    } catch (const ntlm::NtlmFormatError& e) {
        // The challenge was usable: malformedChallenge stays false and response stays empty.
        result.error = e.what();
    }
    return result;
}

std::string XOAuth2Argument(std::string_view user, std::string_view token)
{
    // Each field ends with 0x01 and the last with two; the token is converted along with the rest.
    std::string message = "user=";
    message += user;
    message += "\x01"
               "auth=Bearer ";
    message += token;
    message += "\x01\x01";
    return Base64Encode(ToAnsi(message));
}

std::string OAuthBearerArgument(std::string_view user, std::string_view host, std::string_view port,
                                std::string_view token)
{
    std::string message = "n,a=";
    message += user;
    message += ",\x01"
               "host=";
    message += host;
    message += "\x01"
               "port=";
    message += port;
    message += "\x01"
               "auth=Bearer ";
    message += token;
    message += "\x01\x01";
    return Base64Encode(ToAnsi(message));
}

std::string OAuthErrorText(std::string_view challenge64)
{
    const std::optional<std::string> decoded = Base64Decode(challenge64);
    // Text that cannot be decoded comes back unchanged, so the caller always has something to
    // show.
    return decoded ? CodePageToUtf8(*decoded, SystemCodePage()) : std::string(challenge64);
}

} // namespace postrix::auth
