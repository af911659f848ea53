// The client-throughput benchmark's "one connection per message" run of postrix-send in
// one process: the tool's own session (options, request sequence) run N times, each run a
// new connection with its own TLS handshake and login, the TLS context built once.
//
// Usage: bench_send_connections N <postrix-send options>
// Exit status 0 when all N messages were accepted, else 1 with the failure on stderr.
// With BENCH_CONNECTION_TIMES set, the wall time of each connection (ms, one per line)
// is written to that file, for the slowest-connection figure.
#include "tools/postrix-send/Options.h"
#include "tools/postrix-send/SendSession.h"
#include "platform/EventLoopChoice.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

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
        std::vector<double> times;
        times.reserve(static_cast<std::size_t>(connections));
        for (int i = 0; i < connections; ++i) {
            const auto started = std::chrono::steady_clock::now();
            const SendOutcome& outcome = session.run();
            times.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
            if (outcome.code != 0) {
                std::cerr << "connection " << i + 1 << ": " << outcome.request << " failed with " << outcome.code
                          << ": " << outcome.text << '\n';
                return 1;
            }
        }
        if (const char* path = std::getenv("BENCH_CONNECTION_TIMES")) {
            std::ofstream out(path);
            for (double ms : times)
                out << ms << '\n';
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 2;
    }
    return 0;
}
