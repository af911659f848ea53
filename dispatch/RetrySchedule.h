// When a row whose session ended transiently is tried again, and the settings that decide
// it (section "Email" of Quendral.ini): RetryDelaySeconds (default 60) after the first
// failure, doubling after each further one up to RetryMaxDelaySeconds (default 900).
//
// Promises: a setting that is empty, not a number, or out of its range never stops the
// program: it is replaced (the default, or clamped into the range) and the replacement
// is described in one line for the log; the smallest delay is 1 s.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace postrix {

struct RetrySettings {
    std::chrono::seconds delay{60};
    std::chrono::seconds maxDelay{900};
};

// A whole number of seconds from the ini text (nullopt: the key is missing). Empty or
// unreadable text gives `fallback`; a value outside [min, max] is clamped. Each
// replacement adds a line to `notes`.
std::chrono::seconds SecondsSetting(const std::string& key, const std::optional<std::string>& text,
                                    std::chrono::seconds fallback, std::chrono::seconds min, std::chrono::seconds max,
                                    std::vector<std::string>& notes);

// Both retry settings; a maximum below the first delay becomes the first delay.
RetrySettings ReadRetrySettings(const std::optional<std::string>& delay, const std::optional<std::string>& maxDelay,
                                std::vector<std::string>& notes);

// The wait after the n-th transient failure in a row (n >= 1).
std::chrono::seconds RetryDelay(const RetrySettings& settings, int failures);

} // namespace postrix
