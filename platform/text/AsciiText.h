// Byte-wise text helpers for protocol keywords, setting and provider names and ini lines.
// Only the ASCII letters have a case here: every name compared this way is ASCII, and a
// byte of a multi-byte character never equals a letter. Trimming removes the bytes 0 to
// 32 (blanks and control characters) at both ends, as Delphi's Trim does.
#pragma once

#include <string>
#include <string_view>

namespace postrix {

constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string UpperCase(std::string_view text)
{
    std::string s(text);
    for (char& c : s)
        c = AsciiUpper(c);
    return s;
}

inline std::string LowerCase(std::string_view text)
{
    std::string s(text);
    for (char& c : s)
        c = AsciiLower(c);
    return s;
}

constexpr bool SameTextNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i]))
            return false;
    return true;
}

constexpr bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && SameTextNoCase(text.substr(0, prefix.size()), prefix);
}

constexpr bool EndsWithNoCase(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && SameTextNoCase(text.substr(text.size() - suffix.size()), suffix);
}

constexpr std::string_view Trimmed(std::string_view text)
{
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Trimmed, as a string of its own.
inline std::string TrimBlanks(std::string_view text) { return std::string(Trimmed(text)); }

} // namespace postrix
