// The line breaker and the header folders.
#include "platform/text/CodePage.h"
#include "smtp/Charsets.h"
#include "smtp/Encoders.h"

#include "DecodeHelpers.h"

#include <gtest/gtest.h>

namespace postrix {
namespace {

// Calls WrapNextPiece over and over on the same 1-based index, collecting each returned piece;
// every call must move index forward, or this loop never ends. The std::string instantiation
// passes the code page and multi-byte flag, while the UTF-16 one uses the overload that takes
// neither.
template <typename Str, typename View>
std::vector<Str> allPieces(View s, View breakStr, const ByteSet& breaks, int maxCol, const ByteSet& quotes, bool force,
                           std::uint32_t cp = 0, bool multiByte = false)
{
    std::vector<Str> pieces;
    // Positions are 1-based, so the first byte is position 1 and an index above s.size() means
    // nothing is left.
    std::size_t index = 1;
    while (index <= s.size()) {
        if constexpr (std::is_same_v<Str, std::string>)
            pieces.push_back(WrapNextPiece(s, breakStr, breaks, maxCol, quotes, index, force, cp, multiByte));
        else
            pieces.push_back(WrapNextPiece(s, breakStr, breaks, maxCol, quotes, index, force));
    }
    // A walk may finish either way: the call reports exhaustion, or the index ends just past the
    // last position.
    EXPECT_TRUE(index == kIndexExhausted || index == s.size() + 1) << index;
    return pieces;
}

// Byte-string form of allPieces, so the table tests need no template arguments.
std::vector<std::string> bytePieces(std::string_view s, std::string_view breakStr, const ByteSet& breaks, int maxCol,
                                    const ByteSet& quotes, bool force, std::uint32_t cp = 0, bool multiByte = false)
{
    return allPieces<std::string, std::string_view>(s, breakStr, breaks, maxCol, quotes, force, cp, multiByte);
}

using Pieces = std::vector<std::string>;

TEST(WrapNextPiece, BreaksAfterTheLastBreakCharacterWithinMaxCol)
{
    // breakStr always ends a piece and is dropped, breaks holds the characters after which a line
    // may be cut, maxCol is the column limit, quotes holds the characters that open and close
    // spans where breaks are ignored, and force allows a cut inside a word.
    struct Case {
        const char* text;
        const char* breakStr;
        const char* breaks;
        int maxCol;
        const char* quotes;
        bool force;
        Pieces want;
    };
    // Worked case: in "alpha beta gamma" with maxCol 8, "alpha " takes 6 columns and adding "beta
    // " would make 11, so the first piece ends after the blank at column 6; with maxCol 11, "alpha
    // beta " fits exactly. The empty text gives no pieces because index 1 already exceeds its size
    // 0.
    const Case cases[] = {
        {"alpha beta gamma", "\r\n", " ", 8, "", false, {"alpha ", "beta ", "gamma"}},
        {"alpha beta gamma", "\r\n", " ", 11, "", false, {"alpha beta ", "gamma"}},
        // A break string always ends a piece and is dropped.
        {"one\r\ntwo three\r\n\r\nfour", "\r\n", " ", 80, "", false, {"one", "two three", "", "four"}},
        // CR LF right after the break character is skipped when the piece ends there.
        {"alpha,\r\nbeta", "\r\n\t", ",", 3, "", false, {"alpha,", "beta"}},
        // A word longer than MaxCol runs on to the next break character.
        {"abcdefghij klm", "\r\n", " ", 4, "", false, {"abcdefghij ", "klm"}},
        // ... unless the break is forced.
        {"abcdefghij klm", "\r\n", " ", 4, "", true, {"abcd", "efgh", "ij ", "klm"}},
        // Address lists: quoted display names keep their commas and semicolons.
        {"\"Doe, John\" <jd@x.hu>, 'A;B' <ab@x.hu>; c@x.hu",
         "\r\n",
         ",;",
         1,
         "\"'",
         false,
         {"\"Doe, John\" <jd@x.hu>,", " 'A;B' <ab@x.hu>;", " c@x.hu"}},
        // A different quote character inside an open quote changes nothing.
        {"\"it's, fine\", next", "\r\n", ",", 1, "\"'", false, {"\"it's, fine\",", " next"}},
        // Forced break: cut just before an opening quote.
        {"abc\"de fg\"hij", "\r\n", "", 5, "\"", true, {"abc", "\"de fg\"", "hij"}},
        {"", "\r\n", " ", 8, "", false, {}},
    };
    // Each ByteSet is built from the C string of its characters; a failure prints the text and the
    // limit.
    for (const Case& c : cases)
        EXPECT_EQ(bytePieces(c.text, c.breakStr, ByteSet{c.breaks}, c.maxCol, ByteSet{c.quotes}, c.force), c.want)
            << c.text << " / " << c.maxCol;
}

TEST(WrapNextPiece, ForcedBreakCutsLongLinesIntoExactlyMaxCol)
{
    // 2000 bytes with no break character, so only the forced cut can split it.
    const std::string line(2000, 'x');
    for (int maxCol : {1, 16, 76, 1022}) {
        const Pieces pieces = bytePieces(line, "\r\n", ByteSet{" "}, maxCol, ByteSet{}, true);
        // Ceiling division: for maxCol 76 that is (2000 + 75) / 76 = 27 pieces, 26 of 76 bytes and
        // a last one of 24; for 1022 it is two pieces of 1022 and 978.
        ASSERT_EQ(pieces.size(), (2000 + maxCol - 1) / static_cast<std::size_t>(maxCol));
        // The last piece holds the remainder, so only the full pieces before it are checked.
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i)
            EXPECT_EQ(pieces[i].size(), static_cast<std::size_t>(maxCol));
    }
}

TEST(WrapNextPiece, ExhaustedIndexAndRepeatedCalls)
{
    std::size_t index = 1;
    // The whole text fits in one piece, so this single call also marks the index exhausted.
    EXPECT_EQ(WrapNextPiece("short", "\r\n", ByteSet{" "}, 76, ByteSet{}, index, false, 0, false), "short");
    EXPECT_EQ(index, kIndexExhausted);
    // Once exhausted, a further call returns an empty piece and leaves the index as it is.
    EXPECT_EQ(WrapNextPiece("short", "\r\n", ByteSet{" "}, 76, ByteSet{}, index, false, 0, false), "");
    EXPECT_EQ(index, kIndexExhausted);
    // Positions are 1-based; 0 is misuse.
    index = 0;
    EXPECT_THROW(WrapNextPiece("short", "\r\n", ByteSet{" "}, 76, ByteSet{}, index, false, 0, false),
                 std::out_of_range);
    // The quoted-printable and Base64 piece encoders share the 1-based rule and reject position 0
    // the same way.
    EXPECT_THROW(QpEncodePiece("short", 76, ByteSet{}, false, 0, true, index, false), std::out_of_range);
    EXPECT_THROW(Base64EncodePiece("short", 76, index), std::out_of_range);
}

TEST(WrapNextPiece, MultiByteCharactersAreNeverSplit)
{
    // A fixed seed keeps the random texts the same on every run.
    std::mt19937 rng(8);
    for (std::uint32_t cp : {65001u, 932u, 54936u}) {
        for (int round = 0; round < 60; ++round) {
            const std::string utf8 = testing::randomUtf8(rng, 1 + rng() % 120);
            // Random UTF-8 is turned into each code page's bytes, and the pieces are cut with
            // multi-byte awareness on and no break characters, so every cut is a forced one.
            const std::string text = ToCharsetBytes(utf8, cp);
            const int maxCol = 1 + static_cast<int>(rng() % 30);
            const Pieces pieces = bytePieces(text, "\r\n", ByteSet{}, maxCol, ByteSet{}, true, cp, true);
            std::string joined;
            for (const std::string& p : pieces) {
                // Up to three bytes beyond maxCol are tolerated so that a character begun near the
                // limit can finish in the same piece.
                EXPECT_LE(p.size(), static_cast<std::size_t>(maxCol) + 3);
                // Each piece converts back on its own: no character was cut.
                EXPECT_EQ(ToCharsetBytes(CodePageToUtf8(p, cp), cp), p) << cp;
                joined += p;
            }
            // Joining the pieces must give back the input, so no byte was lost or doubled at a
            // cut.
            EXPECT_EQ(joined, text);
        }
    }
}

TEST(WrapNextPiece, Utf16VariantKeepsSurrogatePairsAndQuotes)
{
    // Each emoji is a surrogate pair, so a forced cut at 3 units would fall inside the second
    // pair; it is kept whole, giving pieces of 4, 4 and 2 code units.
    const std::u16string text = u"😀😀😀😀😀"; // ten code units
    const auto pieces = allPieces<std::u16string, std::u16string_view>(text, u"\r\n", ByteSet{}, 3, ByteSet{}, true);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], u"😀😀");
    EXPECT_EQ(pieces[2], u"😀");
    // A code unit of 256 or more is never a break character, whatever its low byte.
    const std::u16string names = u"ab\u012Ccd, ef";
    const auto items =
        allPieces<std::u16string, std::u16string_view>(names, u"\r\n", ByteSet{","}, 1, ByteSet{}, false);
    // The blank after the comma starts the second piece, as in the byte variant.
    EXPECT_EQ(items, (std::vector<std::u16string>{u"ab\u012Ccd,", u" ef"}));
}

TEST(FoldHeaderLine, LongLinesFoldAtBreakCharactersWithTabContinuations)
{
    // Twelve quoted-name addresses joined by ", " make a line far longer than one header line.
    std::string line = "To: ";
    for (int i = 0; i < 12; ++i)
        line += "\"Person " + std::to_string(i) + "\" <person" + std::to_string(i) + "@example.hu>, ";
    line += "last@example.hu";
    std::vector<std::string> lines;
    FoldHeaderLine(lines, line);
    ASSERT_GT(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("To: "));
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Each continuation line is a TAB plus at most 76 columns, so 77 bytes is the bound.
        EXPECT_LE(lines[i].size(), 76u + 1) << lines[i]; // TAB + at most 76
        if (i > 0) {
            EXPECT_EQ(lines[i][0], '\t');
        }
        // Each continuation's leading TAB is swapped back for one blank, which rebuilds the line
        // exactly when each fold replaced one blank with a line break and TAB.
        joined += (i > 0 ? " " : "") + lines[i].substr(i > 0 ? 1 : 0);
    }
    // Only one blank at each fold point was dropped.
    EXPECT_EQ(joined, line);
}

TEST(FoldHeaderLine, EmbeddedFoldsAlwaysEndAPieceAndEmptyLinesAddNothing)
{
    std::vector<std::string> lines;
    // An empty line adds no entry.
    FoldHeaderLine(lines, "");
    EXPECT_TRUE(lines.empty());
    // The embedded CR LF TAB ends the first piece, and the trailing blanks, like the blank before
    // the fold in the UTF-16 case, are not kept.
    FoldHeaderLine(lines, "Subject: =?utf-8?Q?a?=\r\n\t=?utf-8?Q?b?=  ");
    EXPECT_EQ(lines, (std::vector<std::string>{"Subject: =?utf-8?Q?a?=", "\t=?utf-8?Q?b?="}));

    std::vector<std::u16string> wide;
    FoldHeaderLine(wide, u"Subject: short \r\n\tsecond");
    EXPECT_EQ(wide, (std::vector<std::u16string>{u"Subject: short", u"\tsecond"}));
}

TEST(FoldHeaderLine, ByteAndUtf16VariantsAgree)
{
    std::mt19937 rng(76);
    for (int round = 0; round < 50; ++round) {
        std::string line = "X-Test: ";
        const std::size_t words = rng() % 40;
        for (std::size_t i = 0; i < words; ++i)
            line += std::string(1 + rng() % 14, static_cast<char>('a' + rng() % 26)) + " ,;>]\t"[rng() % 6];
        std::vector<std::string> bytes;
        std::vector<std::u16string> wide;
        FoldHeaderLine(bytes, line);
        FoldHeaderLine(wide, Utf8ToUtf16(line));
        // Same line count, and each byte line converted to UTF-16 equals its wide counterpart, so
        // both variants cut at the same places.
        ASSERT_EQ(bytes.size(), wide.size());
        for (std::size_t i = 0; i < bytes.size(); ++i)
            EXPECT_EQ(Utf8ToUtf16(bytes[i]), wide[i]);
    }
}

TEST(FoldLongParameter, CutsIntoPiecesOfAboutMaxCol)
{
    const std::string name = "Nagyon_hosszu_mellekletnev_amely_tobb_sorba_kerul_2026_december_havi_jelentes_final.pdf";
    // The name has no break characters, so FoldLongParameter must cut it by length and join the
    // pieces with CR LF TAB.
    const std::string folded = FoldLongParameter(name, 63);
    std::string joined;
    std::size_t pos = 0;
    while (true) {
        const std::size_t sep = folded.find("\r\n\t", pos);
        const std::string piece = folded.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos);
        // One byte more than the maxCol of 63 is allowed per piece.
        EXPECT_LE(piece.size(), 64u);
        joined += piece;
        if (sep == std::string::npos)
            break;
        // Skips the three bytes of the CR LF TAB separator.
        pos = sep + 3;
    }
    EXPECT_EQ(joined, name);
    // The name is longer than 63, so at least one fold must appear.
    EXPECT_NE(folded.find("\r\n\t"), std::string::npos);
    // A name that fits comes back unchanged, with no separator.
    EXPECT_EQ(FoldLongParameter("short.txt", 63), "short.txt");
}

} // namespace
} // namespace postrix
