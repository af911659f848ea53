// Reference decoders for the encoder tests, written from RFC 2045 and RFC 2047 and
// independent of the encoders: quoted-printable, encoded words, and base64 through
// OpenSSL.
#pragma once

#include <openssl/evp.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace postrix::testing {

inline int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1; // lower case is not what an encoder of ours writes
}

// Decodes quoted-printable: "=XX" is a byte, "=" before CR LF or at the end is a soft
// break, "_" is a blank when underscores are allowed (encoded words). nullopt for "="
// followed by anything else.
inline std::optional<std::string> qpDecode(std::string_view s, bool underscore = false)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_' && underscore) {
            out.push_back(' ');
        } else if (s[i] != '=') {
            out.push_back(s[i]);
        } else if (i + 1 == s.size()) {
            break;
        } else if (s.substr(i + 1, 2) == "\r\n") {
            i += 2;
        } else if (i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

inline std::optional<std::string> base64DecodeOpenSsl(std::string_view in)
{
    if (in.size() % 4 != 0)
        return std::nullopt;
    std::string out(in.size() / 4 * 3 + 1, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0)
        return std::nullopt;
    std::size_t pad = 0;
    if (!in.empty() && in.back() == '=')
        ++pad;
    if (in.size() > 1 && in[in.size() - 2] == '=')
        ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

struct EncodedWord {
    std::string charset;
    char encoding;
    std::string bytes;  // decoded
    std::size_t length; // of the word as written
};

// Splits "word\r\n\tword..." into its encoded words; nullopt when a piece is not one.
inline std::optional<std::vector<EncodedWord>> parseEncodedWords(std::string_view header)
{
    std::vector<EncodedWord> words;
    while (!header.empty()) {
        const std::size_t sep = header.find("\r\n\t");
        const std::string_view w = header.substr(0, sep);
        header = sep == std::string_view::npos ? std::string_view{} : header.substr(sep + 3);
        if (!w.starts_with("=?") || !w.ends_with("?=") || w.size() < 7)
            return std::nullopt;
        const std::size_t q1 = w.find('?', 2);
        if (q1 == std::string_view::npos || q1 + 2 >= w.size() || w[q1 + 2] != '?')
            return std::nullopt;
        EncodedWord word{std::string(w.substr(2, q1 - 2)), w[q1 + 1], {}, w.size()};
        const std::string_view data = w.substr(q1 + 3, w.size() - q1 - 5);
        if (data.find_first_of(" \t\r\n?") != std::string_view::npos)
            return std::nullopt;
        auto bytes = word.encoding == 'B'   ? base64DecodeOpenSsl(data)
                     : word.encoding == 'Q' ? qpDecode(data, true)
                                            : std::nullopt;
        if (!bytes)
            return std::nullopt;
        word.bytes = std::move(*bytes);
        words.push_back(std::move(word));
    }
    return words;
}

inline std::string randomBytes(std::mt19937& rng, std::size_t n)
{
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng() & 0xFF);
    return s;
}

// Random UTF-8 text mixing ASCII, Latin, CJK and characters outside the BMP.
inline std::string randomUtf8(std::mt19937& rng, std::size_t chars)
{
    static const char* const kPool[] = {"a", "b", " ", ",", "=",  "?",  "_",  "\"", "x", "Z", "9", "\t",
                                        "á", "ő", "Ű", "ß", "日", "本", "語", "ア", "😀", "€", "中"};
    std::string s;
    for (std::size_t i = 0; i < chars; ++i)
        s += kPool[rng() % std::size(kPool)];
    return s;
}

inline std::string asciiLowerForTest(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return s;
}

inline bool isValidUtf8(std::string_view s)
{
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

} // namespace postrix::testing
