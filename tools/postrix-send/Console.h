// What postrix-send shows on the terminal besides the request lines: the SMTP dialogue of
// --verbose with the login secrets masked, the progress bar of --progress, and the exit
// status that stands for a failing code.
//
// Promises: no line that carries a user name, password, token or AUTH response passes
// maskAuthLine unmasked; the progress bar writes only when its shown value changes, so a
// large message does not flood the terminal.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace postrix::sendtool {

// The display line as --verbose shows it. While a login runs (inAuth), a command line keeps
// only "AUTH" and the mechanism; every other command line is replaced by stars. Replies and
// lines outside a login pass unchanged.
std::string maskAuthLine(const std::string& line, bool inAuth);

// 0 for success; the two leading digits of an SMTP reply code (200..599); 1 for the codes
// the network and the client make up (socket errors, 20600).
int exitStatusFor(int code);

class ProgressBar {
public:
    explicit ProgressBar(std::ostream& out) : FOut(out) {}
    void start(std::int64_t total);
    void advance(std::int64_t bytes);
    // Ends the bar's line (after the last byte or after a failure).
    void finish();

private:
    void draw();
    std::ostream& FOut;
    std::int64_t FTotal = 0;
    std::int64_t FDone = 0;
    int FShown = -1; // per mille last drawn
    bool FActive = false;
};

} // namespace postrix::sendtool
