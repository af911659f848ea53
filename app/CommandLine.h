// The program's command line: the words it answers without starting. `--help` and
// `--version` print and end with exit code 0 before the single-instance guard runs, so
// they never take the lock or open a window; every other argument (the first argument
// `restart` included) is left to the start-up as it always was.
#pragma once

#include <optional>
#include <ostream>

namespace postrix {

// The exit code when an argument asked for information only (printed on `out`);
// nullopt when the program should start.
std::optional<int> AnswerInformationRequest(int argc, const char* const* argv, std::ostream& out);

} // namespace postrix
