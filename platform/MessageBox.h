// The program's one modal message box. Every box goes through ShowMessageBox, whose
// text always goes to stderr as well; what actually shows it is replaceable. Until the
// program installs its window toolkit's box (only when a display exists), and in tests
// and tools, the box answers at once with its default button, so no run ever blocks.
#pragma once

#include <functional>
#include <string>

namespace postrix {

enum class MsgBoxIcon { None, Information, Warning, Error, Question };
enum class MsgBoxButtons { Ok, OkCancel, YesNo, YesNoCancel };
enum class MsgBoxResult { Ok, Cancel, Yes, No };

struct MessageBoxRequest {
    std::string text = {}; // "\r" and "\r\n" break lines, as in the original texts
    std::string caption = {};
    MsgBoxIcon icon = MsgBoxIcon::Information;
    MsgBoxButtons buttons = MsgBoxButtons::Ok;
    MsgBoxResult defaultButton = MsgBoxResult::Ok; // must be one of `buttons`
};

using MessageBoxFunction = std::function<MsgBoxResult(const MessageBoxRequest&)>;

// Writes the text to stderr, then shows the box and returns the button pressed.
// Throws std::invalid_argument when the default button is not among the buttons.
MsgBoxResult ShowMessageBox(const MessageBoxRequest& request);

// Shorthand for a box with only an OK button.
void ShowMessage(const std::string& text, MsgBoxIcon icon = MsgBoxIcon::Information);

// Installs the function that shows boxes (an empty function restores the default
// answer-at-once behaviour); returns the previous one so a test can put it back.
MessageBoxFunction setMessageBoxFunction(MessageBoxFunction fn);

// The text with each "\r\n" or lone "\r" turned into "\n", for displays that break lines on LF.
std::string normalizeLineBreaks(const std::string& text);

} // namespace postrix
