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
    const bool command = FNextIsCommand;
    FNextIsCommand = false;
    if (command || line.rfind(sent, 0) != 0) {
        // A command, a reply or a text of the client: the body counted so far is shown first.
        showBodySize();
        if (command && endsMessage(line))
            FPart = Part::Outside;
        FOut << maskAuthLine(line, inAuth) << '\n';
        return;
    }
    if (FPart == Part::Outside)
        FPart = Part::Header;
    if (FPart == Part::Header && line.size() == sent.size())
        FPart = Part::Body; // the empty line that ends the header block
    else if (FPart == Part::Body && FLevel < 2) {
        FBodyBytes += static_cast<std::int64_t>(line.size() - sent.size()) + 2;
        return;
    }
    FOut << line << '\n';
}

void DialogueLog::showBodySize()
{
    if (FBodyBytes > 0)
        FOut << "> [message body: " << FBodyBytes << " bytes, shown with --verbose --verbose]\n";
    FBodyBytes = 0;
}

void ProgressBar::start(std::int64_t total)
{
    FTotal = std::max<std::int64_t>(total, 1);
    FDone = 0;
    FShown = -1;
    FActive = true;
    draw();
}

void ProgressBar::advance(std::int64_t bytes)
{
    if (!FActive)
        return;
    FDone += bytes;
    draw();
}

void ProgressBar::finish()
{
    if (!FActive)
        return;
    FActive = false;
    FOut << '\n' << std::flush;
}

void ProgressBar::draw()
{
    // Headers carry the current time, so the real transfer may differ from the calculated
    // size by a few bytes: the bar never runs past its end.
    const std::int64_t done = std::min(FDone, FTotal);
    const int perMille = static_cast<int>(done * 1000 / FTotal);
    if (perMille == FShown)
        return;
    FShown = perMille;
    constexpr int width = 40;
    const int filled = perMille * width / 1000;
    const bool large = FTotal >= 1000000;
    const double unit = large ? 1e6 : 1e3;
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "] %5.1f%% %.1f/%.1f %s", perMille / 10.0, done / unit, FTotal / unit,
                  large ? "MB" : "kB");
    FOut << "\r[" << std::string(filled, '#') << std::string(width - filled, ' ') << numbers << std::flush;
}

} // namespace postrix::sendtool
