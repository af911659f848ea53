// Header values turned into header lines: address lists, display-name quoting, encoded
// words, folding, and line breaks inside values that must not add header lines.
#include "smtp/HeaderLines.h"

#include <gtest/gtest.h>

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
        {"Kovács Béla <kb@x.hu>", "To: \"Kov\xE1" "cs B\xE9la\" <kb@x.hu>"},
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
