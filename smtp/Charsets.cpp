// The charset table and the client's character-set settings.
#include "smtp/Charsets.h"

#include "platform/text/AsciiText.h"
#include "platform/text/CodePage.h"

#include <algorithm>

namespace postrix {
namespace {

using enum TMimeCharset;

// Every row but CS_DEFAULT, whose code page and aliases come from the system code page.
// clang-format off
constexpr TCharsetInfos kStaticRows{{
    {CS_DEFAULT, 0, "", "System default"},
    {CS_NOTMAPPED, 65536, "", "Not mapped"},
    {UTF_8, 65001, "utf-8", "Unicode (UTF-8)"},
    {WIN_1250, 1250, "windows-1250", "Central European (Windows)"},
    {WIN_1251, 1251, "windows-1251", "Cyrillic (Windows)"},
    {WIN_1252, 1252, "windows-1252", "Western European (Windows)"},
    {WIN_1253, 1253, "windows-1253", "Greek (Windows)"},
    {WIN_1254, 1254, "windows-1254", "Turkish (Windows)"},
    {WIN_1255, 1255, "windows-1255", "Hebrew (Windows)"},
    {WIN_1256, 1256, "windows-1256", "Arabic (Windows)"},
    {WIN_1257, 1257, "windows-1257", "Baltic (Windows)"},
    {WIN_1258, 1258, "windows-1258", "Vietnamese (Windows)"},
    {ISO_8859_1, 28591, "iso-8859-1 iso_8859-1:1987 iso-ir-100 iso_8859-1 latin1 l1 ibm819 cp819 csisolatin1", "Western European (ISO)"},
    {ISO_8859_2, 28592, "iso-8859-2 iso_8859-2:1987 iso-ir-101 iso_8859-2 latin2 l2 csisolatin2", "Central European (ISO)"},
    {ISO_8859_3, 28593, "iso-8859-3 iso_8859-3:1988 iso-ir-109 iso_8859-3 latin3 l3 csisolatin3", "Latin 3 (ISO)"},
    {ISO_8859_4, 28594, "iso-8859-4 iso_8859-4:1988 iso-ir-110 iso_8859-4 latin4 l4 csisolatin4", "Baltic (ISO)"},
    {ISO_8859_5, 28595, "iso-8859-5 iso_8859-5:1988 iso-ir-144 iso_8859-5 cyrillic csisolatincyrillic", "Cyrillic (ISO)"},
    {ISO_8859_6, 28596, "iso-8859-6 iso_8859-6:1987 iso-ir-127 iso_8859-6 ecma-114 asmo-708 arabic csisolatinarabic", "Arabic (ISO)"},
    {ISO_8859_7, 28597, "iso-8859-7 iso_8859-7:1987 iso-ir-126 iso_8859-7 elot_928 ecma-118 greek greek8 csisolatingreek", "Greek (ISO)"},
    {ISO_8859_8, 28598, "iso-8859-8 iso_8859-8:1988 iso-ir-138 iso_8859-8 hebrew csisolatinhebrew", "Hebrew (ISO-Visual)"},
    {ISO_8859_8_i, 38598, "iso-8859-8-i csiso88598i", "Hebrew (ISO-Logical)"},
    {ISO_8859_9, 28599, "iso-8859-9 iso_8859-9:1989 iso-ir-148 iso_8859-9 latin5 l5 csisolatin5", "Turkish (ISO)"},
    {ISO_8859_13, 28603, "iso-8859-13", "Estonian (ISO)"},
    {ISO_8859_15, 28605, "iso-8859-15 iso_8859-15 latin-9", "Latin 9 (ISO)"},
    {ISO_2022_JP, 50220, "iso-2022-jp", "Japanese (JIS)"},
    {ISO_2022_JP_1, 50221, "csiso2022jp", "Japanese (JIS-Allow 1 byte Kana)"},
    {ISO_2022_JP_2, 50222, "iso-2022-jp-2 csiso2022jp2", "Japanese (JIS-Allow 1 byte Kana - SO/SI)"},
    {ISO_2022_KR, 50225, "iso-2022-kr csiso2022kr", "Korean (ISO)"},
    {ISO_2022_CN, 50229, "iso-2022-cn", "Chinese Traditional (ISO-2022)"},
    {X_CP50227, 50227, "x-cp50227", "Chinese Simplified (ISO-2022)"},
    {EUC_JP, 51932, "euc-jp cseucpkdfmtjapanese extended_unix_code_packed_format_for_japanese", "Japanese (EUC)"},
    {GB_2312_80, 20936, "gb_2312-80 iso-ir-58 chinese csiso58gb231280", "Chinese Simplified (GB2312-80)"},
    {GB_2312, 936, "gb2312 csgb2312 gbk cp936 ms936 windows-936", "Chinese Simplified (GB2312)"},
    {HZ_GB_2312, 52936, "hz-gb-2312", "Chinese Simplified (HZ)"},
    {GB_18030, 54936, "gb18030", "Chinese Simplified (GB18030)"},
    {EUC_CN, 51936, "euc-cn", "Chinese Simplified (EUC)"},
    {KOI8_R, 20866, "koi8-r cskoi8r", "Cyrillic (KOI8-R)"},
    {KOI8_U, 21866, "koi8-u", "Cyrillic (KOI8-U)"},
    {UTF_16LE, 1200, "utf-16 utf-16le", "Unicode"},
    {UTF_16BE, 1201, "utf-16be unicodefffe", "Unicode (Big-Endian)"},
    {UTF_7, 65000, "utf-7 unicode-1-1-utf-7 csunicode11utf7", "Unicode (UTF-7)"},
    {SHIFT_JIS, 932, "shift_jis ms_kanji csshiftjis", "Japanese (Shift-JIS)"},
    {BIG_5, 950, "big5 csbig5 big-5 cp950", "Chinese Traditional (Big5)"},
    {KOREAN_HANGUL, 949, "ks_c_5601-1987 iso-ir-149 ks_c_5601-1989 ksc_5601 korean csksc56011987", "Korean"},
    {EUC_KR, 51949, "euc-kr", "Korean (EUC)"},
    {WIN_874, 874, "windows-874", "Thai (Windows)"},
    {IBM_037, 37, "ibm037 cp037 ebcdic-cp-us ebcdic-cp-ca ebcdic-cp-wt ebcdic-cp-n csibm037", "IBM EBCDIC (US-Canada)"},
    {IBM_437, 437, "ibm437 cp437 437 cspc8codepage437", "OEM United States"},
    {IBM_500, 500, "ibm500 cp500 ebcdic-cp-be ebcdic-cp-ch csibm500", "IBM EBCDIC (International)"},
    {IBM_850, 850, "ibm850 cp850 cspc850multilingual", "Western European (DOS)"},
    {IBM_852, 852, "ibm852 852 cp852 cspcp852", "Central European (DOS)"},
    {IBM_855, 855, "ibm855 cp855 855 csibm855", "OEM Cyrillic"},
    {IBM_857, 857, "ibm857 cp857 857 csibm857", "Turkish (DOS)"},
    {IBM_00858, 858, "ibm00858 ccsid00858 cp00858 pc-multilingual-850+euro", "OEM Multilingual Latin I"},
    {IBM_860, 860, "ibm860 cp860 860 csibm860", "Portuguese (DOS)"},
    {IBM_861, 861, "ibm861 cp861 861 cp-is csibm861", "Icelandic (DOS)"},
    {IBM_862, 862, "ibm862 cp862 862 cspc862latinhebrew", "Hebrew (DOS)"},
    {IBM_863, 863, "ibm863 cp863 863 csibm863", "French Canadian (DOS)"},
    {IBM_864, 864, "ibm864 cp864 csibm864", "Arabic (864)"},
    {IBM_865, 865, "ibm865 cp865 865 csibm865", "Nordic (DOS)"},
    {IBM_866, 866, "ibm866 cp866 866 csibm866", "Cyrillic (DOS)"},
    {IBM_869, 869, "ibm869 cp869 869 cp-gr csibm869", "Greek, Modern (DOS)"},
    {IBM_870, 870, "ibm870 cp870 ebcdic-cp-roece ebcdic-cp-yu csibm870", "IBM EBCDIC (Multilingual Latin-2)"},
    {IBM_1026, 1026, "ibm1026 cp1026 csibm1026", "IBM EBCDIC (Turkish Latin-5)"},
    {IBM_01047, 1047, "ibm1047 ibm-1047", "IBM Latin-1"},
    {IBM_01140, 1140, "ibm01140 ccsid01140 cp01140 ebcdic-us-37+euro", "IBM EBCDIC (US-Canada-Euro)"},
    {IBM_01141, 1141, "ibm01141 ccsid01141 cp01141 ebcdic-de-273+euro", "IBM EBCDIC (Germany-Euro)"},
    {IBM_01142, 1142, "ibm01142 ccsid01142 cp01142 ebcdic-dk-277+euro ebcdic-no-277+euro", "IBM EBCDIC (Denmark-Norway-Euro)"},
    {IBM_01143, 1143, "ibm01143 ccsid01143 cp01143 ebcdic-fi-278+euro ebcdic-se-278+euro", "IBM EBCDIC (Finland-Sweden-Euro)"},
    {IBM_01144, 1144, "ibm01144 ccsid01144 cp01144 ebcdic-it-280+euro", "IBM EBCDIC (Italy-Euro)"},
    {IBM_01145, 1145, "ibm01145 ccsid01145 cp01145 ebcdic-es-284+euro", "IBM EBCDIC (Spain-Euro)"},
    {IBM_01146, 1146, "ibm01146 ccsid01146 cp01146 ebcdic-gb-285+euro", "IBM EBCDIC (UK-Euro)"},
    {IBM_01147, 1147, "ibm01147 ccsid01147 cp01147 ebcdic-fr-297+euro", "IBM EBCDIC (France-Euro)"},
    {IBM_01148, 1148, "ibm01148 ccsid01148 cp01148 ebcdic-international-500+euro", "IBM EBCDIC (International-Euro)"},
    {IBM_01149, 1149, "ibm01149 ccsid01149 cp01149 ebcdic-is-871+euro", "IBM EBCDIC (Icelandic-Euro)"},
    {MACINTOSH, 10000, "macintosh mac csmacintosh", "Western European (Mac)"},
    {UTF_32LE, 12000, "utf-32 utf-32le", "Unicode (UTF-32)"},
    {UTF_32BE, 12001, "utf-32be", "Unicode (UTF-32 Big-Endian)"},
    {US_ASCII, 20127, "us-ascii ascii us ansi_x3.4-1968 iso-ir-6 ansi_x3.4-1986 iso_646.irv:1991 iso646-us ibm367 cp367 csascii", "US-ASCII"},
    {T_61, 20261, "t.61-8bit t.61-7bit iso-ir-103 iso-ir-102 csiso103t618bit csiso102t617bit", "T.61"},
}};
// clang-format on

constexpr bool rowsInEnumOrder()
{
    // Each row must sit at the index of its enum value, because CharsetInfos() and
    // CodePageToCharsetName index the table by TMimeCharset; the static_assert below turns a
    // misplaced or missing row into a compile error.
    for (std::size_t i = 0; i < kStaticRows.size(); ++i)
        if (static_cast<std::size_t>(kStaticRows[i].MimeCharset) != i)
            return false;
    return true;
}
static_assert(rowsInEnumOrder());

// Code pages whose characters are always one byte.
// clang-format off
constexpr std::pair<std::uint32_t, std::uint32_t> kSingleByteRanges[] = {
    {37, 37}, {437, 437}, {500, 500}, {708, 708}, {720, 720}, {737, 737}, {775, 775},
    {850, 850}, {852, 852}, {855, 855}, {857, 857}, {858, 858}, {860, 866}, {869, 869},
    {874, 874}, {875, 875}, {1026, 1026}, {1140, 1145}, {1147, 1147}, {1149, 1149},
    {1250, 1258}, {10000, 10000}, {10004, 10007}, {10010, 10010}, {10017, 10017},
    {10021, 10021}, {10029, 10029}, {10079, 10079}, {10081, 10082}, {20105, 20108},
    {20127, 20127}, {20269, 20269}, {20273, 20273}, {20277, 20278}, {20280, 20280},
    {20284, 20285}, {20290, 20290}, {20297, 20297}, {20420, 20420}, {20423, 20424},
    {20833, 20833}, {20838, 20838}, {20866, 20866}, {20871, 20871}, {20880, 20880},
    {20905, 20905}, {20924, 20924}, {21025, 21025}, {21027, 21027}, {21866, 21866},
    {28591, 28599}, {28605, 28605}, {38598, 38598},
};
// clang-format on

constexpr std::uint32_t kConverterCodePages[] = {50220, 50221, 50222, 50225, 50227, 50229, 51932, 52936, 54936};

// The first alias is the name written into messages: "iso-8859-1 iso_8859-1:1987 ..." gives
// "iso-8859-1", and a single alias such as "utf-8" comes back whole because find gives npos.
std::string_view firstAlias(std::string_view mimeName) { return mimeName.substr(0, mimeName.find(' ')); }

} // namespace

// Row 0 is filled from the system code page: its CodePage becomes that page and its aliases those
// of the row that CodePageToMimeCharset picks for it. With system page 1252, row 0 reads 1252 and
// "windows-1252", so name lookups meet the system's names in row 0 before the WIN_1252 row. A
// system page without a row gets the aliases of the CS_NOTMAPPED row.
const TCharsetInfos& CharsetInfos()
{
    // Rebuilt only when the system code page was pinned to another value since.
    static TCharsetInfos table = kStaticRows;
    // Starts empty, so the comparison below is true on the first call and row 0 is filled before
    // the table is first returned.
    static std::optional<std::uint32_t> builtFor;
    const std::uint32_t system = SystemCodePage();
    if (builtFor != system) {
        table[0].CodePage = system;
        table[0].MimeName = kStaticRows[static_cast<std::size_t>(CodePageToMimeCharset(system))].MimeName;
        builtFor = system;
    }
    return table;
}

// Maps a code page to its row. 0 is the system default; 708 has no row of its own and is answered
// with ISO_8859_6; any other page without a row gives CS_NOTMAPPED.
TMimeCharset CodePageToMimeCharset(std::uint32_t codePage)
{
    if (codePage == 0)
        return CS_DEFAULT;
    if (codePage == 708)
        return ISO_8859_6;
    // The scan starts at 2, past the CS_DEFAULT and CS_NOTMAPPED rows, so 65536 also ends in the
    // CS_NOTMAPPED return; 28591, for example, stops at ISO_8859_1.
    for (std::size_t i = 2; i < kStaticRows.size(); ++i)
        if (kStaticRows[i].CodePage == codePage)
            return kStaticRows[i].MimeCharset;
    return CS_NOTMAPPED;
}

bool CharsetNameToCodePage(std::string_view name, std::uint32_t& codePage)
{
    // Every false return except the unavailable case leaves kCodePageNotFound here, the empty name
    // included.
    codePage = kCodePageNotFound;
    if (name.empty())
        return false;
    // The aliases in the table are all lower case, so lowering the name makes the match
    // case-insensitive: "UTF-8" finds "utf-8" and 65001.
    const std::string wanted = LowerCase(name);
    for (const TCharsetInfo& row : CharsetInfos()) {
        std::string_view aliases = row.MimeName;
        while (!aliases.empty()) {
            // Aliases are split on single blanks; the last one has no blank after it, and npos
            // then empties the rest so the loop ends.
            const std::size_t blank = aliases.find(' ');
            const std::string_view alias = aliases.substr(0, blank);
            aliases = blank == std::string_view::npos ? std::string_view{} : aliases.substr(blank + 1);
            if (alias != wanted)
                continue;
            // The first matching alias decides: if its code page cannot be converted on this
            // system, the search stops there with kCodePageNotConvertible instead of looking at
            // later rows.
            if (!IsCodePageAvailable(row.CodePage)) {
                codePage = kCodePageNotConvertible;
                return false;
            }
            codePage = row.CodePage;
            return true;
        }
    }
    return false;
}

std::string CodePageToCharsetName(std::uint32_t codePage)
{
    // A page without a row gives an empty name; page 0 maps to row 0 and so to the first alias of
    // the system code page.
    const TMimeCharset row = CodePageToMimeCharset(codePage);
    if (row == CS_NOTMAPPED)
        return {};
    return std::string(firstAlias(CharsetInfos()[static_cast<std::size_t>(row)].MimeName));
}

// A page is single-byte only if a range lists it; every other page, including 65001 and pages with
// no row at all, counts as multi-byte. 1251 falls in {1250, 1258} and gives false, while 932
// matches no range and gives true.
bool IsMultiByteCP(std::uint32_t codePage)
{
    return std::ranges::none_of(kSingleByteRanges,
                                [codePage](const auto& r) { return codePage >= r.first && codePage <= r.second; });
}

// A page qualifies by membership alone and needs no table row; 57002 through 57011 have none.
bool IsConverterCodePage(std::uint32_t codePage)
{
    return std::ranges::find(kConverterCodePages, codePage) != std::end(kConverterCodePages) ||
           (codePage >= 57002 && codePage <= 57011);
}

// Both overloads only forward to the platform conversion with the given code page.
std::string ToCharsetBytes(std::string_view text, std::uint32_t codePage) { return Utf8ToCodePage(text, codePage); }

std::string ToCharsetBytes(std::u16string_view text, std::uint32_t codePage) { return Utf16ToCodePage(text, codePage); }

// Flags any byte above 126, or a control byte other than TAB, LF and CR: "a\tb" gives false, while
// DEL (127) or ESC (27) gives true. An empty view gives false.
bool HasNonTextBytes(std::string_view bytes)
{
    return std::ranges::any_of(bytes, [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c > 126 || (c < 32 && c != '\t' && c != '\n' && c != '\r');
    });
}

// ---- CharsetSettings ----

CharsetSettings::CharsetSettings() { useSystemCodePage(); }

// The three fields are set together, so the name and the multi-byte flag always describe
// codePage_; a system page without a row leaves charSet_ empty.
void CharsetSettings::useSystemCodePage()
{
    codePage_ = SystemCodePage();
    charSet_ = CodePageToCharsetName(codePage_);
    isMultiByteCP_ = IsMultiByteCP(codePage_);
}

std::optional<std::string> CharsetSettings::assignCharSet(std::string_view value)
{
    // The stored name is the trimmed, lower-cased value even on success, so " UTF-8 " reads back
    // as "utf-8".
    charSet_ = LowerCase(Trimmed(value));
    // Empty or blank input is no error: it returns to the system code page.
    if (charSet_.empty()) {
        useSystemCodePage();
        return std::nullopt;
    }
    std::uint32_t codePage = 0;
    // An unknown name and a name whose code page is unavailable are treated alike here.
    if (CharsetNameToCodePage(charSet_, codePage)) {
        codePage_ = codePage;
        isMultiByteCP_ = IsMultiByteCP(codePage_);
        return std::nullopt;
    }
    // On failure all three fields go back to the system code page and its name, which replaces the
    // rejected text in charSet_; the message quotes the value as given, untrimmed.
    useSystemCodePage();
    return "Charset \"" + std::string(value) + "\" is not supported";
}

} // namespace postrix
