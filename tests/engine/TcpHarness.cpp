// The TCP harness of the engine tests.
#include "TcpHarness.h"

#include "EngineHarness.h"
#include "support/Pump.h"

#include <chrono>

namespace postrix::test {

// The server is started from the scripts first, so its port can be given to the client. Each
// callback appends its event as text in arrival order.
TcpHarness::TcpHarness(std::vector<FakeScript> scripts) : server(std::move(scripts))
{
    cli.Host = "127.0.0.1";
    cli.Port = std::to_string(server.port());
    cli.SignOn = "client.example.test";
    cli.OnRequestDone = [this](QObject*, TSmtpRequest rq, std::uint16_t code) {
        events.push_back(std::string("done ") + RequestName(rq) + " " + std::to_string(code));
        // onDone runs after the event is recorded, so it sees its own entry in events.
        if (onDone)
            onDone(rq, code);
    };
    cli.OnSessionClosed = [this](QObject*, std::uint16_t code) { events.push_back("closed " + std::to_string(code)); };
    cli.OnSessionConnected = [this](QObject*, std::uint16_t code) {
        events.push_back("connected " + std::to_string(code));
    };
    cli.OnDisplay = [this](QObject*, const std::string& m) { displays.push_back(m); };
    cli.OnResponse = [this](QObject*, const std::string& m) { responses.push_back(m); };
}

bool TcpHarness::runUntil(const std::function<bool()>& pred, int timeoutMs) { return pumpUntil(pred, timeoutMs); }

std::size_t TcpHarness::doneCount() const
{
    std::size_t n = 0;
    for (const auto& e : events)
        if (e.starts_with("done "))
            ++n;
    return n;
}

// count is the total of done events since construction, not the number since this call.
bool TcpHarness::waitDone(std::size_t count, int timeoutMs)
{
    return runUntil([&] { return doneCount() >= count; }, timeoutMs);
}

// This pumps for the whole time even if nothing happens, which suits checks that something does
// not occur.
void TcpHarness::settle(int ms) { pumpFor(ms); }

} // namespace postrix::test
