// A small scripted SMTP server for the TLS tests: greets, answers EHLO (offering STARTTLS
// before TLS and AUTH after it), upgrades on STARTTLS with a real OpenSSL server (or
// misbehaves as told), and records every command it read.
#pragma once

#include "support/TestPki.h"
#include "support/TlsTestServer.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace postrix::test {

struct TlsSmtpScript {
    enum class Upgrade { accept, garbage, closeAtOnce, stall };
    std::filesystem::path cert = TestPki::instance().goodCert;
    int minVersion = 0;
    int maxVersion = 0;
    bool implicitTls = false;
    // The EHLO line announcing STARTTLS before TLS; empty = not announced.
    std::string startTlsLine = "250-STARTTLS";
    Upgrade upgrade = Upgrade::accept;
    // Sent in the same write as the 220 reply to STARTTLS.
    std::string afterReady;
};

class TlsSmtpServer {
public:
    explicit TlsSmtpServer(TlsSmtpScript script);
    ~TlsSmtpServer();
    int port() const { return listener_->port(); }
    std::vector<std::string> commands() const;
    std::string protocol() const;
    // The client answered or began an orderly TLS end (close_notify) on the last connection.
    bool clientEndedTls() const;

private:
    void run(int fd);
    void record(const std::string& line);

    TlsSmtpScript script_;
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
    std::string protocol_;
    bool clientEndedTls_ = false;
    std::unique_ptr<LoopbackServer> listener_;
};

} // namespace postrix::test
