// The in-memory harness of the engine tests.
#include "EngineHarness.h"

#include <gtest/gtest.h>

namespace postrix::test {

// The enum's integer value is the index into this table, so its names must stay in the order
// TSmtpRequest declares its values; a request added to the enum needs its name added at the same
// position.
const char* RequestName(TSmtpRequest r)
{
    static const char* names[] = {"Connect",  "Helo",        "MailFrom",     "Vrfy",   "RcptTo", "Data",
                                  "Quit",     "Rset",        "Open",         "Mail",   "Ehlo",   "Auth",
                                  "StartTls", "CalcMsgSize", "MailFromSIZE", "ToFile", "Custom"};
    return names[static_cast<int>(r)];
}

// The socket's raw pointer is taken before ownership moves into the client, so sock stays usable
// for as long as owned holds the client. Every handler captures this, which is why events,
// displays and responses fill in the order the client raises them.
MemoryHarness::MemoryHarness()
{
    auto s = std::make_unique<MemorySocket>();
    sock = s.get();
    owned = std::make_unique<TSyncSmtpCli>(std::move(s));
    cli = owned.get();
    cli->Host = "mail.example.test";
    cli->SignOn = "client.example.test";
    cli->OnRequestDone = [this](QObject*, TSmtpRequest rq, std::uint16_t code) {
        events.push_back(std::string("done ") + RequestName(rq) + " " + std::to_string(code));
    };
    cli->OnSessionClosed = [this](QObject*, std::uint16_t code) { events.push_back("closed " + std::to_string(code)); };
    cli->OnSessionConnected = [this](QObject*, std::uint16_t code) {
        events.push_back("connected " + std::to_string(code));
    };
    cli->OnDisplay = [this](QObject*, const std::string& m) { displays.push_back(m); };
    cli->OnResponse = [this](QObject*, const std::string& m) { responses.push_back(m); };
}

MemoryHarness::~MemoryHarness() = default;

// This runs exactly fifty passes of processMessages rather than checking for an empty queue, so a
// chain of follow-on work longer than fifty rounds would still be pending afterwards.
void MemoryHarness::pump()
{
    for (int i = 0; i < 50; ++i)
        processMessages();
}

// Connect is pumped before the greeting is fed in, so the client is already waiting on the socket
// when the 220 arrives. The recordings are cleared last, so a test's expectations list only what
// its own requests raise. A failed ASSERT returns only from this helper.
void MemoryHarness::connectGreeted(const std::string& greeting)
{
    cli->Connect();
    pump();
    sock->PeerSend(greeting);
    pump();
    ASSERT_TRUE(cli->Connected());
    ASSERT_EQ(cli->State(), TSmtpState::smtpReady);
    events.clear();
    displays.clear();
    responses.clear();
}

// Only complete CR LF lines are taken; a trailing partial line stays in Written for the next call.
// For example, "EHLO x\r\nMAIL" gives {"EHLO x"} and leaves "MAIL" behind.
std::vector<std::string> MemoryHarness::takeWritten()
{
    std::vector<std::string> lines;
    std::string& w = sock->Written;
    std::size_t pos = 0;
    while (true) {
        auto e = w.find("\r\n", pos);
        if (e == std::string::npos)
            break;
        lines.push_back(w.substr(pos, e - pos));
        pos = e + 2;
    }
    w.erase(0, pos);
    return lines;
}

} // namespace postrix::test
