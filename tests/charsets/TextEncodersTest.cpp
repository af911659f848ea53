// Quoted-printable and base64 pieces of text and the RFC 2047 encoded words, checked
// against the reference decoders and, for encoded words, against Python's email package.
#include "platform/text/CodePage.h"
#include "smtp/Charsets.h"
#include "smtp/Encoders.h"

#include "DecodeHelpers.h"
#include "support/ScratchDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace postrix {
namespace {

using testing::parseEncodedWords;
using testing::qpDecode;

// Calls QpEncodePiece until its 1-based index passes the end of s, collecting each piece; an index
// that does not move is reported and ends the loop, so a stalled encoder cannot hang the test.
std::vector<std::string> qpPieces(std::string_view s, int maxCol, const ByteSet& specials, bool multiByte,
                                  std::uint32_t cp, bool fold = true, bool underscore = false)
{
    std::vector<std::string> pieces;
    std::size_t index = 1;
    while (index <= s.size()) {
        const std::size_t before = index;
        pieces.push_back(QpEncodePiece(s, maxCol, specials, multiByte, cp, fold, index, underscore));
        if (index == before) {
            ADD_FAILURE() << "no progress at " << index;
            break;
        }
    }
    return pieces;
}

TEST(QpEncodePiece, EncodesWhatMustBeEncoded)
{
    struct Case {
        std::string in;
        const char* specials;
        bool underscore;
        const char* out;
    };
    // Cases: '=' is encoded; a blank in specials becomes "_" with underscores allowed and =20
    // without; CR, LF and tab are encoded while ~ stays; bytes 0x7F and above are encoded;
    // characters listed in specials are encoded.
    for (const auto& c :
         std::initializer_list<Case>{{"a=b", "", false, "a=3Db"},
                                     {"a b", " ", true, "a_b"},
                                     {"a b", "", true, "a b"}, // a blank that need not be encoded stays a blank
                                     {"a b", " ", false, "a=20b"},
                                     {"line\r\nnext\t~", "", false, "line=0D=0Anext=09~"},
                                     {"\xE1rv\xEDz\x7F", "", false, "=E1rv=EDz=7F"},
                                     {"(x)", "()", false, "=28x=29"}}) {
        std::size_t index = 1;
        // Input this short fits one piece at 75 columns, so no soft break is appended.
        EXPECT_EQ(QpEncodePiece(c.in, 75, ByteSet{c.specials}, false, 28591, true, index, c.underscore), c.out) << c.in;
        // On return index points one past the last byte consumed, size + 1 when all was taken.
        EXPECT_EQ(index, c.in.size() + 1);
    }
}

TEST(QpEncodePiece, PiecesStayWithinMaxColAndEndInSoftBreaks)
{
    std::string text;
    // Every third byte is 0xE9, written as the three characters =E9, so pieces break at varying
    // places.
    for (int i = 0; i < 200; ++i)
        text.push_back(i % 3 == 0 ? '\xE9' : static_cast<char>('a' + i % 26));
    const auto pieces = qpPieces(text, 75, ByteSet{}, false, 28591);
    ASSERT_GT(pieces.size(), 2u);
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_LE(pieces[i].size(), 75u);
        // Every piece but the last ends in a soft break.
        EXPECT_EQ(pieces[i].back() == '=', i + 1 < pieces.size());
        joined += pieces[i] + (i + 1 < pieces.size() ? "\r\n" : "");
    }
    EXPECT_EQ(qpDecode(joined), text);
    // Without folding one piece holds everything, also when every byte is encoded.
    std::size_t index = 1;
    const std::string all8bit(300, '\xE9');
    // Unfolded, maxCol 10 is ignored: 300 bytes of 0xE9 become 300 × 3 = 900 characters in one
    // piece.
    EXPECT_EQ(QpEncodePiece(all8bit, 10, ByteSet{}, false, 28591, false, index, false).size(), 900u);
    EXPECT_EQ(index, 301u);
}

TEST(QpEncodePiece, RoundTripsRandomInputAtEveryLimit)
{
    std::mt19937 rng(2045);
    for (int round = 0; round < 400; ++round) {
        const bool utf8 = round % 2 == 0;
        // Even rounds use UTF-8 text with the multibyte flag set, odd rounds arbitrary bytes with
        // it cleared; both pass code page 65001.
        const std::string text = utf8 ? testing::randomUtf8(rng, rng() % 150) : testing::randomBytes(rng, rng() % 300);
        const int maxCol = static_cast<int>(rng() % 90); // below 16 counts as 16
        const auto pieces = qpPieces(text, maxCol, ByteSet{" ?"}, utf8, 65001);
        std::string joined;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            ASSERT_LE(pieces[i].size(), static_cast<std::size_t>(std::max(maxCol, 16)));
            const auto decoded = qpDecode(pieces[i]);
            ASSERT_TRUE(decoded);
            if (utf8) {
                // A piece decoded alone is valid UTF-8 only if no multibyte character straddles
                // two pieces.
                ASSERT_TRUE(testing::isValidUtf8(*decoded)) << "a character was split";
            }
            joined += (i > 0 ? "\r\n" : "") + pieces[i];
        }
        ASSERT_EQ(qpDecode(joined), text);
    }
}

TEST(Base64EncodePiece, LinesOf76DecodeToTheInput)
{
    std::mt19937 rng(57);
    for (std::size_t n : {0u, 1u, 2u, 3u, 56u, 57u, 58u, 1000u}) {
        const std::string data = testing::randomBytes(rng, n);
        std::size_t index = 1;
        std::string joined;
        // The index is 1-based, so empty data makes no call and decodes to empty.
        while (index <= data.size()) {
            const std::string piece = Base64EncodePiece(data, 76, index);
            // Every piece but the last is exactly 76 characters, that is 57 input bytes.
            EXPECT_TRUE(piece.size() == 76 || index > data.size()) << piece.size();
            joined += piece;
        }
        EXPECT_EQ(testing::base64DecodeOpenSsl(joined), data);
    }
    std::size_t index = 1;
    EXPECT_EQ(Base64EncodePiece("foobar", 5, index), "Zm9vYmFy"); // two groups reach 5 characters
}

TEST(HdrEncodeInLine, ExactWords)
{
    // The Latin-1 bytes are C1 72 76 ED 7A: Q writes C1 and ED as =C1 and =ED, and B gives
    // wXJ27Xo= for the five bytes.
    const std::string arviz = ToCharsetBytes("Árvíz", 28591);
    EXPECT_EQ(HdrEncodeInLine(arviz, kRfc822Specials, 'Q', false, 28591, false, 67, "iso-8859-1"),
              "=?iso-8859-1?Q?=C1rv=EDz?=");
    EXPECT_EQ(HdrEncodeInLine(arviz, kRfc822Specials, 'B', false, 28591, false, 67, "iso-8859-1"),
              "=?iso-8859-1?B?wXJ27Xo=?=");
    // The charset name is lower-cased in the word; Ő, é and ő are D5, E9 and F5 in ISO-8859-2,
    // blanks become "_", and the comma and parentheses from kRfc822Specials are encoded.
    EXPECT_EQ(HdrEncodeInLine(ToCharsetBytes("Ő és ő, (x)", 28592), kRfc822Specials, 'Q', false, 28592, false, 67,
                              "ISO-8859-2"),
              "=?iso-8859-2?Q?=D5_=E9s_=F5=2C_=28x=29?=");
    // An empty value yields no word at all.
    EXPECT_EQ(HdrEncodeInLine("", kRfc822Specials, 'Q', false, 28591, true, 67, "iso-8859-1"), "");
}

TEST(HdrEncodeInLine, RejectsBadCharsetAndEncoding)
{
    try {
        HdrEncodeInLine("x", kRfc822Specials, 'Q', false, 28591, false, 67, "x");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Function 'HdrEncodeInLine', invalid CharSet: x");
    }
    try {
        // Lower-case 'q' is rejected even with a valid charset.
        HdrEncodeInLine("x", kRfc822Specials, 'q', false, 28591, false, 67, "utf-8");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Function 'HdrEncodeInLine', invalid EncType: q");
    }
}

// One random header: the text, the code page and charset name handed to the encoder, the encoding
// letter, whether to fold, and the column limit.
struct HeaderCase {
    std::string text; // UTF-8
    std::uint32_t cp;
    std::string charset;
    char enc;
    bool fold;
    int maxCol;
    std::string encoded; // filled by the test
};

// Encodes the way the header composer does: the wide encoder for converter code pages
// and UTF-7, the byte encoder for the rest.
std::string encodeHeader(const HeaderCase& c)
{
    // The byte encoder gets its input already converted by ToCharsetBytes; the wide encoder takes
    // the UTF-8 text directly.
    if (IsConverterCodePage(c.cp) || c.cp == kCodePageUtf7)
        return HdrEncodeInLineWide(c.cp, c.charset, c.enc, c.maxCol, c.fold, c.text);
    return HdrEncodeInLine(ToCharsetBytes(c.text, c.cp), kRfc822Specials, c.enc, IsMultiByteCP(c.cp), c.cp, c.fold,
                           c.maxCol, c.charset);
}

std::vector<HeaderCase> randomHeaderCases(std::size_t count)
{
    struct Cs {
        std::uint32_t cp;
        const char* name;
    };
    // The eight charsets are cycled by index, mixing single-byte, multibyte and stateful ISO-2022
    // and UTF-7 encodings.
    const Cs charsets[] = {{28591, "iso-8859-1"}, {28592, "ISO-8859-2"},  {65001, "utf-8"}, {932, "shift_jis"},
                           {54936, "gb18030"},    {50220, "iso-2022-jp"}, {65000, "utf-7"}, {50225, "iso-2022-kr"}};
    // A fixed seed and left-to-right evaluation inside the braced list make the cases repeatable;
    // because each call reseeds, the 120 cases of the Python test equal the first 120 of the 400.
    std::mt19937 rng(2047);
    std::vector<HeaderCase> cases;
    for (std::size_t i = 0; i < count; ++i) {
        const Cs& cs = charsets[i % std::size(charsets)];
        std::string text = testing::randomUtf8(rng, 1 + rng() % 90);
        // The round trip drops what the code page cannot hold, so the expected text equals what
        // decoding can give back.
        text = CodePageToUtf8(ToCharsetBytes(text, cs.cp), cs.cp); // what the charset can carry
        const bool wide = IsConverterCodePage(cs.cp) || cs.cp == kCodePageUtf7;
        // The wide encoder needs room for one character and its shift sequences.
        const int maxCol = (wide ? 44 : 20) + static_cast<int>(rng() % 60);
        // The encoding is B or Q at random, and three cases in four fold.
        cases.push_back({text, cs.cp, cs.name, rng() % 2 ? 'B' : 'Q', rng() % 4 != 0, maxCol, {}});
    }
    return cases;
}

TEST(HdrEncodeInLine, WordsDecodeToTheTextAndLinesKeepTheirLimits)
{
    for (HeaderCase c : randomHeaderCases(400)) {
        c.encoded = encodeHeader(c);
        const auto words = parseEncodedWords(c.encoded);
        ASSERT_TRUE(words) << c.encoded;
        std::string joined;
        const bool wide = IsConverterCodePage(c.cp) || c.cp == kCodePageUtf7;
        for (const auto& w : *words) {
            // Words carry the charset name lower-cased, whatever case the caller gave.
            EXPECT_EQ(w.charset, testing::asciiLowerForTest(c.charset));
            EXPECT_EQ(w.encoding, c.enc);
            if (c.fold) {
                const std::size_t prefix = c.charset.size() + 7;
                // Limits by path: wide words stay within maxCol − 4, B words within max(maxCol,
                // 25) − 2, and Q words within max(maxCol, 25) or the prefix plus 16 if that is
                // larger; for utf-8 the "=?", "?Q?" and "?=" add 7 to give a prefix of 12, so
                // maxCol 20 allows 28 in Q and 23 in B.
                const std::size_t limit = wide           ? c.maxCol - 4
                                          : c.enc == 'B' ? std::max(c.maxCol, 25) - 2
                                                         : std::max<std::size_t>(std::max(c.maxCol, 25), prefix + 16);
                EXPECT_LE(w.length, limit) << c.encoded;
            }
            // Every word decodes on its own: no character or shift sequence is cut.
            const std::string part = CodePageToUtf8(w.bytes, c.cp);
            // Decoding a word alone and converting it back must reproduce its bytes exactly.
            EXPECT_EQ(ToCharsetBytes(part, c.cp), w.bytes) << c.encoded;
            joined += w.bytes;
        }
        EXPECT_EQ(CodePageToUtf8(joined, c.cp), c.text) << c.encoded;
        // Unfolded, the byte encoder puts everything in one word; the wide encoder is not held to
        // this here.
        if (!c.fold && !wide) {
            EXPECT_EQ(words->size(), 1u) << c.encoded;
        }
    }
}

TEST(HdrEncodeInLine, PythonEmailPackageDecodesTheWords)
{
    auto cases = randomHeaderCases(120);
    const testenv::ScratchDir scratch("postrix-ew");
    const auto& dir = scratch.dir();
    {
        std::ofstream in(dir / "words.txt", std::ios::binary);
        for (HeaderCase& c : cases) {
            c.encoded = encodeHeader(c);
            // Folds become a space so each header fits one line of the input file; decode_header
            // still sees adjacent words separated by whitespace.
            std::string oneLine = c.encoded;
            for (std::size_t p; (p = oneLine.find("\r\n\t")) != std::string::npos;)
                oneLine.replace(p, 3, " ");
            in << oneLine << '\n';
        }
    }
    // The script decodes each part with its charset, or ascii when there is none, and writes
    // newlines inside a value as backslash-n so each case stays one output line.
    const std::string script =
        "import sys\n"
        "from email.header import decode_header\n"
        "out = open(sys.argv[2], 'w', encoding='utf-8', newline='\\n')\n"
        "for line in open(sys.argv[1], encoding='ascii'):\n"
        "    parts = decode_header(line.rstrip('\\n'))\n"
        "    out.write(''.join(b.decode(cs or 'ascii') for b, cs in parts).replace('\\n', '\\\\n') + '\\n')\n";
    {
        // The temporary stream closes at the end of the statement, so the script is complete on
        // disk before python3 runs; the scope around the word file does the same for it.
        std::ofstream(dir / "decode.py") << script;
    }
    const std::string cmd = "python3 " + (dir / "decode.py").string() + " " + (dir / "words.txt").string() + " " +
                            (dir / "decoded.txt").string();
    // Needs python3 on the path, and any nonzero exit status fails the test.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream out(dir / "decoded.txt", std::ios::binary);
    std::string line;
    for (const HeaderCase& c : cases) {
        ASSERT_TRUE(std::getline(out, line));
        std::string want = c.text;
        // The expected text gets the same newline escaping; p += 2 steps past the inserted
        // backslash and n.
        for (std::size_t p = 0; (p = want.find('\n', p)) != std::string::npos; p += 2)
            want.replace(p, 1, "\\n");
        EXPECT_EQ(line, want) << c.charset << " " << c.encoded;
    }
}

TEST(HdrEncodeInLineWide, StatefulWordsEachReturnToAscii)
{
    const std::string text = "日本語のテキストはとても長いので、いくつかの単語に分かれます。";
    for (char enc : {'B', 'Q'}) {
        const std::string encoded = HdrEncodeInLineWide(50220, "ISO-2022-JP", enc, 40, true, text);
        const auto words = parseEncodedWords(encoded);
        ASSERT_TRUE(words) << encoded;
        ASSERT_GT(words->size(), 2u);
        std::string joined;
        for (const auto& w : *words) {
            EXPECT_EQ(w.charset, "iso-2022-jp");
            // 36 is the wide limit, maxCol − 4.
            EXPECT_LE(w.length, 36u);
            // Each word ends with ESC ( B, the switch back to ASCII, so it decodes without the
            // words before it.
            EXPECT_TRUE(w.bytes.ends_with("\x1B(B")) << encoded;
            joined += CodePageToUtf8(w.bytes, 50220);
        }
        EXPECT_EQ(joined, text);
    }
    // Without folding the whole value is one word; a surrogate pair is never cut.
    EXPECT_EQ(parseEncodedWords(HdrEncodeInLineWide(50220, "iso-2022-jp", 'B', 40, false, text))->size(), 1u);
    const std::string emoji = "😀😀😀😀😀😀😀😀😀😀";
    // Every emoji lies outside the BMP, so UTF-7 writes it as a surrogate pair; the decoded words
    // join to the text only if no pair was split across words.
    const auto words = parseEncodedWords(HdrEncodeInLineWide(65000, "utf-7", 'B', 30, true, emoji));
    ASSERT_TRUE(words);
    std::string joined;
    for (const auto& w : *words)
        joined += CodePageToUtf8(w.bytes, 65000);
    EXPECT_EQ(joined, emoji);
    // An empty value gives no word.
    EXPECT_EQ(HdrEncodeInLineWide(50220, "iso-2022-jp", 'B', 40, true, std::string_view{}), "");
}

} // namespace
} // namespace postrix
