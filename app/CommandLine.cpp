// The usage text and the version line of the program (see CommandLine.h).
#include "app/CommandLine.h"

#include "PostrixVersion.h"

#include <string_view>

namespace postrix {
namespace {

// Printed as it is for --help. The files and folders it names are only text here: nothing in this
// file reads them.
constexpr std::string_view kUsage =
    "Usage: postrix [restart]\n"
    "       postrix --help | --version\n"
    "\n"
    "Delivers the mail that Quendral queued in the SentEmail table and ends when none is\n"
    "left. It reads Quendral.ini beside the program (else ../Quendral.ini from the current\n"
    "folder), writes its log to LOG/ beside the program, and reads its TLS files from PEM/\n"
    "in the current folder.\n"
    "\n"
    "  restart    run beside a copy that is already running (otherwise the running copy\n"
    "             is asked to look for mail and this one ends)\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "\n"
    "See postrix(1), postrix-queue(1) and postrix-send(1).\n";

} // namespace

// Scans argv[1] onward and answers the first --help or --version it meets, so `postrix restart
// --version` prints the version. Every other word is skipped, not rejected.
std::optional<int> AnswerInformationRequest(int argc, const char* const* argv, std::ostream& out)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help") {
            out << kUsage;
            return 0;
        }
        if (argument == "--version") {
            out << "postrix " << kPostrixVersion << '\n';
            return 0;
        }
    }
    // No information word was found, which includes argc being 1. The caller goes on to start the
    // program.
    return std::nullopt;
}

} // namespace postrix
