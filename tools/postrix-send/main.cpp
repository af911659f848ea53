// postrix-send: a command-line mail sender on the Postrix SMTP client, for operators and
// for measurement. See Options.cpp for the options and SendSession.h for how the client is
// driven.
//
// Exit status: 0 when every message was accepted (or the file or size was produced); 2 for
// a bad command line, a missing or unreadable file, or settings the client refuses; for a
// failed request, its reply code divided by ten (550 -> 55, 535 -> 53, 454 -> 45, the
// client's own 426 timeout -> 42, its 500 refusals -> 50), or 1 when the code is a network
// or protocol error of the client (10061, 11001, 20600 ...). The code itself and the
// server's text go to stderr.
#include "tools/postrix-send/Options.h"
#include "tools/postrix-send/SendSession.h"
#include "platform/EventLoopChoice.h"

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
        return 2;
    }
    if (options.help) {
        std::cout << usageText();
        return 0;
    }
    try {
        SendSession session(options, std::cout, std::cerr);
        const SendOutcome& outcome = session.run();
        std::cout.flush();
        if (outcome.code != 0) {
            std::cerr << "postrix-send: " << outcome.request << " failed with " << outcome.code << ": "
                      << outcome.text << '\n';
            return exitStatusFor(outcome.code);
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "postrix-send: " << e.what() << '\n';
        return 2;
    }
}
