// Date, zone, message identifier, X-Mailer and attachment-type stamps.
#include "smtp/MailStamps.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <unistd.h>

namespace postrix {
namespace {

using std::chrono::system_clock;

// Builds a UTC time from calendar fields: timegm reads them as UTC, not local time, so the result
// does not depend on the zone set by ZoneGuard; ms adds milliseconds.
system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

// Pins the time zone (POSIX rules, no tz database needed) for one test.
class ZoneGuard {
public:
    // Stores any TZ value already set, then sets tz; tzset makes the C library take up the change
    // before the next time conversion.
    explicit ZoneGuard(const char* tz)
    {
        if (const char* old = std::getenv("TZ"))
            old_ = old, had_ = true;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ZoneGuard()
    {
        // Puts back the saved zone or, if none was set, removes TZ, and calls tzset again so later
        // conversions use it.
        had_ ? setenv("TZ", old_.c_str(), 1) : unsetenv("TZ");
        tzset();
    }

private:
    std::string old_;
    bool had_ = false;
};

TEST(MailStamps, DateAndZoneFollowTheLocalZoneWithItsDaylightState)
{
    struct Case {
        const char* tz;
        system_clock::time_point moment;
        const char* expected;
    };
    // CET is +0100 in December and +0200 in July under its daylight rule; the EST row moves
    // 03:04:05 UTC on 10 January back across midnight to 22:04:05 on the 9th; IST shows a
    // half-hour offset; the day of month has no leading zero.
    const Case cases[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2022, 12, 9, 13, 5, 9), "Fri, 9 Dec 2022 14:05:09 +0100"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2022, 7, 1, 12, 0, 0), "Fri, 1 Jul 2022 14:00:00 +0200"},
        {"EST5EDT,M3.2.0,M11.1.0", utc(2023, 1, 10, 3, 4, 5), "Mon, 9 Jan 2023 22:04:05 -0500"},
        {"UTC0", utc(2024, 2, 29, 23, 59, 59), "Thu, 29 Feb 2024 23:59:59 +0000"},
        {"IST-5:30", utc(2021, 5, 3, 0, 0, 0), "Mon, 3 May 2021 05:30:00 +0530"},
    };
    for (const auto& c : cases) {
        ZoneGuard zone(c.tz);
        EXPECT_EQ(FormatMailDate(c.moment), c.expected) << c.tz;
    }
}

TEST(MailStamps, DateNamesAreEnglishWhateverTheLocale)
{
    ZoneGuard zone("UTC0");
    // The current locale is saved and restored afterwards; a locale that is not installed makes
    // setlocale return null and its check is skipped.
    const char* before = std::setlocale(LC_ALL, nullptr);
    const std::string saved = before ? before : "C";
    for (const char* loc : {"hu_HU.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8"}) {
        if (std::setlocale(LC_ALL, loc)) {
            EXPECT_EQ(FormatMailDate(utc(2022, 5, 2, 8, 0, 0)), "Mon, 2 May 2022 08:00:00 +0000") << loc;
        }
    }
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(MailStamps, MessageIdIsUtcStampRandomGroupsAndHostName)
{
    ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // The clock is pinned to 13:05:09.042 UTC; SetMailClock returns the clock it replaces so it
    // can be put back.
    const auto previous = SetMailClock([] { return utc(2022, 12, 9, 13, 5, 9, 42); });
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);

    // Reseeding with 1 before a and b makes both draw the same random groups.
    SetRandomState(1);
    const std::string a = NewMessageID();
    SetRandomState(1);
    const std::string b = NewMessageID();
    const std::string c = NewMessageID();
    SetMailClock(previous);

    // The stamp 20221209130509042 is the pinned instant in UTC, though the zone is CET, followed
    // by 16 upper-case hex digits and the host name.
    EXPECT_TRUE(std::regex_match(a, std::regex("20221209130509042\\.[0-9A-F]{16}@" + std::string(host)))) << a;
    EXPECT_EQ(a, b) << "a pinned generator reproduces the identifier";
    EXPECT_NE(b, c) << "identifiers of the same millisecond differ by their random groups";
}

TEST(MailStamps, RandomBelowIsTheStandardXorshift32)
{
    // xorshift32 (13, 17, 5) from state 1 yields 270369, then 67634689.
    SetRandomState(1);
    // Each expected value is one less than the raw generator output stated above.
    EXPECT_EQ(RandomBelow(UINT32_MAX), 270368u);
    EXPECT_EQ(RandomBelow(UINT32_MAX), 67634688u);
    // A zero state is accepted too, and a thousand draws all stay below the bound.
    SetRandomState(0);
    for (int i = 0; i < 1000; ++i)
        EXPECT_LT(RandomBelow(65535), 65535u);
}

TEST(MailStamps, XMailerVersionIsExpandedInAnyCase)
{
    // The placeholder is matched in any letter case and wherever it occurs; "%VE%R" is not the
    // placeholder and stays as is, and an empty template stays empty.
    EXPECT_EQ(ExpandXMailer("OXA SMTP Component V%VER%"), "OXA SMTP Component V8.68");
    EXPECT_EQ(ExpandXMailer("%ver% and %Ver%"), "8.68 and 8.68");
    EXPECT_EQ(ExpandXMailer("%VE%R"), "%VE%R");
    EXPECT_EQ(ExpandXMailer(""), "");
}

} // namespace
} // namespace postrix
