// The client's character-set properties as a caller sees them.
#include "platform/text/CodePage.h"
#include "smtp/SmtpClient.h"

#include <gtest/gtest.h>

namespace postrix {
namespace {

TEST(ClientCharset, AssignmentResolvesFallsBackAndRaises)
{
    // The client takes its default charset from the system code page pinned here, so a new client
    // reports windows-1250 and code page 1250.
    PinSystemCodePage(1250);
    TSmtpCli cli;
    EXPECT_EQ(cli.CharSet(), "windows-1250");
    EXPECT_EQ(cli.CodePage(), 1250u);

    // The name is trimmed and lower-cased before lookup, and iso-8859-1 resolves to code page
    // 28591.
    cli.SetCharSet(" ISO-8859-1 ");
    EXPECT_EQ(cli.CharSet(), "iso-8859-1");
    EXPECT_EQ(cli.CodePage(), 28591u);
    EXPECT_FALSE(cli.IsMultiByteCP());

    try {
        cli.SetCharSet("Klingon");
        ADD_FAILURE() << "no exception";
    } catch (const SmtpException& e) {
        EXPECT_STREQ(e.what(), "Charset \"Klingon\" is not supported");
    }
    // A rejected name leaves the system default in place, not the charset set just before it.
    EXPECT_EQ(cli.CharSet(), "windows-1250");
    EXPECT_EQ(cli.CodePage(), 1250u);

    // Line lengths are clamped: 5 becomes 16 and 5000 becomes 1022.
    cli.SetWrapMsgMaxLineLen(5);
    EXPECT_EQ(cli.WrapMsgMaxLineLen(), 16);
    cli.SetWrapMsgMaxLineLen(5000);
    EXPECT_EQ(cli.WrapMsgMaxLineLen(), 1022);
    cli.SetConvertToCharset(false);
    EXPECT_TRUE(cli.ConvertToCharset());
    // Unpins the code page so later tests see the real one.
    PinSystemCodePage(std::nullopt);
}

} // namespace
} // namespace postrix
