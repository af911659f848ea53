// A TLS-capable SMTP client with its own context and a record of what it reported, for
// tests that drive requests one at a time: run() starts a request and waits for its
// OnRequestDone; a request that never ends fails the test instead of hanging it.
#pragma once

#include "platform/MessageWindow.h"
#include "smtp/SslSmtpClient.h"
#include "support/Pump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace postrix::test {

struct RequestReport {
    TSmtpRequest type;
    std::uint16_t code;
};

class TlsClientRecorder {
public:
    TlsClientRecorder()
    {
        cli.SslType = TSmtpSslType::smtpTlsExplicit;
        cli.SetSslContext(&ctx);
        cli.OnDisplay = [this](QObject*, const std::string& m) { display.push_back(m); };
        cli.OnRequestDone = [this](QObject*, TSmtpRequest t, std::uint16_t c) { done.push_back({t, c}); };
    }

    RequestReport run(void (TCustomSslSmtpCli::*request)())
    {
        const std::size_t before = done.size();
        (cli.*request)();
        return waitForReport(before);
    }

    RequestReport waitForReport(std::size_t before)
    {
        if (!pumpUntil([&] { return done.size() != before; }, reportTimeoutMs)) {
            ADD_FAILURE() << "no OnRequestDone; last response " << cli.LastResponse();
            return {TSmtpRequest::smtpCustom, 0xFFFF};
        }
        return done.back();
    }

    bool displayed(const std::string& prefix) const
    {
        for (const auto& d : display)
            if (d.rfind(prefix, 0) == 0)
                return true;
        return false;
    }

    int reportTimeoutMs = 10000;
    TSslContext ctx;
    TSslSmtpCli cli;
    std::vector<std::string> display;
    std::vector<RequestReport> done;
};

} // namespace postrix::test
