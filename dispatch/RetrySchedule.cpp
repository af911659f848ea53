// Reading and clamping the retry settings, and the doubling delay.
#include "dispatch/RetrySchedule.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace postrix {
namespace {

// One day, the upper bound of both retry settings.
constexpr std::chrono::seconds kLongestSetting{86400};

std::string seconds(std::chrono::seconds s) { return std::to_string(s.count()) + " s"; }

} // namespace

std::chrono::seconds SecondsSetting(const std::string& key, const std::optional<std::string>& text,
                                    std::chrono::seconds fallback, std::chrono::seconds min, std::chrono::seconds max,
                                    std::vector<std::string>& notes)
{
    if (!text)
        return fallback;
    const std::string& t = *text;
    std::int64_t value = 0;
    const char* first = t.data();
    const char* last = t.data() + t.size();
    // from_chars takes a leading '-' but no '+' or spaces, and end must reach last, so text such
    // as "60s" counts as unreadable.
    const auto [end, ec] = std::from_chars(first, last, value);
    const std::string quoted = key + "=\"" + t + "\"";
    if (t.empty() || end != last || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        notes.push_back("Setting " + quoted + " is not a number of seconds; " + seconds(fallback) + " is used.");
        return fallback;
    }
    // A number too long for int64 keeps its sign: "-99999999999999999999" becomes INT64_MIN and is
    // then clamped to min rather than replaced by the fallback.
    if (ec == std::errc::result_out_of_range)
        value = t[0] == '-' ? INT64_MIN : INT64_MAX;
    if (value < min.count()) {
        notes.push_back("Setting " + quoted + " is below " + seconds(min) + "; " + seconds(min) + " is used.");
        return min;
    }
    if (value > max.count()) {
        notes.push_back("Setting " + quoted + " is above " + seconds(max) + "; " + seconds(max) + " is used.");
        return max;
    }
    return std::chrono::seconds(value);
}

RetrySettings ReadRetrySettings(const std::optional<std::string>& delay, const std::optional<std::string>& maxDelay,
                                std::vector<std::string>& notes)
{
    const RetrySettings defaults;
    RetrySettings s;
    s.delay =
        SecondsSetting("RetryDelaySeconds", delay, defaults.delay, std::chrono::seconds(1), kLongestSetting, notes);
    // The default maximum is raised to the delay, so RetryDelaySeconds=3600 with no maximum gives
    // 3600 s, not 900 s, and no note.
    s.maxDelay = SecondsSetting("RetryMaxDelaySeconds", maxDelay, std::max(defaults.maxDelay, s.delay),
                                std::chrono::seconds(1), kLongestSetting, notes);
    // Only a maximum that is set can fall below the delay here: 30 with a delay of 120 becomes
    // 120.
    if (s.maxDelay < s.delay) {
        notes.push_back("Setting RetryMaxDelaySeconds is below RetryDelaySeconds; " + seconds(s.delay) + " is used.");
        s.maxDelay = s.delay;
    }
    return s;
}

std::chrono::seconds RetryDelay(const RetrySettings& settings, int failures)
{
    std::chrono::seconds d = settings.delay;
    // Doubling stops once d reaches the maximum, so d cannot overflow: delay 60, maximum 900,
    // failures 5 gives 60, 120, 240, 480, 960, then 900; failures of 1 or less give the delay.
    for (int n = 1; n < failures && d < settings.maxDelay; ++n)
        d *= 2;
    return std::min(d, settings.maxDelay);
}

} // namespace postrix
