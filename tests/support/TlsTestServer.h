// The server side of TLS for tests: a blocking OpenSSL server session on an accepted socket
// (what the fake SMTP server's STARTTLS step and the implicit-TLS tests wrap a connection
// in), and a one-connection loopback listener that runs a scripted server in a thread.
//
// Promises: every blocking call gives up after the socket's receive time-out (set by
// LoopbackServer to a few seconds), so a broken client never hangs a test.
#pragma once

#include "support/FakeSmtpServer.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

struct ssl_st;
struct ssl_ctx_st;

namespace postrix::test {

struct TlsServerOptions {
    std::filesystem::path certFile;
    std::filesystem::path keyFile;
    int minVersion = 0; // TLS1_2_VERSION ...; 0 = library default
    int maxVersion = 0;
};

class TlsServerSession {
public:
    // Does not take ownership of fd.
    TlsServerSession(int fd, const TlsServerOptions& options);
    ~TlsServerSession();
    TlsServerSession(const TlsServerSession&) = delete;
    TlsServerSession& operator=(const TlsServerSession&) = delete;

    // Runs the server handshake; on failure error() tells why.
    bool accept();
    // Reads one line without its CR LF; false on end, error or time-out.
    bool readLine(std::string& line);
    bool write(std::string_view bytes);
    // Sends close_notify.
    void shutdown();
    // The client ended TLS with close_notify (rather than just closing the connection).
    bool peerSentCloseNotify() const;
    const std::string& error() const { return error_; }
    std::string protocol() const;

private:
    std::unique_ptr<ssl_ctx_st, void (*)(ssl_ctx_st*)> ctx_;
    std::unique_ptr<ssl_st, void (*)(ssl_st*)> ssl_;
    std::string pending_;
    std::string error_;
};

// The fake SMTP server's STARTTLS step as a real OpenSSL server: the hook accepts TLS on
// the connection and the script goes on through it (no stream when the handshake fails).
FakeSmtpServer::TlsUpgrade fakeServerTlsUpgrade(TlsServerOptions options);

// Blocking plain-socket helpers for scripted servers.
bool readPlainLine(int fd, std::string& line);
bool writePlain(int fd, std::string_view bytes);

// Listens on 127.0.0.1 (a free port), accepts one connection and runs script(fd) in a
// thread; the destructor joins it and closes both sockets.
class LoopbackServer {
public:
    explicit LoopbackServer(std::function<void(int fd)> script);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    int port() const { return port_; }

private:
    int listenFd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

} // namespace postrix::test
