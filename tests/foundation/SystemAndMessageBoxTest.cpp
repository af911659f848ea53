// Machine and clock facts, and the replaceable message box.
#include "platform/MessageBox.h"
#include "platform/os/SystemInfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>

using namespace postrix;

namespace {

TEST(SystemInfo, ComputerNameIsTheShortHostNameUpperCase)
{
    // The host name up to its first dot, cut to 15 characters and upper-cased;
    // "build-server-01.example" gives "BUILD-SERVER-01".
    std::string expected = HostName().substr(0, HostName().find('.')).substr(0, 15);
    for (char& c : expected)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(GetLocalComputerName(), expected);
    EXPECT_LE(GetLocalComputerName().size(), 15u);
    EXPECT_EQ(GetLocalComputerName().find('.'), std::string::npos);
}

class ZoneTest : public ::testing::Test {
protected:
    std::string saved;
    bool had = false;
    void SetUp() override
    {
        // Remembers whether TZ was set, so TearDown can either restore it or unset it.
        if (const char* tz = std::getenv("TZ")) {
            had = true;
            saved = tz;
        }
        // A POSIX rule needs no zone database: Central European time with summer time.
        ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        ::tzset();
    }
    void TearDown() override
    {
        // tzset() makes the C library reread TZ after it changes.
        had ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
        ::tzset();
    }
};

TEST_F(ZoneTest, LocalTimeCarriesItsOffset)
{
    using namespace std::chrono;
    // 2026-12-11 13:05:09.250 UTC is 14:05:09 in Budapest (winter, +60 min).
    const sys_days day = year{2026} / December / 11;
    // 13:05:09.250 UTC plus the 60-minute winter offset gives 14:05:09, and the milliseconds are
    // carried over.
    const auto winter = ToLocalTime(day + hours{13} + minutes{5} + seconds{9} + milliseconds{250});
    EXPECT_EQ(winter.year, 2026);
    EXPECT_EQ(winter.month, 12);
    EXPECT_EQ(winter.day, 11);
    EXPECT_EQ(winter.hour, 14);
    EXPECT_EQ(winter.minute, 5);
    EXPECT_EQ(winter.second, 9);
    EXPECT_EQ(winter.millisecond, 250);
    EXPECT_EQ(winter.dayOfWeek, 5); // a Friday
    EXPECT_EQ(winter.utcOffsetMinutes, 60);
    const sys_days summerDay = year{2026} / July / 1;
    // 23:00 UTC on 1 July plus the 120-minute summer offset is 01:00, so the local date moves to 2
    // July.
    EXPECT_EQ(ToLocalTime(summerDay + hours{23}).utcOffsetMinutes, 120);
    EXPECT_EQ(ToLocalTime(summerDay + hours{23}).day, 2);
}

TEST(SystemInfo, TickCountNeverGoesBackAndExecutableFolderEndsWithSlash)
{
    const auto a = TickCount();
    EXPECT_LE(a, TickCount());
    EXPECT_TRUE(ExecutableFolder().ends_with("/"));
    EXPECT_TRUE(ExecutableFolder().starts_with("/"));
}

class MessageBoxTest : public ::testing::Test {
protected:
    MessageBoxFunction previous;
    // An empty function leaves the built-in behaviour in charge; the one replaced is kept for
    // TearDown.
    void SetUp() override { previous = setMessageBoxFunction({}); }
    void TearDown() override { setMessageBoxFunction(previous); }
};

TEST_F(MessageBoxTest, WithoutADisplayTheDefaultButtonAnswers)
{
    // With no display and no installed function, the box answers with its default button, which is
    // Ok when none is given.
    EXPECT_EQ(ShowMessageBox({.text = "Ini file not found"}), MsgBoxResult::Ok);
    EXPECT_EQ(ShowMessageBox({.text = "Beállítja elõbb?",
                              .icon = MsgBoxIcon::Warning,
                              .buttons = MsgBoxButtons::YesNo,
                              .defaultButton = MsgBoxResult::Yes}),
              MsgBoxResult::Yes);
    // A Yes/No box whose default button is left unset is rejected with std::invalid_argument.
    EXPECT_THROW(ShowMessageBox({.text = "x", .buttons = MsgBoxButtons::YesNo}), std::invalid_argument);
}

TEST_F(MessageBoxTest, AnInstalledFunctionSeesEveryBoxAndAnswers)
{
    std::vector<std::string> seen;
    setMessageBoxFunction([&](const MessageBoxRequest& r) {
        seen.push_back(r.text);
        return MsgBoxResult::No;
    });
    // Captures stderr to show that a box's text is printed there with \r turned into \n, even
    // while an installed function answers it.
    testing::internal::CaptureStderr();
    const auto answer = ShowMessageBox({.text = "A log fájlt nem lehet megnyitni!\r\rok",
                                        .buttons = MsgBoxButtons::YesNo,
                                        .defaultButton = MsgBoxResult::Yes});
    ShowMessage("second");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, MsgBoxResult::No);
    EXPECT_EQ(seen, (std::vector<std::string>{"A log fájlt nem lehet megnyitni!\r\rok", "second"}));
    EXPECT_NE(err.find("A log fájlt nem lehet megnyitni!\n\nok"), std::string::npos) << err;
}

// "\r\n" becomes one line feed, while a lone \r and a lone \n each become one.
TEST(MessageBoxText, LineBreaksBecomeLineFeeds) { EXPECT_EQ(normalizeLineBreaks("a\rb\r\nc\n\r"), "a\nb\nc\n\n"); }

} // namespace
