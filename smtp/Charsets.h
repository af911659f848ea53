// Mail charsets: the table of the 80 charset names the client knows, their code pages,
// and the client's character-set settings (CharSet, CodePage, IsMultiByteCP,
// ConvertToCharset, WrapMsgMaxLineLen).
//
// Promises: the table is read-only once built (its CS_DEFAULT row follows the system code
// page); a charset name resolves to a code page only when that code page can also be
// converted here; text conversion to a charset never fails.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace postrix {

// clang-format off
enum class TMimeCharset {
    CS_DEFAULT, CS_NOTMAPPED,
    UTF_8,
    WIN_1250, WIN_1251, WIN_1252, WIN_1253, WIN_1254, WIN_1255, WIN_1256, WIN_1257, WIN_1258,
    ISO_8859_1, ISO_8859_2, ISO_8859_3, ISO_8859_4, ISO_8859_5, ISO_8859_6, ISO_8859_7,
    ISO_8859_8, ISO_8859_8_i, ISO_8859_9, ISO_8859_13, ISO_8859_15,
    ISO_2022_JP, ISO_2022_JP_1, ISO_2022_JP_2, ISO_2022_KR, ISO_2022_CN, X_CP50227,
    EUC_JP, GB_2312_80, GB_2312, HZ_GB_2312, GB_18030, EUC_CN, KOI8_R, KOI8_U,
    UTF_16LE, UTF_16BE, UTF_7, SHIFT_JIS, BIG_5, KOREAN_HANGUL, EUC_KR, WIN_874,
    IBM_037, IBM_437, IBM_500, IBM_850, IBM_852, IBM_855, IBM_857, IBM_00858, IBM_860,
    IBM_861, IBM_862, IBM_863, IBM_864, IBM_865, IBM_866, IBM_869, IBM_870, IBM_1026,
    IBM_01047, IBM_01140, IBM_01141, IBM_01142, IBM_01143, IBM_01144, IBM_01145, IBM_01146,
    IBM_01147, IBM_01148, IBM_01149,
    MACINTOSH, UTF_32LE, UTF_32BE, US_ASCII, T_61,
    CS_LAST_ITEM
};
// clang-format on

struct TCharsetInfo {
    TMimeCharset MimeCharset;
    std::uint32_t CodePage;
    std::string_view MimeName;     // blank-separated lower-case aliases; the first is written
    std::string_view FriendlyName; // for display only
};

inline constexpr std::size_t kCharsetCount = static_cast<std::size_t>(TMimeCharset::CS_LAST_ITEM);
using TCharsetInfos = std::array<TCharsetInfo, kCharsetCount>;

inline constexpr std::uint32_t kCodePageNotFound = 65536;
inline constexpr std::uint32_t kCodePageNotConvertible = 65537;

// The table, with CS_DEFAULT holding the system code page and the aliases of its row.
const TCharsetInfos& CharsetInfos();
// The row of a code page: table rows, 708 -> ISO_8859_6, 0 -> CS_DEFAULT, else CS_NOTMAPPED.
TMimeCharset CodePageToMimeCharset(std::uint32_t codePage);

// Looks a charset alias up (ASCII case-insensitive). Not found: codePage = 65536; found but
// not convertible here: codePage = 65537; both return false.
bool CharsetNameToCodePage(std::string_view name, std::uint32_t& codePage);
// The first alias of the code page's row; empty for an unmapped code page.
std::string CodePageToCharsetName(std::uint32_t codePage);

// False only for the code pages whose characters are always one byte.
bool IsMultiByteCP(std::uint32_t codePage);
// Code pages whose header values go through the wide encoder (stateful and the like).
bool IsConverterCodePage(std::uint32_t codePage);

// UTF-8 (or UTF-16) text to the code page's bytes; never fails, substitutes silently.
std::string ToCharsetBytes(std::string_view text, std::uint32_t codePage);
std::string ToCharsetBytes(std::u16string_view text, std::uint32_t codePage);

// True when a byte other than TAB, LF, CR and 32..126 occurs.
bool HasNonTextBytes(std::string_view bytes);

inline constexpr int kWrapMsgMaxLineLenMin = 16;
inline constexpr int kWrapMsgMaxLineLenMax = 1022;
constexpr int ClampWrapMsgMaxLineLen(int value)
{
    return value < kWrapMsgMaxLineLenMin   ? kWrapMsgMaxLineLenMin
           : value > kWrapMsgMaxLineLenMax ? kWrapMsgMaxLineLenMax
                                           : value;
}

// The client's character-set settings. The client keeps one and turns the error text of
// assignCharSet into its SmtpException.
class CharsetSettings {
public:
    CharsetSettings(); // the system code page and its name

    // Trims blanks and control characters, lower-cases and resolves the name. An
    // unsupported name leaves the system code page and its name in force and returns
    // "Charset \"<value as given>\" is not supported".
    [[nodiscard]] std::optional<std::string> assignCharSet(std::string_view value);

    const std::string& charSet() const { return charSet_; }
    std::uint32_t codePage() const { return codePage_; }
    bool isMultiByteCP() const { return isMultiByteCP_; }

    // Text is always converted to the charset; assigning false changes nothing.
    bool convertToCharset() const { return true; }
    void setConvertToCharset(bool) {}

    int wrapMsgMaxLineLen() const { return wrapMsgMaxLineLen_; }
    void setWrapMsgMaxLineLen(int value) { wrapMsgMaxLineLen_ = ClampWrapMsgMaxLineLen(value); }

private:
    void useSystemCodePage();

    std::string charSet_;
    std::uint32_t codePage_ = 0;
    bool isMultiByteCP_ = false;
    int wrapMsgMaxLineLen_ = 76;
};

} // namespace postrix
