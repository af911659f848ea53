// The two ways every layer reports to the operator, without knowing the window or the
// log file: the program installs the real sinks at start; until then (and in tools and
// tests that install nothing) the texts go to stderr.
#pragma once

#include <functional>
#include <string>
#include <system_error>

namespace postrix {

using TextSink = std::function<void(const std::string&)>;

// The input/output error that the log raises when its file's path is too long; the only
// error that WriteMailLog passes on to its caller.
class EInOutError : public std::system_error {
public:
    using std::system_error::system_error;
};

// Appends a line to the status pane and the month's log file. Raises nothing but EInOutError.
void WriteMailLog(const std::string& text);
// Shows the text in the red banner for seven seconds and logs it.
void WErrorInfo(const std::string& text);

// Returns the previous sink, so tests can restore it.
TextSink setMailLogSink(TextSink sink);
TextSink setErrorInfoSink(TextSink sink);

} // namespace postrix
