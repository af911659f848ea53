// A scripted fake SMTP server on 127.0.0.1 for tests, running in its own thread with
// blocking sockets. It accepts connections one after another; connection i runs
// script i (the last script is reused when more connections arrive than scripts).
//
//   FakeSmtpServer server({FakeScript()
//       .reply("220 fake ESMTP")
//       .expect("EHLO client").reply("250-fake\r\n250 SIZE 1000")
//       .expectPrefix("MAIL FROM:").reply("250 ok")
//       .expect("DATA").reply("354 go").data().reply("250 queued")
//       .expect("QUIT").reply("221 bye").close()});
//   client.Host = "127.0.0.1"; client.Port = std::to_string(server.port());
//   ... run the client ...
//   server.waitFinished();               // every script has ended
//   server.transcript(0);                // commands received, without CR LF
//   server.dataContent(0);               // bytes between 354 and the final "."
//   server.errors();                     // empty when every expectation held
//
// A script that runs out of steps keeps reading (and recording) commands without
// answering until the client closes; so does silence(). A mismatching expect() records
// an error and closes the connection. Every blocking read gives up after
// readTimeoutMs, so a broken client never hangs a test.
//
// TLS: startTls() hands the connection's socket to the upgrade hook (setTlsUpgrade),
// which returns the stream that carries the rest of the conversation (for example an
// OpenSSL server session). Put it after the reply that tells the client to start TLS.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace postrix::test {

// The connection as the script sees it: whole lines in, bytes out.
class FakeStream {
public:
    virtual ~FakeStream() = default;
    // One line including its line end (the rest before a close has none); false at the end.
    virtual bool readLine(std::string& line) = 0;
    virtual bool write(std::string_view bytes) = 0;
    // Exactly n bytes (BDAT); false when the connection ends first. Plain connections only.
    virtual bool readBytes(std::size_t /*n*/, std::string& /*bytes*/) { return false; }
};

struct FakeStep {
    enum class Kind { Expect, ExpectPrefix, ExpectRegex, Write, Delay, Close, Reset, Data, Bdat, Silence, StartTls };
    Kind kind;
    std::string text; // pattern or bytes
    int ms = 0;
};

class FakeScript {
public:
    // The next command must equal text (CR LF removed before comparing).
    FakeScript& expect(std::string text);
    FakeScript& expectPrefix(std::string prefix);
    FakeScript& expectRegex(std::string pattern);
    // Sends reply lines; CR LF is added when the text does not end with a line end.
    FakeScript& reply(std::string lines);
    // Sends bytes exactly as given (partial lines, garbage, bare LF ...).
    FakeScript& raw(std::string bytes);
    FakeScript& delay(int ms);
    // Closes gracefully (FIN) / with a reset (RST).
    FakeScript& close();
    FakeScript& reset();
    // Reads the message after a 354 reply up to the "." line and records it.
    FakeScript& data();
    // Reads a "BDAT <size>[ LAST]" command (recorded in the transcript) and then exactly
    // <size> bytes, which are appended to the connection's data.
    FakeScript& bdat();
    // Reads and records commands without ever answering, until the client closes.
    FakeScript& silence();
    // Hands the connection to the TLS upgrade hook.
    FakeScript& startTls();

    const std::vector<FakeStep>& steps() const { return steps_; }

private:
    std::vector<FakeStep> steps_;
};

// A loopback port where nothing listens: bound to port 0, read back, closed. Free a moment
// ago, so a test can connect to it (refused) or start a server there.
int FreeLoopbackPort();

class FakeSmtpServer {
public:
    using TlsUpgrade = std::function<std::unique_ptr<FakeStream>(int fd)>;

    // Listens on 127.0.0.1 at `port` (0: a free port the system picks).
    explicit FakeSmtpServer(std::vector<FakeScript> scripts, int readTimeoutMs = 10000, int port = 0);
    ~FakeSmtpServer();
    FakeSmtpServer(const FakeSmtpServer&) = delete;
    FakeSmtpServer& operator=(const FakeSmtpServer&) = delete;

    int port() const { return port_; }
    void setTlsUpgrade(TlsUpgrade upgrade);

    // Waits until `connections` scripts (default: as many as were given) have ended.
    bool waitFinished(int timeoutMs = 10000, int connections = -1);
    int connectionCount() const;
    std::vector<std::string> transcript(int connection) const;
    std::string dataContent(int connection) const;
    std::vector<std::string> errors() const;

private:
    void run();
    void serve(int fd, const FakeScript& script, int index);

    std::vector<FakeScript> scripts_;
    int readTimeoutMs_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<int> activeFd_{-1};
    std::atomic<bool> stopping_{false};
    TlsUpgrade tlsUpgrade_;

    mutable std::mutex mutex_;
    std::condition_variable finishedCv_;
    int finished_ = 0;
    std::vector<std::vector<std::string>> transcripts_;
    std::vector<std::string> data_;
    std::vector<std::string> errors_;
    std::thread thread_;
};

} // namespace postrix::test
