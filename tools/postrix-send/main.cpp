// postrix-send: a command-line mail sender on the Postrix SMTP client, for operators and
// for measurement. See Options.cpp for the options, SendSession.h for how the client is
// driven and ExitStatus.h for the exit status of each kind of failure.
#include "PostrixVersion.h"
#include "platform/EventLoopChoice.h"
#include "tools/postrix-send/ExitStatus.h"
#include "tools/postrix-send/Options.h"
#include "tools/postrix-send/SendSession.h"

#include <QCoreApplication>

#include <iostream>

int main(int argc, char** argv)
{
    using namespace postrix::sendtool;
    const std::vector<std::string> args(argv + 1, argv + argc);
    postrix::UseUnixEventDispatcher();
    QCoreApplication app(argc, argv);

    SendOptions options;
    try {
        options = parseOptions(args, std::cin);
    } catch (const UsageError& e) {
        std::cerr << "postrix-send: " << e.what() << "\n\n" << usageText();
        return static_cast<int>(ExitStatus::Usage);
    } catch (const FileError& e) {
        std::cerr << "postrix-send: " << e.what() << '\n';
        return static_cast<int>(ExitStatus::LocalFile);
    }
    if (options.help) {
        std::cout << usageText();
        return 0;
    }
    if (options.version) {
        std::cout << "postrix-send " << postrix::kPostrixVersion << '\n';
        return 0;
    }
    try {
        // With the message on standard output, the request lines go to standard error.
        SendSession session(options, options.toFile == kStdStream ? std::cerr : std::cout, std::cerr);
        const SendOutcome& outcome = session.run();
        std::cout.flush();
        if (outcome.code == 0)
            return 0;
        const ExitStatus status =
            ExitStatusFor(outcome.failedRequest, static_cast<std::uint16_t>(outcome.code), options.tls);
        std::cerr << "postrix-send: " << outcome.request << " failed with " << outcome.code << ": " << outcome.text
                  << " (" << ExitStatusName(status) << ", exit " << static_cast<int>(status) << ")\n";
        return static_cast<int>(status);
    } catch (const std::exception& e) {
        std::cerr << "postrix-send: " << e.what() << '\n';
        return static_cast<int>(ExitStatus::Usage);
    }
}
