// Scripted SMTP server with a real TLS upgrade (see TlsSmtpServer.h).
#include "tls/TlsSmtpServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace postrix::test {
namespace {

// Reads and discards whatever the client sends until it closes the connection or recv fails, so
// the server's end stays open until the client gives up.
void waitForClose(int fd)
{
    char buf[512];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
}

} // namespace

TlsSmtpServer::TlsSmtpServer(TlsSmtpScript script) : script_(std::move(script))
{
    // The listener hands each accepted socket to run, which reads script_ and updates the recorded
    // members under mutex_ while tests read them through the getters.
    listener_ = std::make_unique<LoopbackServer>([this](int fd) { run(fd); });
}

TlsSmtpServer::~TlsSmtpServer()
{
    listener_.reset(); // joins the server thread before the members go
}

std::vector<std::string> TlsSmtpServer::commands() const
{
    // A copy is returned under the lock because run appends to commands_ from the server thread.
    std::lock_guard lock(mutex_);
    return commands_;
}

std::string TlsSmtpServer::protocol() const
{
    std::lock_guard lock(mutex_);
    return protocol_;
}

bool TlsSmtpServer::clientEndedTls() const
{
    std::lock_guard lock(mutex_);
    return clientEndedTls_;
}

void TlsSmtpServer::record(const std::string& line)
{
    std::lock_guard lock(mutex_);
    commands_.push_back(line);
}

void TlsSmtpServer::run(int fd)
{
    const TlsServerOptions tlsOptions{script_.cert, TestPki::instance().serverKey, script_.minVersion,
                                      script_.maxVersion};
    std::unique_ptr<TlsServerSession> tls;
    // Once tls is set, send and read go through the TLS session for the rest of the connection; a
    // failed handshake makes run return at the call site.
    const auto startTls = [&] {
        tls = std::make_unique<TlsServerSession>(fd, tlsOptions);
        if (!tls->accept())
            return false;
        std::lock_guard lock(mutex_);
        protocol_ = tls->protocol();
        return true;
    };
    const auto send = [&](const std::string& s) { return tls ? tls->write(s) : writePlain(fd, s); };
    const auto read = [&](std::string& line) { return tls ? tls->readLine(line) : readPlainLine(fd, line); };

    // With implicitTls the handshake comes before the greeting; if it fails, run returns before
    // NoteTlsEnd exists, so clientEndedTls_ keeps its previous value.
    if (script_.implicitTls && !startTls())
        return;
    send("220 tls.test ESMTP ready\r\n");
    // However the session ends, what the client did with TLS is kept for the test.
    struct NoteTlsEnd {
        TlsSmtpServer& server;
        std::unique_ptr<TlsServerSession>& tls;
        ~NoteTlsEnd()
        {
            std::lock_guard lock(server.mutex_);
            // The destructor runs on every return from run after the greeting, the misbehaving
            // upgrades included; with no TLS session it records false.
            server.clientEndedTls_ = tls && tls->peerSentCloseNotify();
        }
    } noteTlsEnd{*this, tls};
    std::string line;
    while (read(line)) {
        record(line);
        // A line shorter than four characters gives the whole line, and "EHLO tls.test" gives
        // "EHLO".
        const std::string verb = line.substr(0, 4);
        if (verb == "EHLO") {
            // The offer is made in clear, and also on an implicit-TLS connection to see
            // the client refuse it there.
            const bool offer = !script_.startTlsLine.empty() && (!tls || script_.implicitTls);
            send("250-tls.test\r\n" + (offer ? script_.startTlsLine + "\r\n" : std::string()) +
                 (tls ? "250-AUTH LOGIN PLAIN\r\n" : "") + "250 SIZE 1000000\r\n");
        } else if (line == "STARTTLS" && !tls) {
            switch (script_.upgrade) {
            case TlsSmtpScript::Upgrade::garbage:
                send("220 Ready to start TLS\r\n");
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                send("this is not a TLS record at all, just some text\r\n");
                waitForClose(fd);
                return;
            case TlsSmtpScript::Upgrade::closeAtOnce:
                send("220 Ready to start TLS\r\n");
                {
                    // Waits for the first five bytes of the client's hello, the size of a TLS
                    // record header, then returns without answering it.
                    char hello[5];
                    ::recv(fd, hello, sizeof hello, MSG_WAITALL);
                }
                return;
            case TlsSmtpScript::Upgrade::stall:
                send("220 Ready to start TLS\r\n");
                waitForClose(fd); // never answers the client's hello
                return;
            case TlsSmtpScript::Upgrade::accept:
                // The afterReady text goes out in the same write as the 220, ahead of the
                // handshake bytes.
                send("220 Ready to start TLS\r\n" + script_.afterReady);
                if (!startTls())
                    return;
                break;
            }
        } else if (verb == "QUIT") {
            send("221 bye\r\n");
            if (tls) {
                // As Postfix does: close_notify, then the client's answer before closing.
                tls->shutdown();
                std::string after;
                tls->readLine(after);
            }
            return;
        } else {
            // Any other command gets 250, including a STARTTLS sent once TLS is already up or one
            // that carries more text.
            send("250 ok\r\n");
        }
    }
}

} // namespace postrix::test
