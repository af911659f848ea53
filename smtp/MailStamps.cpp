// Date, zone, message identifier and X-Mailer stamps of composed messages.
#include "smtp/MailStamps.h"

#include "platform/os/SystemInfo.h"
#include "smtp/SmtpTypes.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace postrix {
namespace {

MailClock& clockSlot()
{
    // A function-local static is built on first use. It is shared by every caller in the process.
    static MailClock clock;
    return clock;
}

// The generator belongs to the client's thread; the program has one client on one thread.
std::uint32_t randomState = 0;

// Both tables are indexed modulo their size, so a day or month out of range wraps around instead
// of reading past the end.
constexpr std::array<const char*, 7> kDayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The MD5 input is the 8-byte counter, plus 8 bytes from getrandom when all 8 arrive without
// blocking. The seed is the first nonzero 4-byte window of the digest at offsets 0 to 11. A
// nonzero seed matters because a zero xorshift state stays zero forever. If the digest fails or
// every window is zero, the fixed constant is used instead.
std::uint32_t seedFromEntropy()
{
    std::array<unsigned char, 16> material{};
    const auto counter =
        static_cast<std::uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
    std::memcpy(material.data(), &counter, sizeof counter);
    std::size_t used = sizeof counter;
    if (getrandom(material.data() + used, 8, GRND_NONBLOCK) == 8)
        used += 8;

    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned digestLen = 0;
    if (EVP_Digest(material.data(), used, digest.data(), &digestLen, EVP_md5(), nullptr) == 1) {
        for (std::size_t offset = 0; offset <= 11 && offset + 4 <= digestLen; ++offset) {
            std::uint32_t window = 0;
            std::memcpy(&window, digest.data() + offset, sizeof window);
            if (window != 0)
                return window;
        }
    }
    return 0x2545F491u;
}

} // namespace

MailClock SetMailClock(MailClock clock)
{
    // The old clock is moved out before the new one goes in, so the caller can restore it later.
    MailClock previous = std::move(clockSlot());
    clockSlot() = std::move(clock);
    return previous;
}

std::chrono::system_clock::time_point MailNow()
{
    const MailClock& clock = clockSlot();
    return clock ? clock() : std::chrono::system_clock::now();
}

std::string TimeZoneText(std::chrono::system_clock::time_point moment)
{
    // The bias is what local time needs added to give UTC.
    const long bias = -ToLocalTime(moment).utcOffsetMinutes;
    const long magnitude = bias < 0 ? -bias : bias;
    char text[16];
    std::snprintf(text, sizeof text, "%c%02ld%02ld", bias > 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    return text;
}

std::string TimeZoneText() { return TimeZoneText(MailNow()); }

std::string FormatMailDate(std::chrono::system_clock::time_point moment)
{
    const LocalTime t = ToLocalTime(moment);
    char text[64];
    // The day is not zero-padded and the year always has four digits. The trailing blank separates
    // the time from the zone text appended after it.
    std::snprintf(text, sizeof text, "%s, %d %s %04d %02d:%02d:%02d ",
                  kDayNames[static_cast<std::size_t>(t.dayOfWeek) % 7], t.day,
                  kMonthNames[static_cast<std::size_t>(t.month - 1) % 12], t.year, t.hour, t.minute, t.second);
    return text + TimeZoneText(moment);
}

std::uint32_t RandomBelow(std::uint32_t n)
{
    // The generator seeds itself lazily, here and again after SetRandomState(0).
    if (randomState == 0)
        randomState = seedFromEntropy();
    randomState ^= randomState << 13;
    randomState ^= randomState >> 17;
    randomState ^= randomState << 5;
    // The high 32 bits of n times the state keep the result below n. For example, n = 65535 and
    // state = 0x80000000 give 32767. An n of 0 gives 0.
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(n) * randomState) >> 32);
}

void SetRandomState(std::uint32_t state) { randomState = state; }

std::string NewMessageID()
{
    const auto now = MailNow();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&t, &utc);
    // A moment before the epoch gives a negative remainder, which is brought back into 0..999
    // below.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;

    char text[64];
    // The digits are 4 for the year, 2 each for month, day, hour, minute and second, and 3 for
    // milliseconds, which makes 17.
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%03d.", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis < 0 ? millis + 1000 : millis));
    std::string id = text;
    for (int group = 0; group < 4; ++group) {
        // Each group is four hex digits from 0000 to FFFE, because RandomBelow(65535) never
        // returns 65535.
        std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(RandomBelow(65535)));
        id += text;
    }

    // The host name is read only after all four random draws, so a failure here still advances the
    // generator.
    const std::string host = HostName();
    if (host.empty())
        throw SmtpException("Winsock Get Host Name failed");
    return id + "@" + host;
}

std::string ExpandXMailer(const std::string& xmailerTemplate)
{
    static constexpr std::string_view marker = "%VER%";
    std::string result;
    std::size_t i = 0;
    // The match is case-insensitive: each template character is upper-cased and compared with the
    // upper-case marker, so "App %ver%" becomes "App 8.68". After a match the whole marker is
    // skipped, and the inserted version is not scanned again.
    while (i < xmailerTemplate.size()) {
        bool match = i + marker.size() <= xmailerTemplate.size();
        for (std::size_t k = 0; match && k < marker.size(); ++k)
            match = std::toupper(static_cast<unsigned char>(xmailerTemplate[i + k])) == marker[k];
        if (match) {
            result += SmtpCliVersion;
            i += marker.size();
        } else {
            result += xmailerTemplate[i++];
        }
    }
    return result;
}

} // namespace postrix
