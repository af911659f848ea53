// The two ways every layer reports to the operator, without knowing the window or the
// log file: the program installs the real sinks at start; until then (and in tools and
// tests that install nothing) the texts go to stderr.
#pragma once

#include <functional>
#include <string>

namespace postrix {

using TextSink = std::function<void(const std::string&)>;

// Appends a line to the status pane and the month's log file. Never raises.
void WriteMailLog(const std::string& text);
// Shows the text in the red banner for seven seconds and logs it.
void WErrorInfo(const std::string& text);

// Returns the previous sink, so tests can restore it.
TextSink setMailLogSink(TextSink sink);
TextSink setErrorInfoSink(TextSink sink);

} // namespace postrix
