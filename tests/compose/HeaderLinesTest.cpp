// Header values turned into header lines: address lists, display-name quoting, encoded
// words, folding, and line breaks inside values that must not add header lines.
#include "smtp/HeaderLines.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace postrix {
namespace {

TSmtpHeaderLines latin1(bool allow8Bit = true, bool fold = false,
                        TSmtpDefaultEncoding enc = TSmtpDefaultEncoding::smtpEnc7bit)
{
    TSmtpHeaderLines h;
    h.SetDefaultEncoding(enc);
    h.Charset = "iso-8859-1";
    h.CodePage = 28591;
    h.IsMultiByteCP = false;
    h.Allow8Bit = allow8Bit;
    h.FoldLines = fold;
    return h;
}

TEST(HeaderLines, AddressListsAreSplitQuotedAndJoined)
{
    struct Case {
        const char* value;
        const char* line;
    };
    const Case cases[] = {
        {"a@x.hu; b@y.hu", "To: a@x.hu,b@y.hu"},
        {"Kovács Béla <kb@x.hu>", "To: \"Kov\xE1"
                                  "cs B\xE9la\" <kb@x.hu>"},
        {"\"Doe, John\" <j@d.com>, x@y.com", "To: \"Doe, John\" <j@d.com>,x@y.com"},
        {"Back\\slash <b@x.hu>", "To: \"Back\\\\slash\" <b@x.hu>"},
        {"user@host.hu", "To: user@host.hu"},
        {"John j@x.hu", "To: \"John\" <j@x.hu>"},
        // An apostrophe opens a quote that never closes: the rest is one item.
        {"O'Brien <ob@x.ie>, c@d.ie", "To: \"O'Brien\" <ob@x.ie>"},
        {" ,; a@b.c ;, ", "To: a@b.c"},
        // CR LF separates items; a lone line break inside an item is unfolded.
        {"a@x.hu\r\nb@y.hu", "To: a@x.hu,b@y.hu"},
        {"Evil\nBcc: victim@x.hu <e@x.hu>", "To: \"Evil Bcc: victim@x.hu\" <e@x.hu>"},
    };
    for (const auto& c : cases) {
        auto h = latin1();
        h.AddAddrHdr("To: ", c.value);
        ASSERT_EQ(h.Count(), 1u) << c.value;
        EXPECT_EQ(h.Lines()[0], c.line) << c.value;
    }
}

TEST(HeaderLines, DisplayNamesBecomeEncodedWordsWhenEightBitIsNotAllowed)
{
    auto h = latin1(false);
    h.AddAddrHdr("From: ", "Árvíz <a@x.hu>, plain <p@x.hu>");
    ASSERT_EQ(h.Count(), 1u);
    EXPECT_EQ(h.Lines()[0], "From: =?iso-8859-1?Q?=C1rv=EDz?= <a@x.hu>,\"plain\" <p@x.hu>");
}

TEST(HeaderLines, UnstructuredValues)
{
    struct Case {
        bool allow8Bit;
        TSmtpDefaultEncoding enc;
        const char* value;
        const char* line;
    };
    using enum TSmtpDefaultEncoding;
    const Case cases[] = {
        {true, smtpEnc7bit, "Árvíz tűrő", "Subject: \xC1rv\xEDz turo"},
        {false, smtpEnc7bit, "Árvíz tűrő", "Subject: =?iso-8859-1?Q?=C1rv=EDz_turo?="},
        {false, smtpEncBase64, "Árvíz", "Subject: =?iso-8859-1?B?wXJ27Xo=?="},
        {false, smtpEnc7bit, "plain ascii", "Subject: plain ascii"},
        {true, smtpEnc7bit, "", "Subject: "},
        {true, smtpEnc7bit, "hello\r\nBcc: victim@x.hu", "Subject: hello Bcc: victim@x.hu"},
        {true, smtpEnc7bit, "two\n\n\nbreaks\r", "Subject: two breaks "},
    };
    for (const auto& c : cases) {
        auto h = latin1(c.allow8Bit, false, c.enc);
        h.AddHdr("Subject: ", c.value);
        ASSERT_EQ(h.Count(), 1u) << c.value;
        EXPECT_EQ(h.Lines()[0], c.line) << c.value;
    }
}

TEST(HeaderLines, FoldedValuesStayWithinTheLineLimit)
{
    std::string subject;
    for (int i = 0; i < 30; ++i)
        subject += "szó" + std::to_string(i) + " ";
    for (bool allow8Bit : {true, false}) {
        auto h = latin1(allow8Bit, true);
        h.AddHdr("Subject: ", subject);
        ASSERT_GT(h.Count(), 1u);
        EXPECT_EQ(h.Lines()[0].rfind("Subject: ", 0), 0u);
        for (std::size_t i = 0; i < h.Count(); ++i) {
            EXPECT_LE(h.Lines()[i].size(), 76u) << h.Lines()[i];
            EXPECT_EQ(h.Lines()[i].find_first_of("\r\n"), std::string::npos);
            if (i > 0) {
                EXPECT_EQ(h.Lines()[i][0], '\t');
            }
        }
    }

    auto h = latin1(true, true);
    std::string list;
    for (int i = 0; i < 8; ++i)
        list += "Recipient Number" + std::to_string(i) + " <recipient" + std::to_string(i) + "@example.com>;";
    h.AddAddrHdr("To: ", list);
    ASSERT_GT(h.Count(), 1u);
    for (std::size_t i = 0; i < h.Count(); ++i)
        EXPECT_LE(h.Lines()[i].size(), 76u) << h.Lines()[i];
}

// What a reader gets back from folded lines: a line that begins with an inserted TAB
// loses it, a line that begins with the text's own blank keeps it.
std::string unfoldInserted(const std::vector<std::string>& lines)
{
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i)
        out += i > 0 && lines[i][0] == '\t' ? lines[i].substr(1) : lines[i];
    return out;
}

std::size_t longest(const std::vector<std::string>& lines)
{
    std::size_t n = 0;
    for (const auto& l : lines)
        n = std::max(n, l.size());
    return n;
}

// A line over 998 characters is folded although FoldLines is off: an address list after
// its separators, unstructured text before its blanks, and unfolding gives back exactly
// the line the header would have had. Lines up to 998 characters are left alone.
TEST(HeaderLines, LinesOverTheLimitAreFoldedWhateverFoldLinesSays)
{
    std::string bare, named;
    for (int i = 0; i < 300; ++i)
        bare += "op" + std::to_string(i) + "-token@example.test, ";
    for (int i = 0; i < 40; ++i)
        named += "\"Doe, John " + std::to_string(i) + "\" <j" + std::to_string(i) + "@x.hu>; ";

    auto bareList = latin1();
    bareList.AddAddrHdr("To: ", bare);
    ASSERT_GT(bareList.Count(), 50u);
    EXPECT_EQ(bareList.Lines()[0].rfind("To: op0-token@example.test,op1-token@example.test,", 0), 0u);
    EXPECT_LE(longest(bareList.Lines()), 76u);
    std::string expected = "To: ";
    for (int i = 0; i < 300; ++i)
        expected += (i ? "," : "") + std::string("op") + std::to_string(i) + "-token@example.test";
    EXPECT_EQ(unfoldInserted(bareList.Lines()), expected);
    for (std::size_t i = 1; i < bareList.Count(); ++i)
        EXPECT_EQ(bareList.Lines()[i].rfind("\top", 0), 0u) << "folded only between items: " << bareList.Lines()[i];

    auto namedList = latin1();
    namedList.AddAddrHdr("Cc: ", named);
    ASSERT_GT(namedList.Count(), 1u);
    for (std::size_t i = 1; i < namedList.Count(); ++i)
        EXPECT_EQ(namedList.Lines()[i].rfind("\t\"Doe, John ", 0), 0u) << "never inside a quoted name";
    expected = "Cc: ";
    for (int i = 0; i < 40; ++i)
        expected +=
            (i ? "," : "") + std::string("\"Doe, John ") + std::to_string(i) + "\" <j" + std::to_string(i) + "@x.hu>";
    EXPECT_EQ(unfoldInserted(namedList.Lines()), expected);

    // One item no line can hold: folded before its own blanks as well.
    std::string longName;
    for (int i = 0; i < 150; ++i)
        longName += "Name" + std::to_string(i) + " ";
    auto longItem = latin1();
    longItem.AddAddrHdr("To: ", longName + "<long@x.hu>, short@x.hu");
    EXPECT_GT(longItem.Count(), 10u);
    EXPECT_LE(longest(longItem.Lines()), 76u);
    EXPECT_EQ(unfoldInserted(longItem.Lines()),
              "To: \"" + longName.substr(0, longName.size() - 1) + "\" <long@x.hu>,short@x.hu");

    // Unstructured text: each later line begins with the text's own blank.
    std::string words, latin1Words;
    for (int i = 0; i < 200; ++i) {
        words += (i ? " " : "") + std::string("árvíz") + std::to_string(i);
        latin1Words += (i ? " " : "") + std::string("\xE1rv\xEDz") + std::to_string(i);
    }
    auto subject = latin1();
    subject.AddHdr("Subject: ", words);
    ASSERT_GT(subject.Count(), 10u);
    EXPECT_LE(longest(subject.Lines()), 76u);
    for (std::size_t i = 1; i < subject.Count(); ++i)
        EXPECT_EQ(subject.Lines()[i][0], ' ');
    EXPECT_EQ(unfoldInserted(subject.Lines()), "Subject: " + latin1Words);
}

// A subject of a megabyte of words (the client takes any text) folds the same way.
TEST(HeaderLines, MegabyteOfWordsFoldsIntoShortLines)
{
    std::string words;
    while (words.size() < 1'000'000)
        words += "word" + std::to_string(words.size() % 97) + " ";
    words.pop_back();
    auto h = latin1();
    h.AddHdr("Subject: ", words);
    EXPECT_GT(h.Count(), 10'000u);
    EXPECT_LE(longest(h.Lines()), 76u);
    EXPECT_EQ(unfoldInserted(h.Lines()), "Subject: " + words);
}

TEST(HeaderLines, LimitIsNineHundredNinetyEightCharacters)
{
    const std::string name = "Subject: ";
    for (std::size_t length : {998u, 999u}) {
        const std::string value = std::string(500, 'a') + " " + std::string(length - name.size() - 501, 'b');
        auto h = latin1();
        h.AddHdr(name, value);
        if (length == 998) {
            EXPECT_EQ(h.Lines(), std::vector<std::string>{name + value});
        } else {
            EXPECT_EQ(h.Lines(), (std::vector<std::string>{name + std::string(500, 'a'),
                                                           " " + std::string(length - name.size() - 501, 'b')}));
        }
    }
}

// A run of more than a line without a blank cannot be folded: it becomes encoded words,
// which can be cut anywhere; so do encoded words that would make an overlong line.
TEST(HeaderLines, RunsLongerThanALineBecomeFoldedEncodedWords)
{
    using enum TSmtpDefaultEncoding;
    for (const auto& [allow8Bit, value] : {std::pair{true, std::string(1500, 'x')},
                                           std::pair{false, std::string(600, 'x') + "é" + std::string(600, 'y')}}) {
        auto h = latin1(allow8Bit);
        h.AddHdr("Subject: ", value);
        ASSERT_GT(h.Count(), 1u);
        EXPECT_EQ(h.Lines()[0].rfind("Subject: =?iso-8859-1?Q?", 0), 0u) << h.Lines()[0];
        EXPECT_LE(longest(h.Lines()), 76u);
        for (std::size_t i = 1; i < h.Count(); ++i)
            EXPECT_EQ(h.Lines()[i].rfind("\t=?iso-8859-1?Q?", 0), 0u);
    }
}

TEST(HeaderLines, FoldedTextGivesOneLinePerPiece)
{
    TSmtpHeaderLines h;
    h.AddFoldedText("Subject: =?a?Q?x?=\r\n\t=?a?Q?y?=\r\n");
    EXPECT_EQ(h.Lines(), (std::vector<std::string>{"Subject: =?a?Q?x?=", "\t=?a?Q?y?="}));
    h.Clear();
    h.AddFoldedText("one\r\ntwo");
    EXPECT_EQ(h.Lines(), (std::vector<std::string>{"one", "two"}));
}

} // namespace
} // namespace postrix
