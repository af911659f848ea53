// The replaceable message-box function and its windowless default.
#include "platform/MessageBox.h"

#include <cstdio>
#include <stdexcept>
#include <utility>

namespace postrix {
namespace {

// A function-local static, created on first use and shared by ShowMessageBox and
// setMessageBoxFunction; it stays empty until a function is installed.
MessageBoxFunction& installed()
{
    static MessageBoxFunction fn;
    return fn;
}

bool offers(MsgBoxButtons buttons, MsgBoxResult r)
{
    switch (buttons) {
    case MsgBoxButtons::Ok: return r == MsgBoxResult::Ok;
    case MsgBoxButtons::OkCancel: return r == MsgBoxResult::Ok || r == MsgBoxResult::Cancel;
    case MsgBoxButtons::YesNo: return r == MsgBoxResult::Yes || r == MsgBoxResult::No;
    // With Yes, No and Cancel on offer, every result except Ok is an allowed default.
    case MsgBoxButtons::YesNoCancel: return r != MsgBoxResult::Ok;
    }
    return false;
}

} // namespace

std::string normalizeLineBreaks(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
            continue;
        }
        // A CR always yields one LF, and a CR directly followed by LF also skips that LF, so
        // "a\r\nb\rc" becomes "a\nb\nc".
        out += '\n';
        if (i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
    }
    return out;
}

MsgBoxResult ShowMessageBox(const MessageBoxRequest& request)
{
    // Checked before anything is printed, so a rejected request leaves nothing on stderr.
    if (!offers(request.buttons, request.defaultButton))
        throw std::invalid_argument("The default button of a message box must be one of its buttons");
    std::fprintf(stderr, "[message box] %s\n", normalizeLineBreaks(request.text).c_str());
    std::fflush(stderr);
    // An empty std::function tests false, so with nothing installed the default button is the
    // answer.
    if (const auto& fn = installed())
        return fn(request);
    return request.defaultButton;
}

void ShowMessage(const std::string& text, MsgBoxIcon icon) { ShowMessageBox({.text = text, .icon = icon}); }

MessageBoxFunction setMessageBoxFunction(MessageBoxFunction fn) { return std::exchange(installed(), std::move(fn)); }

} // namespace postrix
