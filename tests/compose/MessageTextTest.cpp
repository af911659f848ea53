// The message text's transfer-encoding choice and its lines.
#include "smtp/MessageText.h"

#include <gtest/gtest.h>

#include <vector>

namespace postrix {
namespace {

using enum TSmtpDefaultEncoding;

// Reads every remaining line through HasLines and NextLineAsString, so the text must already be
// set; a text with no lines yields an empty vector.
std::vector<std::string> linesOf(TSmtpMessageText& t)
{
    std::vector<std::string> out;
    while (t.HasLines())
        out.push_back(t.NextLineAsString());
    return out;
}

TEST(MessageText, TransferEncodingFollowsContentAndSettings)
{
    struct Case {
        const char* text;
        TSmtpDefaultEncoding requested;
        bool allow8Bit;
        TSmtpDefaultEncoding chosen;
    };
    // Read row by row: text without high bytes drops an 8bit request to 7bit; bytes above 127
    // raise a 7bit request to 8bit when 8-bit is allowed and to quoted-printable when not;
    // quoted-printable and base64 requests stand for plain text; an empty text ends at 7bit even
    // when base64 was asked for.
    const Case cases[] = {
        {"plain\r\n", smtpEnc7bit, true, smtpEnc7bit},
        {"plain\r\n", smtpEnc8bit, true, smtpEnc7bit},
        {"caf\xC3\xA9\r\n", smtpEnc7bit, true, smtpEnc8bit},
        {"caf\xC3\xA9\r\n", smtpEnc7bit, false, smtpEncQuotedPrintable},
        {"caf\xC3\xA9\r\n", smtpEnc8bit, false, smtpEncQuotedPrintable},
        {"plain\r\n", smtpEncQuotedPrintable, true, smtpEncQuotedPrintable},
        {"plain\r\n", smtpEncBase64, true, smtpEncBase64},
        {"", smtpEncBase64, true, smtpEnc7bit},
    };
    for (const auto& c : cases) {
        TSmtpMessageText t;
        // Only the requested encoding and the 8-bit permission vary between rows; the other
        // arguments, including the column of 76, stay fixed.
        t.SetText(c.text, 28591, false, true, c.requested, c.allow8Bit, false, 76);
        EXPECT_EQ(t.TransferEncoding(), c.chosen) << c.text << " " << static_cast<int>(c.requested);
    }
}

TEST(MessageText, PlainLinesAreTrimmedAndCutOnlyWhenLong)
{
    TSmtpMessageText t;
    const std::string longWord(2000, 'x');
    t.SetText("  indented\r\n\tTabbed  \r\n   \r\n.dot\r\n" + longWord + "\r\n", 28591, false, true, smtpEnc7bit, true,
              false, 76);
    const auto lines = linesOf(t);
    // Six lines come out: leading and trailing spaces and tabs are trimmed, the blank line becomes
    // empty, and the dot-led line carries no dot-stuffing.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "indented");
    EXPECT_EQ(lines[1], "Tabbed");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], ".dot");
    // Wrapping is off here, yet the 2000-character line is still cut: the first piece holds 1022
    // characters and the rest, 2000 - 1022 = 978, follows as its own line.
    EXPECT_EQ(lines[4], std::string(1022, 'x'));
    EXPECT_EQ(lines[5], std::string(978, 'x'));
}

TEST(MessageText, WrappedLinesStayWithinTheColumn)
{
    std::string words;
    // Each repeat adds 16 characters, so the loop stops at 208 characters, well over the 76 column
    // and full of spaces, commas, dots and hyphens to break at.
    while (words.size() < 200)
        words += "word, and-more. ";
    TSmtpMessageText t;
    // The true seventh argument turns wrapping on; the second line is a single 200-character run
    // with nothing to break at.
    t.SetText(words + "\r\n" + std::string(200, 'y') + "\r\n", 28591, false, true, smtpEnc7bit, true, true, 76);
    const auto lines = linesOf(t);
    ASSERT_GE(lines.size(), 4u);
    // The last line is left out of the width check because it is the unbreakable run checked
    // below.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        EXPECT_LE(lines[i].size(), 76u) << lines[i];
    EXPECT_EQ(lines.back(), std::string(200, 'y')) << "a word without break characters is sent whole";
}

TEST(MessageText, QuotedPrintableAndBase64Lines)
{
    TSmtpMessageText qp;
    std::string text;
    // Each repeat is 10 bytes ending in an equals sign and a line end, 200 bytes in all, so
    // quoting must escape and break it over several lines.
    for (int i = 0; i < 20; ++i)
        text += "\xC3\xA1rv\xC3\xADz=\r\n";
    qp.SetText(text, 28591, false, true, smtpEnc7bit, false, false, 76);
    const auto qpLines = linesOf(qp);
    ASSERT_GT(qpLines.size(), 1u);
    // Every line stays within 75 characters, and each but the last ends with '=', the
    // quoted-printable soft line break.
    for (std::size_t i = 0; i < qpLines.size(); ++i) {
        EXPECT_LE(qpLines[i].size(), 75u);
        if (i + 1 < qpLines.size()) {
            EXPECT_EQ(qpLines[i].back(), '=');
        }
    }
    // The expected start shows each two-byte input sequence escaped as a single byte, the equals
    // sign as =3D and the carriage return as =0D.
    EXPECT_EQ(qpLines[0].substr(0, 15), "=E1rv=EDz=3D=0D");

    TSmtpMessageText b64;
    // 100 'a' bytes plus CR LF are 102 bytes, 34 groups of three, so 136 base64 characters: one
    // full line of 76 and one of 60.
    b64.SetText(std::string(100, 'a') + "\r\n", 28591, false, true, smtpEncBase64, true, false, 76);
    const auto b64Lines = linesOf(b64);
    ASSERT_EQ(b64Lines.size(), 2u);
    EXPECT_EQ(b64Lines[0].size(), 76u);
    EXPECT_EQ(b64Lines[0].substr(0, 8), "YWFhYWFh");
}

} // namespace
} // namespace postrix
