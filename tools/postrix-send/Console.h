// What postrix-send shows on the terminal besides the request lines: the SMTP dialogue of
// --verbose with the login secrets masked, and the progress bar of --progress.
//
// Promises: no line that carries a user name, password, token or AUTH response passes
// maskAuthLine unmasked; at level 1 the dialogue holds of the message only its header
// lines and one line with the size of the rest, so a large attachment costs one line; the
// progress bar writes only when its shown value changes.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace postrix::sendtool {

// The display line as --verbose shows it. While a login runs (inAuth), a command line keeps
// only "AUTH" and the mechanism; every other command line is replaced by stars. Replies and
// lines outside a login pass unchanged.
std::string maskAuthLine(const std::string& line, bool inAuth);

// The dialogue of --verbose. The client raises OnCommand just before the display line of a
// command, so a "> " line without it is a line of the message: its header lines are shown,
// the body is counted, and the count is shown when the dialogue goes on (before the "."
// of DATA, or each BDAT chunk's command).
class DialogueLog {
public:
    DialogueLog(std::ostream& out, int level) : out_(out), level_(level) {}
    // The next display line is a command.
    void command() { nextIsCommand_ = true; }
    void display(const std::string& line, bool inAuth);

private:
    void showBodySize();
    std::ostream& out_;
    int level_;
    bool nextIsCommand_ = false;
    enum class Part { Outside, Header, Body } part_ = Part::Outside;
    std::int64_t bodyBytes_ = 0;
};

class ProgressBar {
public:
    explicit ProgressBar(std::ostream& out) : out_(out) {}
    void start(std::int64_t total);
    void advance(std::int64_t bytes);
    // Ends the bar's line (after the last byte or after a failure).
    void finish();

private:
    void draw();
    std::ostream& out_;
    std::int64_t total_ = 0;
    std::int64_t done_ = 0;
    int shown_ = -1; // per mille last drawn
    bool active_ = false;
};

} // namespace postrix::sendtool
