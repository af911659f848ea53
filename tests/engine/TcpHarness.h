// A client on the real TCP socket talking to the fake SMTP server, with every event it
// raises recorded as text in order.
#pragma once

#include "smtp/SmtpClient.h"
#include "support/FakeSmtpServer.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace postrix::test {

struct TcpHarness {
    explicit TcpHarness(std::vector<FakeScript> scripts);

    FakeSmtpServer server;
    TSyncSmtpCli cli;
    // "done <request> <code>", "closed <code>", "connected <code>"
    std::vector<std::string> events;
    std::vector<std::string> displays;
    std::vector<std::string> responses;
    // Run inside OnRequestDone after the event is recorded.
    std::function<void(TSmtpRequest, std::uint16_t)> onDone;

    // Pumps the event loop until pred holds (false after timeoutMs).
    bool runUntil(const std::function<bool()>& pred, int timeoutMs = 5000);
    // Pumps until `count` OnRequestDone events have been recorded in total.
    bool waitDone(std::size_t count, int timeoutMs = 5000);
    std::size_t doneCount() const;
    // Pumps for ms milliseconds whatever happens.
    void settle(int ms = 50);
};

} // namespace postrix::test
