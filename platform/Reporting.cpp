// Forwarders to the installed sinks, with stderr as the fallback.
#include "platform/Reporting.h"

#include <cstdio>
#include <utility>

namespace postrix {
namespace {

TextSink& mailLogSink()
{
    static TextSink sink;
    return sink;
}

TextSink& errorInfoSink()
{
    static TextSink sink;
    return sink;
}

void toStderr(const char* tag, const std::string& text) { std::fprintf(stderr, "%s%s\n", tag, text.c_str()); }

} // namespace

void WriteMailLog(const std::string& text)
{
    try {
        if (mailLogSink())
            mailLogSink()(text);
        else
            toStderr("", text);
    } catch (const EInOutError&) {
        throw; // a log path beyond the limit is the caller's to handle
    } catch (...) {
        // logging must never take the caller down
    }
}

void WErrorInfo(const std::string& text)
{
    if (errorInfoSink()) {
        errorInfoSink()(text);
        return;
    }
    toStderr("! ", text);
    WriteMailLog(text);
}

TextSink setMailLogSink(TextSink sink) { return std::exchange(mailLogSink(), std::move(sink)); }
TextSink setErrorInfoSink(TextSink sink) { return std::exchange(errorInfoSink(), std::move(sink)); }

} // namespace postrix
