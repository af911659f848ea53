// NTLM message layout: an 8-byte signature "NTLMSSP\0", a 32-bit message type, then fixed
// fields in which each variable field is a security buffer (16-bit length, 16-bit
// allocated length, 32-bit offset from the start of the message), all little-endian.
#include "smtp/Ntlm.h"

#include "platform/text/CodePage.h"
#include "smtp/crypto/Des.h"
#include "smtp/crypto/Md4.h"

#include <QString>

#include <algorithm>

namespace postrix::ntlm {

namespace {

constexpr std::string_view kSignature{"NTLMSSP\0", 8};
constexpr std::size_t kChallengeHeaderSize = 32; // through the server challenge
constexpr std::size_t kTargetInfoFieldEnd = 48;  // the target-info buffer ends here
constexpr std::size_t kAuthenticateHeaderSize = 64;

void putLe16(std::string& out, std::size_t pos, std::uint16_t v)
{
    out[pos] = static_cast<char>(v & 0xFF);
    out[pos + 1] = static_cast<char>(v >> 8);
}

void putLe32(std::string& out, std::size_t pos, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[pos + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t getLe(std::string_view in, std::size_t pos, int bytes)
{
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(in[pos + i]);
    return v;
}

std::string header(std::uint32_t type, std::size_t size)
{
    std::string out(size, '\0');
    std::copy(kSignature.begin(), kSignature.end(), out.begin());
    putLe32(out, 8, type);
    return out;
}

// Reads the security buffer at fieldPos; the caller has checked that the field itself fits.
std::string readBuffer(std::string_view message, std::size_t fieldPos, const char* what)
{
    const std::uint64_t len = getLe(message, fieldPos, 2);
    const std::uint64_t offset = getLe(message, fieldPos + 4, 4);
    if (len == 0)
        return {};
    if (offset > message.size() || len > message.size() - offset)
        throw NtlmFormatError(std::string("NTLM challenge: ") + what + " lies outside the message");
    return std::string(message.substr(offset, len));
}

// Appends data to the payload and points the security buffer at fieldPos to it.
void appendBuffer(std::string& message, std::size_t fieldPos, std::string_view data)
{
    if (data.size() > 0xFFFF || message.size() > 0xFFFFFFFFu)
        throw NtlmFormatError("NTLM field longer than a message can carry");
    putLe16(message, fieldPos, static_cast<std::uint16_t>(data.size()));
    putLe16(message, fieldPos + 2, static_cast<std::uint16_t>(data.size()));
    putLe32(message, fieldPos + 4, static_cast<std::uint32_t>(message.size()));
    message.append(data);
}

std::string utf16le(std::string_view utf8)
{
    const std::u16string wide = Utf8ToUtf16(utf8);
    std::string out;
    out.reserve(wide.size() * 2);
    for (char16_t c : wide) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

} // namespace

std::string negotiateMessage()
{
    std::string msg = header(1, 32);
    putLe32(msg, 12, kNegotiateFlags);
    // Empty domain and workstation buffers, pointing at the end of the message.
    putLe32(msg, 20, 32);
    putLe32(msg, 28, 32);
    return msg;
}

ChallengeMessage decodeChallengeMessage(std::string_view message)
{
    if (message.size() < kChallengeHeaderSize)
        throw NtlmFormatError("NTLM challenge shorter than its header (" + std::to_string(message.size()) + " bytes)");
    if (message.substr(0, kSignature.size()) != kSignature)
        throw NtlmFormatError("NTLM challenge without the NTLMSSP signature");
    const std::uint32_t type = getLe(message, 8, 4);
    if (type != 2)
        throw NtlmFormatError("NTLM message of type " + std::to_string(type) +
                              " where a challenge (type 2) was expected");

    ChallengeMessage result;
    result.flags = getLe(message, 20, 4);
    result.serverChallenge = std::string(message.substr(24, 8));
    result.targetName = readBuffer(message, 12, "target name");
    // Old servers end the message after the challenge or the context; the target-info
    // field exists only when the flag says so and the header is long enough to hold it.
    if ((result.flags & kFlagTargetInfo) && message.size() >= kTargetInfoFieldEnd)
        result.targetInfo = readBuffer(message, 40, "target information");
    return result;
}

std::string lmHash(std::string_view password, const AnsiEncoder& toAnsi)
{
    const QString upper = QString::fromUtf8(password.data(), static_cast<qsizetype>(password.size())).toUpper();
    const QByteArray upperUtf8 = upper.toUtf8();
    std::string key = toAnsi(std::string_view(upperUtf8.constData(), static_cast<std::size_t>(upperUtf8.size())));
    key.resize(14, '\0'); // longer passwords are cut, shorter ones padded with zeros
    static constexpr std::string_view magic{"KGS!@#$%"};
    return crypto::desEncryptBlock56(std::string_view(key).substr(0, 7), magic) +
           crypto::desEncryptBlock56(std::string_view(key).substr(7, 7), magic);
}

std::string ntHash(std::string_view password) { return crypto::md4(utf16le(password)); }

std::string challengeResponse(std::string_view hash16, std::string_view serverChallenge)
{
    std::string key(hash16);
    key.resize(21, '\0');
    const std::string_view k(key);
    return crypto::desEncryptBlock56(k.substr(0, 7), serverChallenge) +
           crypto::desEncryptBlock56(k.substr(7, 7), serverChallenge) +
           crypto::desEncryptBlock56(k.substr(14, 7), serverChallenge);
}

std::string authenticateMessage(const ChallengeMessage& challenge, const Credentials& credentials,
                                const AnsiEncoder& toAnsi)
{
    const bool unicode = (challenge.flags & kFlagUnicode) != 0;
    auto text = [&](const std::string& s) { return unicode ? utf16le(s) : toAnsi(s); };

    std::string msg = header(3, kAuthenticateHeaderSize);
    appendBuffer(msg, 12, challengeResponse(lmHash(credentials.password, toAnsi), challenge.serverChallenge));
    appendBuffer(msg, 20, challengeResponse(ntHash(credentials.password), challenge.serverChallenge));
    appendBuffer(msg, 28, text(credentials.domain));
    appendBuffer(msg, 36, text(credentials.user));
    appendBuffer(msg, 44, text(credentials.workstation));
    appendBuffer(msg, 52, {}); // no session key
    putLe32(msg, 60, kNegotiateFlags & ~(unicode ? kFlagOem : kFlagUnicode));
    return msg;
}

} // namespace postrix::ntlm
