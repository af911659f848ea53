// Code pages on Linux: the Windows code-page numbers that mail charsets are known by,
// mapped onto glibc iconv converters.
//
// Promises:
// - SystemCodePage() is the locale's codeset as a Windows code page number (UTF-8 gives
//   65001, the C locale's ASCII 20127); tests may pin it.
// - Conversions from text (UTF-8 or UTF-16) to a code page never fail: a character the
//   code page lacks becomes its nearest unaccented letter (ő -> o, Ű -> U) when the code
//   page has that, else the code page's "?". The result does not depend on the locale.
// - A code page is available exactly when an iconv converter for it can be opened.
// - A CodePageConverter keeps the shift state of stateful encodings (ISO-2022-*, UTF-7)
//   across the iconv calls of one run and returns every run to the initial state, so each
//   converted run decodes on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace postrix {

inline constexpr std::uint32_t kCodePageUtf7 = 65000;
inline constexpr std::uint32_t kCodePageUtf8 = 65001;
inline constexpr std::uint32_t kCodePageAscii = 20127;

// The system ("ANSI") code page: the pinned value if one is set, else the code page of the
// current LC_CTYPE codeset. A codeset without a known number counts as 20127 (ASCII).
std::uint32_t SystemCodePage();
// Pins SystemCodePage() to a value (any number, also one without a converter); nullopt
// returns to the locale. Meant for tests and for a program that fixes its code page.
void PinSystemCodePage(std::optional<std::uint32_t> codePage);

// The code page of an iconv/locale codeset name ("UTF-8", "ISO-8859-2", "CP1250",
// "ANSI_X3.4-1968" ...); 0 when the name has no Windows code page.
std::uint32_t CodePageFromCodeset(std::string_view codeset);
// The iconv name of a code page, empty when no converter is known for it.
std::string_view IconvNameOfCodePage(std::uint32_t codePage);
// True when an iconv converter between UTF-8 and the code page can be opened (cached).
bool IsCodePageAvailable(std::uint32_t codePage);

// Byte length of the character that starts at byte `pos` of `s` in a multi-byte code page
// (its lead-byte rules), at least 1 and never past the end of `s`. Single-byte and
// stateful code pages give 1. Code page 0 means the system code page.
std::size_t CharByteLength(std::string_view s, std::size_t pos, std::uint32_t codePage);

// UTF-8 <-> UTF-16 (native byte order). Invalid input becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// Converts text to the code page's bytes with best fit (see above). Never fails; with a
// code page that has no converter, ASCII passes and every other character becomes "?".
std::string Utf8ToCodePage(std::string_view utf8, std::uint32_t codePage);
std::string Utf16ToCodePage(std::u16string_view utf16, std::uint32_t codePage);
// Converts the code page's bytes to UTF-8; undecodable bytes become U+FFFD. Never fails;
// without a converter, ASCII passes and other bytes become U+FFFD.
std::string CodePageToUtf8(std::string_view bytes, std::uint32_t codePage);

// A converter from text to one code page that stays open for repeated runs (the header
// encoder converts many candidate runs while it searches for the longest one that fits).
class CodePageConverter {
public:
    explicit CodePageConverter(std::uint32_t codePage);
    ~CodePageConverter();
    CodePageConverter(CodePageConverter&&) noexcept;
    CodePageConverter& operator=(CodePageConverter&&) noexcept;
    CodePageConverter(const CodePageConverter&) = delete;
    CodePageConverter& operator=(const CodePageConverter&) = delete;

    std::uint32_t codePage() const { return codePage_; }
    bool isOpen() const;

    // Converts one run, starting from and returning to the initial shift state.
    std::string fromUtf8(std::string_view utf8);
    std::string fromUtf16(std::u16string_view utf16);

private:
    struct Handle;
    std::uint32_t codePage_;
    std::unique_ptr<Handle> handle_;
};

} // namespace postrix
