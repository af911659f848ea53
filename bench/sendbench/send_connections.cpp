// The client-throughput benchmark's "one connection per message" run of postrix-send in
// one process: the tool's own session (options, request sequence) run N times, each run a
// new connection with its own TLS handshake and login, the TLS context built once.
//
// Usage: bench_send_connections N <postrix-send options>
// Exit status 0 when all N messages were accepted, else 1 with the failure on stderr.
#include "tools/postrix-send/Options.h"
#include "tools/postrix-send/SendSession.h"
#include "platform/EventLoopChoice.h"

#include <QCoreApplication>

#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    using namespace postrix::sendtool;
    if (argc < 2) {
        std::cerr << "usage: bench_send_connections N <postrix-send options>\n";
        return 2;
    }
    const int connections = std::stoi(argv[1]);
    const std::vector<std::string> args(argv + 2, argv + argc);
    // The same event loop as postrix-send itself.
    postrix::UseUnixEventDispatcher();
    QCoreApplication app(argc, argv);
    try {
        const SendOptions options = parseOptions(args, std::cin);
        std::ostream discard(nullptr); // the request lines are not what is measured
        SendSession session(options, discard, std::cerr);
        for (int i = 0; i < connections; ++i) {
            const SendOutcome& outcome = session.run();
            if (outcome.code != 0) {
                std::cerr << "connection " << i + 1 << ": " << outcome.request << " failed with " << outcome.code
                          << ": " << outcome.text << '\n';
                return 1;
            }
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 2;
    }
    return 0;
}
