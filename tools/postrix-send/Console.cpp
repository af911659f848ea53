// Masking of login lines, the --verbose dialogue and the progress bar (see Console.h).
#include "tools/postrix-send/Console.h"

#include <algorithm>
#include <cstdio>

namespace postrix::sendtool {

std::string maskAuthLine(const std::string& line, bool inAuth)
{
    constexpr std::string_view command = "> ";
    if (!inAuth || line.rfind(command, 0) != 0)
        return line;
    constexpr std::string_view stars = "********";
    std::string masked(command);
    const std::string_view text = std::string_view(line).substr(command.size());
    if (text.rfind("AUTH ", 0) == 0) {
        // "AUTH PLAIN <credentials>": the mechanism is not secret, what follows it is.
        const auto mechEnd = text.find(' ', 5);
        masked += text.substr(0, mechEnd);
        if (mechEnd != std::string_view::npos)
            masked.append(" ").append(stars);
    } else {
        masked += stars;
    }
    return masked;
}

namespace {

// The command that follows the last line of a message (DATA's "." or the last BDAT chunk),
// or one that starts or drops a transaction, so no message is in progress after it.
bool endsMessage(std::string_view command)
{
    return command == "> ." || (command.rfind("> BDAT ", 0) == 0 && command.ends_with(" LAST")) ||
           command.rfind("> MAIL FROM", 0) == 0 || command == "> RSET" || command == "> QUIT";
}

} // namespace

void DialogueLog::display(const std::string& line, bool inAuth)
{
    constexpr std::string_view sent = "> ";
    const bool command = nextIsCommand_;
    nextIsCommand_ = false;
    if (command || line.rfind(sent, 0) != 0) {
        // A command, a reply or a text of the client: the body counted so far is shown first.
        showBodySize();
        if (command && endsMessage(line))
            part_ = Part::Outside;
        out_ << maskAuthLine(line, inAuth) << '\n';
        return;
    }
    if (part_ == Part::Outside)
        part_ = Part::Header;
    if (part_ == Part::Header && line.size() == sent.size())
        part_ = Part::Body; // the empty line that ends the header block
    else if (part_ == Part::Body && level_ < 2) {
        bodyBytes_ += static_cast<std::int64_t>(line.size() - sent.size()) + 2;
        return;
    }
    out_ << line << '\n';
}

void DialogueLog::showBodySize()
{
    if (bodyBytes_ > 0)
        out_ << "> [message body: " << bodyBytes_ << " bytes, shown with --verbose --verbose]\n";
    bodyBytes_ = 0;
}

void ProgressBar::start(std::int64_t total)
{
    total_ = std::max<std::int64_t>(total, 1);
    done_ = 0;
    shown_ = -1;
    active_ = true;
    draw();
}

void ProgressBar::advance(std::int64_t bytes)
{
    if (!active_)
        return;
    done_ += bytes;
    draw();
}

void ProgressBar::finish()
{
    if (!active_)
        return;
    active_ = false;
    out_ << '\n' << std::flush;
}

void ProgressBar::draw()
{
    // Headers carry the current time, so the real transfer may differ from the calculated
    // size by a few bytes: the bar never runs past its end.
    const std::int64_t done = std::min(done_, total_);
    const int perMille = static_cast<int>(done * 1000 / total_);
    if (perMille == shown_)
        return;
    shown_ = perMille;
    constexpr int width = 40;
    const int filled = perMille * width / 1000;
    const bool large = total_ >= 1000000;
    const double unit = large ? 1e6 : 1e3;
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "] %5.1f%% %.1f/%.1f %s", perMille / 10.0, done / unit, total_ / unit,
                  large ? "MB" : "kB");
    out_ << "\r[" << std::string(filled, '#') << std::string(width - filled, ' ') << numbers << std::flush;
}

} // namespace postrix::sendtool
