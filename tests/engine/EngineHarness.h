// A client wired to an in-memory socket, with every event it raises recorded as text in
// order, so that tests can state the exact sequence a scenario must produce.
#pragma once

#include "support/socket/MemorySocket.h"
#include "smtp/SmtpClient.h"

#include <memory>
#include <string>
#include <vector>

namespace postrix::test {

const char* RequestName(TSmtpRequest r);

struct MemoryHarness {
    MemoryHarness();
    ~MemoryHarness();

    std::unique_ptr<TSyncSmtpCli> owned;
    TSyncSmtpCli* cli;
    MemorySocket* sock;
    // "done <request> <code>", "closed <code>", "connected <code>"
    std::vector<std::string> events;
    std::vector<std::string> displays;
    std::vector<std::string> responses;

    // Runs the event loop until nothing is pending.
    void pump();
    // Connect and greet with 220: leaves the client ready and connected, events cleared.
    void connectGreeted(const std::string& greeting = "220 test ESMTP\r\n");
    // The lines written since the last call, without their CR LF.
    std::vector<std::string> takeWritten();
};

} // namespace postrix::test
