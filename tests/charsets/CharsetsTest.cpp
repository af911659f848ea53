// The charset table, name and code-page lookups, the client's charset settings and the
// conversion of text to charset bytes.
#include "platform/text/CodePage.h"
#include "smtp/Charsets.h"

#include <gtest/gtest.h>

#include <set>

namespace postrix {
namespace {

// Pins the system code page for one test and restores the locale's afterwards.
class PinnedCodePage {
public:
    explicit PinnedCodePage(std::uint32_t cp) { PinSystemCodePage(cp); }
    ~PinnedCodePage() { PinSystemCodePage(std::nullopt); }
    // Copying is deleted so only one object can restore the locale's code page, and the restore
    // runs once per pin.
    PinnedCodePage(const PinnedCodePage&) = delete;
    PinnedCodePage& operator=(const PinnedCodePage&) = delete;
};

TEST(CharsetTable, RowsAreInEnumOrderWithUniqueCodePagesAndAliases)
{
    const TCharsetInfos& rows = CharsetInfos();
    // The table has 80 rows, matching CS_LAST_ITEM checked below, so every enum value up to it has
    // a row.
    ASSERT_EQ(rows.size(), 80u);
    std::set<std::uint32_t> codePages;
    std::set<std::string_view> aliases;
    // Rows 0 and 1 are left out of these checks. Row 0 takes the system code page (see the next
    // test), so it may repeat another row's code page.
    for (std::size_t i = 2; i < rows.size(); ++i) {
        // Each row's MimeCharset equals its index, so indexing CharsetInfos() with an enum value
        // finds that charset's row.
        EXPECT_EQ(static_cast<std::size_t>(rows[i].MimeCharset), i);
        EXPECT_TRUE(codePages.insert(rows[i].CodePage).second) << rows[i].CodePage;
        // MimeName holds space-separated aliases, and no alias may appear twice across the checked
        // rows. The loop cuts off one alias per turn, and npos ends it.
        std::string_view names = rows[i].MimeName;
        while (!names.empty()) {
            const auto blank = names.find(' ');
            EXPECT_TRUE(aliases.insert(names.substr(0, blank)).second) << names.substr(0, blank);
            names = blank == std::string_view::npos ? std::string_view{} : names.substr(blank + 1);
        }
    }
    EXPECT_EQ(rows[static_cast<std::size_t>(TMimeCharset::CS_NOTMAPPED)].CodePage, 65536u);
    EXPECT_EQ(rows[static_cast<std::size_t>(TMimeCharset::T_61)].CodePage, 20261u);
    EXPECT_EQ(static_cast<int>(TMimeCharset::CS_LAST_ITEM), 80);
}

TEST(CharsetTable, DefaultRowFollowsTheSystemCodePage)
{
    {
        PinnedCodePage pin(1250);
        EXPECT_EQ(CharsetInfos()[0].CodePage, 1250u);
        EXPECT_EQ(CharsetInfos()[0].MimeName, "windows-1250");
    }
    {
        PinnedCodePage pin(720); // a code page without a row
        EXPECT_EQ(CharsetInfos()[0].CodePage, 720u);
        // A code page with no table row still becomes row 0's code page, but its name is empty.
        EXPECT_EQ(CharsetInfos()[0].MimeName, "");
    }
}

TEST(CodePages, SystemCodePageComesFromTheLocaleCodeset)
{
    // CTest runs every test with LC_ALL=C.UTF-8.
    EXPECT_EQ(SystemCodePage(), 65001u);
    struct Case {
        const char* codeset;
        std::uint32_t cp;
    };
    // Codeset names match regardless of case and dash, as "UTF-8" and "utf8" show. An unknown or
    // empty codeset gives 0.
    for (const auto& c : std::initializer_list<Case>{{"UTF-8", 65001},
                                                     {"utf8", 65001},
                                                     {"ANSI_X3.4-1968", 20127},
                                                     {"ISO-8859-2", 28592},
                                                     {"ISO-8859-15", 28605},
                                                     {"CP1251", 1251},
                                                     {"KOI8-R", 20866},
                                                     {"EUC-JP", 51932},
                                                     {"GB2312", 936},
                                                     {"GB18030", 54936},
                                                     {"BIG5", 950},
                                                     {"TIS-620", 874},
                                                     {"ARMSCII-8", 0},
                                                     {"", 0}})
        EXPECT_EQ(CodePageFromCodeset(c.codeset), c.cp) << c.codeset;
}

TEST(CodePages, NameLookupsFollowTheTable)
{
    struct Case {
        const char* name;
        bool found;
        std::uint32_t cp;
    };
    // Lookups ignore case and accept any alias, but not surrounding blanks. The hz-gb-2312 case
    // returns false with a code page different from the not-found value, so callers can tell
    // "unknown name" from "known but unconvertible".
    for (const auto& c : std::initializer_list<Case>{{"iso-8859-1", true, 28591},
                                                     {"LATIN1", true, 28591},
                                                     {"Windows-1250", true, 1250},
                                                     {"utf-8", true, 65001},
                                                     {"cp936", true, 936},
                                                     {"iso-2022-jp", true, 50220},
                                                     {"utf-7", true, 65000},
                                                     {"ebcdic-cp-us", true, 37},
                                                     {"t.61-7bit", true, 20261},
                                                     {"asmo-708", true, 28596},
                                                     {"unicodefffe", true, 1201},
                                                     {"iso-8859-8-i", true, 38598},
                                                     // Not in the table.
                                                     {"klingon", false, 65536},
                                                     {"", false, 65536},
                                                     {" iso-8859-1", false, 65536},
                                                     // In the table, but glibc has no HZ converter.
                                                     {"hz-gb-2312", false, 65537}}) {
        // cp starts at 0 so the check proves the function writes cp even when the lookup fails.
        std::uint32_t cp = 0;
        EXPECT_EQ(CharsetNameToCodePage(c.name, cp), c.found) << c.name;
        EXPECT_EQ(cp, c.cp) << c.name;
    }
}

TEST(CodePages, SystemCodePageNameMatchesTheDefaultRowFirst)
{
    // With 28592 pinned, row 0 describes that code page, and the alias lookup succeeds with it.
    PinnedCodePage pin(28592);
    std::uint32_t cp = 0;
    EXPECT_TRUE(CharsetNameToCodePage("latin2", cp));
    EXPECT_EQ(cp, 28592u);
}

TEST(CodePages, CodePageToCharsetNameGivesTheFirstAlias)
{
    // Code page 1252 is pinned because the case for 0 expects the system code page's name. Code
    // pages without a row, such as 720 and 65536, give an empty name.
    PinnedCodePage pin(1252);
    struct Case {
        std::uint32_t cp;
        const char* name;
    };
    for (const auto& c : std::initializer_list<Case>{{28591, "iso-8859-1"},
                                                     {1250, "windows-1250"},
                                                     {65001, "utf-8"},
                                                     {708, "iso-8859-6"},
                                                     {0, "windows-1252"},
                                                     {720, ""},
                                                     {65536, ""},
                                                     {20127, "us-ascii"}})
        EXPECT_EQ(CodePageToCharsetName(c.cp), c.name) << c.cp;
}

TEST(CodePages, MultiByteAndConverterClassification)
{
    for (std::uint32_t cp : {37u,    437u,   708u,   860u,   866u,   1140u,  1145u,  1147u,  1149u,  1250u, 1258u,
                             10000u, 20127u, 20866u, 21866u, 28591u, 28599u, 28605u, 38598u, 20880u, 10082u})
        EXPECT_FALSE(IsMultiByteCP(cp)) << cp;
    // Code page 0 is counted as multi-byte, as are 1146 and 1148, while their neighbours 1145,
    // 1147 and 1149 are single-byte.
    for (std::uint32_t cp : {1146u, 1148u, 65001u, 65000u, 932u, 936u, 1200u, 28603u, 50220u, 20261u, 859u, 0u})
        EXPECT_TRUE(IsMultiByteCP(cp)) << cp;
    for (std::uint32_t cp : {50220u, 50221u, 50222u, 50225u, 50227u, 50229u, 51932u, 52936u, 54936u, 57002u, 57011u})
        EXPECT_TRUE(IsConverterCodePage(cp)) << cp;
    // 65000, 65001 and 936 are multi-byte but not converter code pages, so the two classifications
    // are independent.
    for (std::uint32_t cp : {65000u, 65001u, 936u, 57001u, 57012u, 28591u})
        EXPECT_FALSE(IsConverterCodePage(cp)) << cp;
}

TEST(CharsetSettings, AssignmentTrimsLowerCasesAndKeepsTheAlias)
{
    PinnedCodePage pin(1252);
    // A fresh CharsetSettings takes its name and code page from the pinned system code page.
    CharsetSettings s;
    EXPECT_EQ(s.charSet(), "windows-1252");
    EXPECT_EQ(s.codePage(), 1252u);
    EXPECT_FALSE(s.isMultiByteCP());

    // nullopt means success. Surrounding blanks and line breaks are trimmed, and the name is
    // stored lower-cased.
    EXPECT_EQ(s.assignCharSet("  ISO-8859-1\t\r\n"), std::nullopt);
    EXPECT_EQ(s.charSet(), "iso-8859-1");
    EXPECT_EQ(s.codePage(), 28591u);

    EXPECT_EQ(s.assignCharSet("Latin1"), std::nullopt);
    // The alias is kept as given, lower-cased, rather than being replaced by the table's first
    // alias, though the code page is the same.
    EXPECT_EQ(s.charSet(), "latin1");
    EXPECT_EQ(s.codePage(), 28591u);

    EXPECT_EQ(s.assignCharSet("UTF-8"), std::nullopt);
    EXPECT_TRUE(s.isMultiByteCP());

    // A name that is blank after trimming resets the settings to the system code page.
    EXPECT_EQ(s.assignCharSet("   "), std::nullopt);
    EXPECT_EQ(s.charSet(), "windows-1252");
    EXPECT_EQ(s.codePage(), 1252u);
}

TEST(CharsetSettings, UnsupportedNameFallsBackAndReportsTheNameAsGiven)
{
    PinnedCodePage pin(28592);
    CharsetSettings s;
    ASSERT_EQ(s.assignCharSet("utf-8"), std::nullopt);
    for (const char* bad : {" Klingon-8 ", "HZ-GB-2312"}) {
        // The message quotes the name as given, untrimmed and in its original case. The settings
        // fall back to the system code page instead of keeping the earlier utf-8.
        EXPECT_EQ(s.assignCharSet(bad), std::string("Charset \"") + bad + "\" is not supported");
        EXPECT_EQ(s.charSet(), "iso-8859-2");
        EXPECT_EQ(s.codePage(), 28592u);
        EXPECT_FALSE(s.isMultiByteCP());
    }
}

TEST(CharsetSettings, SystemCodePageWithoutRowGivesAnEmptyName)
{
    PinnedCodePage pin(720);
    CharsetSettings s;
    EXPECT_EQ(s.charSet(), "");
    EXPECT_EQ(s.codePage(), 720u);
    EXPECT_FALSE(s.isMultiByteCP());
}

TEST(CharsetSettings, WrapLengthIsClampedAndConversionStaysOn)
{
    CharsetSettings s;
    EXPECT_EQ(s.wrapMsgMaxLineLen(), 76);
    // The wrap length is clamped to the range 16 to 1022, so 5 and -3 become 16 and 5000 becomes
    // 1022. The default is 76.
    for (auto [in, out] : {std::pair{5, 16}, {16, 16}, {100, 100}, {1022, 1022}, {5000, 1022}, {-3, 16}}) {
        s.setWrapMsgMaxLineLen(in);
        EXPECT_EQ(s.wrapMsgMaxLineLen(), out) << in;
    }
    s.setConvertToCharset(false);
    // Turning conversion off is ignored, and convertToCharset stays true.
    EXPECT_TRUE(s.convertToCharset());
}

TEST(ToCharsetBytes, BestFitDropsOneAccentAtATimeOtherwiseQuestionMark)
{
    // ISO-8859-1 lacks Ő and ű, so they lose their accent and become O and u. Letters such as é, á
    // and í exist there and map to single bytes.
    EXPECT_EQ(ToCharsetBytes("Őrség árvíztűrő", 28591), "Ors\xE9g \xE1rv\xEDzturo");
    EXPECT_EQ(ToCharsetBytes("ŐőŰű áéíóöúü ÁÉÍÓÖÚÜ", 28591),
              "OoUu \xE1\xE9\xED\xF3\xF6\xFA\xFC \xC1\xC9\xCD\xD3\xD6\xDA\xDC");
    EXPECT_EQ(ToCharsetBytes("ŐőŰű", 28592), "\xD5\xF5\xDB\xFB");
    // ǖ carries two accents: dropping one gives ü, which ISO-8859-1 has, so it stops there.
    EXPECT_EQ(ToCharsetBytes("Łódź ǖ", 28591), "L\xF3"
                                               "dz \xFC");
    EXPECT_EQ(ToCharsetBytes("€ ☃ 日 ﬁ", 28591), "? ? ? ?");
    EXPECT_EQ(ToCharsetBytes("€", 1252), "\x80");
    EXPECT_EQ(ToCharsetBytes("AŐ☃", 37), "\xC1\xD6\x6F"); // EBCDIC A, O, question mark
    // Each malformed UTF-8 byte gets its own '?': one for 0xFF and two for the truncated two-byte
    // sequence.
    EXPECT_EQ(ToCharsetBytes("a\xFF"
                             "b\xE2\x82",
                             28591),
              "a?b??"); // each malformed byte
    EXPECT_EQ(ToCharsetBytes("", 28591), "");
    // For UTF-8 output, valid text passes through unchanged, while invalid bytes are still
    // replaced.
    EXPECT_EQ(ToCharsetBytes("árvíz", 65001), "árvíz");
    EXPECT_EQ(ToCharsetBytes("ő\xFF", 65001), "ő?");
    EXPECT_EQ(ToCharsetBytes("ő€", 20127), "o?");
    // The UTF-16 overload follows the same rules, and a lone surrogate becomes '?'.
    EXPECT_EQ(ToCharsetBytes(u"Ő\xD800x", 28591), "O?x"); // lone surrogate
    EXPECT_EQ(ToCharsetBytes(u"árvíz", 28591), "\xE1rv\xEDz");
    // Unlike 20127, where ő becomes o, a code page without a converter gets no best fit, so every
    // non-ASCII character becomes '?'.
    EXPECT_EQ(ToCharsetBytes("ő", 720), "?"); // no converter: ASCII only
}

TEST(ToCharsetBytes, ResultDoesNotDependOnTheLocale)
{
    // glibc's own transliteration would follow LC_CTYPE; ours must not.
    const std::string before = ToCharsetBytes("Őrség ł €", 28591);
    const char* old = setlocale(LC_CTYPE, nullptr);
    // The string returned by setlocale may be overwritten by the next call, so it is copied before
    // LC_CTYPE is changed.
    const std::string saved = old ? old : "C";
    setlocale(LC_CTYPE, "C");
    EXPECT_EQ(ToCharsetBytes("Őrség ł €", 28591), before);
    setlocale(LC_CTYPE, saved.c_str());
    EXPECT_EQ(before, "Ors\xE9g l ?");
}

TEST(ToCharsetBytes, MultiByteAndStatefulCodePagesRoundTrip)
{
    const std::string text = "日本語のテキスト, ASCII? 中文";
    for (std::uint32_t cp : {65001u, 932u, 51932u, 54936u, 1200u, 1201u, 12000u, 65000u}) {
        // ASSERT stops the test if a converter is missing, since the round trip would fail for an
        // unrelated reason.
        ASSERT_TRUE(IsCodePageAvailable(cp)) << cp;
        EXPECT_EQ(CodePageToUtf8(ToCharsetBytes(text, cp), cp), text) << cp;
    }
    // ISO-2022-JP: a run ends in ASCII, so it decodes on its own.
    const std::string jis = ToCharsetBytes("日本 abc 語", 50220);
    EXPECT_EQ(jis, "\x1B$BF|K\\\x1B(B abc \x1B$B8l\x1B(B");
    EXPECT_EQ(CodePageToUtf8(jis, 50220), "日本 abc 語");
    // A missing character inside a shifted run keeps the shift state.
    EXPECT_EQ(CodePageToUtf8(ToCharsetBytes("日☃本", 50220), 50220), "日?本");
    // In UTF-7, '+' opens an encoded run, so a literal '+' must survive the round trip.
    EXPECT_EQ(CodePageToUtf8(ToCharsetBytes("a+b ő", 65000), 65000), "a+b ő");
}

TEST(ToCharsetBytes, MultiByteCharacterLengths)
{
    struct Case {
        std::string bytes;
        std::uint32_t cp;
        std::size_t len;
    };
    // CharByteLength measures the character at offset 0. A truncated UTF-8 lead counts only the
    // bytes present, and an ISO-2022-JP escape sequence counts as 1.
    for (const auto& c : std::initializer_list<Case>{{"a", 65001, 1},
                                                     {"ő", 65001, 2},
                                                     {"日", 65001, 3},
                                                     {"😀", 65001, 4},
                                                     {"\xE6\x97", 65001, 2},
                                                     {ToCharsetBytes("日", 932), 932, 2},
                                                     {"\xA5", 932, 1},
                                                     {ToCharsetBytes("日", 51932), 51932, 2},
                                                     {"\x8F\xA1\xA1", 51932, 3},
                                                     {ToCharsetBytes("日", 54936), 54936, 2},
                                                     {ToCharsetBytes("😀", 54936), 54936, 4},
                                                     {ToCharsetBytes("😀", 1200), 1200, 4},
                                                     {ToCharsetBytes("a", 1201), 1201, 2},
                                                     {"\xE1", 28591, 1},
                                                     {"\x1B$B", 50220, 1}})
        EXPECT_EQ(CharByteLength(c.bytes, 0, c.cp), c.len) << c.cp;
}

TEST(HasNonTextBytes, OnlyTabCrLfAndPrintableAsciiAreText)
{
    EXPECT_FALSE(HasNonTextBytes("Plain text\twith tab\r\nand lines\n"));
    EXPECT_FALSE(HasNonTextBytes(""));
    EXPECT_FALSE(HasNonTextBytes(" ~"));
    // Every byte value is tried. Only 9, 10, 13 and 32 to 126 are text, so DEL and every byte from
    // 128 up, UTF-8 included, count as non-text.
    for (unsigned b = 0; b < 256; ++b) {
        const bool text = b == 9 || b == 10 || b == 13 || (b >= 32 && b <= 126);
        EXPECT_EQ(HasNonTextBytes(std::string("abc") + static_cast<char>(b)), !text) << b;
    }
}

} // namespace
} // namespace postrix
