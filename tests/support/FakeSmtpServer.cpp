// The scripted fake SMTP server of the tests (see the header for its contract).
#include "support/FakeSmtpServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <regex>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace postrix::test {
namespace {

std::string withoutLineEnd(std::string s)
{
    // Strips every trailing CR and LF: "QUIT\r\n" becomes "QUIT", and "\r\n\r\n" becomes an empty
    // string.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Works on the accepted socket directly. Bytes received beyond the current line stay in buf_ for
// the next readLine or readBytes call, so a BDAT chunk that arrives together with its command line
// is kept.
class PlainStream : public FakeStream {
public:
    explicit PlainStream(int fd) : fd_(fd) {}
    bool readLine(std::string& line) override
    {
        for (;;) {
            if (auto pos = buf_.find('\n'); pos != std::string::npos) {
                line = buf_.substr(0, pos + 1);
                buf_.erase(0, pos + 1);
                return true;
            }
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                buf_.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            // A zero read (the peer closed), any other error, or the SO_RCVTIMEO timeout set in
            // run() ends the loop here.
            if (n < 0 && errno == EINTR)
                continue;
            // If no newline came, the leftover bytes are handed out as a last partial line;
            // failure is reported only when the buffer is empty.
            if (buf_.empty())
                return false;
            line = std::move(buf_);
            buf_.clear();
            return true;
        }
    }
    bool readBytes(std::size_t n, std::string& bytes) override
    {
        // Takes bytes from buf_ first and receives only what is missing. On close or error it
        // returns false and leaves the partial bytes in buf_.
        while (buf_.size() < n) {
            char chunk[65536];
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            buf_.append(chunk, static_cast<std::size_t>(got));
        }
        bytes = buf_.substr(0, n);
        buf_.erase(0, n);
        return true;
    }
    bool write(std::string_view bytes) override
    {
        while (!bytes.empty()) {
            // send may write only part of the bytes, so the rest goes out in later rounds.
            // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising
            // SIGPIPE.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

private:
    int fd_;
    std::string buf_;
};

} // namespace

// Each builder appends one step and returns the script, so chained calls run in the order they are
// written.
FakeScript& FakeScript::expect(std::string text)
{
    steps_.push_back({FakeStep::Kind::Expect, std::move(text), 0});
    return *this;
}
FakeScript& FakeScript::expectPrefix(std::string prefix)
{
    steps_.push_back({FakeStep::Kind::ExpectPrefix, std::move(prefix), 0});
    return *this;
}
FakeScript& FakeScript::expectRegex(std::string pattern)
{
    steps_.push_back({FakeStep::Kind::ExpectRegex, std::move(pattern), 0});
    return *this;
}
FakeScript& FakeScript::reply(std::string lines)
{
    // Adds CRLF unless the text already ends with a newline. "250 OK" is sent as "250 OK\r\n",
    // "250-a\r\n250 b\r\n" is sent unchanged, and an empty reply sends a bare CRLF.
    if (lines.empty() || lines.back() != '\n')
        lines += "\r\n";
    steps_.push_back({FakeStep::Kind::Write, std::move(lines), 0});
    return *this;
}
FakeScript& FakeScript::raw(std::string bytes)
{
    steps_.push_back({FakeStep::Kind::Write, std::move(bytes), 0});
    return *this;
}
FakeScript& FakeScript::delay(int ms)
{
    steps_.push_back({FakeStep::Kind::Delay, {}, ms});
    return *this;
}
FakeScript& FakeScript::close()
{
    steps_.push_back({FakeStep::Kind::Close, {}, 0});
    return *this;
}
FakeScript& FakeScript::reset()
{
    steps_.push_back({FakeStep::Kind::Reset, {}, 0});
    return *this;
}
FakeScript& FakeScript::data()
{
    steps_.push_back({FakeStep::Kind::Data, {}, 0});
    return *this;
}

FakeScript& FakeScript::bdat()
{
    steps_.push_back({FakeStep::Kind::Bdat, {}, 0});
    return *this;
}
FakeScript& FakeScript::silence()
{
    steps_.push_back({FakeStep::Kind::Silence, {}, 0});
    return *this;
}
FakeScript& FakeScript::startTls()
{
    steps_.push_back({FakeStep::Kind::StartTls, {}, 0});
    return *this;
}

FakeSmtpServer::FakeSmtpServer(std::vector<FakeScript> scripts, int readTimeoutMs, int port)
    : scripts_(std::move(scripts)), readTimeoutMs_(readTimeoutMs)
{
    // run() falls back to scripts_[size - 1] for later connections, which needs at least one
    // script.
    if (scripts_.empty())
        throw std::invalid_argument("FakeSmtpServer needs at least one script");
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a port; getsockname below reads the actual one back into
    // port_.
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 8) != 0)
        throw std::runtime_error("FakeSmtpServer cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, after the socket listens and port_ is set.
    thread_ = std::thread([this] { run(); });
}

FakeSmtpServer::~FakeSmtpServer()
{
    // stopping_ is set before the shutdowns, so the thread sees it once it wakes from poll or recv
    // and leaves its loops.
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    if (const int fd = activeFd_.load(); fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
}

void FakeSmtpServer::setTlsUpgrade(TlsUpgrade upgrade)
{
    std::lock_guard lock(mutex_);
    tlsUpgrade_ = std::move(upgrade);
}

void FakeSmtpServer::run()
{
    // Only accepted connections are counted: they index the transcripts.
    for (int index = 0; !stopping_;) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 200 ms poll limits how long the thread takes to notice stopping_.
        const int r = ::poll(&p, 1, 200);
        if (r <= 0 || stopping_)
            continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // readTimeoutMs_ splits into seconds and microseconds, so 2500 becomes 2 s and 500000 µs.
        // A read that times out ends the same way as a closed connection.
        timeval tv{readTimeoutMs_ / 1000, (readTimeoutMs_ % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // A script writes its replies line by line; without this, Nagle holds each small
        // write back for the client's delayed ACK (40 ms a round trip).
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            std::lock_guard lock(mutex_);
            // Both lists grow before serving starts, so index is valid in record and in the Data
            // and Bdat steps.
            transcripts_.emplace_back();
            data_.emplace_back();
        }
        activeFd_ = fd;
        // Connections beyond the scripts reuse the last one: with two scripts, connections 0, 1
        // and 2 get scripts 0, 1 and 1. Only one connection is served at a time, so the next
        // client waits in the backlog until this one is closed.
        const auto& script = scripts_[std::min<std::size_t>(static_cast<std::size_t>(index), scripts_.size() - 1)];
        serve(fd, script, index++);
        activeFd_ = -1;
        {
            std::lock_guard lock(mutex_);
            ++finished_;
        }
        finishedCv_.notify_all();
    }
}

void FakeSmtpServer::serve(int fd, const FakeScript& script, int index)
{
    std::unique_ptr<FakeStream> stream = std::make_unique<PlainStream>(fd);
    bool open = true;
    auto error = [&](const std::string& text) {
        std::lock_guard lock(mutex_);
        errors_.push_back("connection " + std::to_string(index) + ": " + text);
    };
    auto record = [&](const std::string& line) {
        std::lock_guard lock(mutex_);
        transcripts_[static_cast<std::size_t>(index)].push_back(withoutLineEnd(line));
    };
    auto readCommand = [&](std::string& line) {
        if (!stream->readLine(line))
            return false;
        // The line is recorded before it is checked, so the transcript also shows a command that
        // failed to match.
        record(line);
        line = withoutLineEnd(line);
        return true;
    };
    auto drainUntilClosed = [&] {
        std::string line;
        // Reads and records commands without replying until the client closes, a read fails or
        // times out, or the server stops.
        while (!stopping_ && readCommand(line)) {
        }
    };

    for (const auto& step : script.steps()) {
        if (!open || stopping_)
            break;
        switch (step.kind) {
        case FakeStep::Kind::Expect:
        case FakeStep::Kind::ExpectPrefix:
        case FakeStep::Kind::ExpectRegex: {
            std::string line;
            if (!readCommand(line)) {
                error("expected '" + step.text + "', the client closed");
                open = false;
                break;
            }
            const bool ok = step.kind == FakeStep::Kind::Expect         ? line == step.text
                            : step.kind == FakeStep::Kind::ExpectPrefix ? line.starts_with(step.text)
                                                                        : std::regex_match(line, std::regex(step.text));
            if (!ok) {
                error("expected '" + step.text + "', got '" + line + "'");
                open = false;
            }
            break;
        }
        case FakeStep::Kind::Write:
            if (!stream->write(step.text))
                open = false;
            break;
        case FakeStep::Kind::Delay: std::this_thread::sleep_for(std::chrono::milliseconds(step.ms)); break;
        case FakeStep::Kind::Close:
            stream.reset();
            ::shutdown(fd, SHUT_RDWR);
            open = false;
            break;
        case FakeStep::Kind::Reset: {
            // Lingering with a zero timeout makes the close after the loop abort the connection
            // with a reset instead of an orderly end.
            const linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            stream.reset();
            open = false;
            break;
        }
        case FakeStep::Kind::Data: {
            std::string content;
            std::string line;
            bool ended = false;
            while (stream->readLine(line)) {
                // Only a line that is exactly "." plus CRLF ends the data. The content keeps its
                // CRLFs and any leading dots as sent, and its lines are not added to the
                // transcript.
                if (line == ".\r\n") {
                    ended = true;
                    break;
                }
                content += line;
            }
            {
                std::lock_guard lock(mutex_);
                // The content is stored even when the client closed before the end, so a test can
                // inspect a partial message.
                data_[static_cast<std::size_t>(index)] = content;
            }
            if (ended)
                record(".");
            else
                open = false;
            break;
        }
        case FakeStep::Kind::Bdat: {
            // Matches "BDAT 5" or "BDAT 5 LAST" as the whole line; the number is the chunk's byte
            // count, which is then read as raw bytes.
            static const std::regex command("BDAT ([0-9]+)( LAST)?");
            std::string line;
            std::smatch m;
            std::string bytes;
            if (!readCommand(line) || !std::regex_match(line, m, command)) {
                error("expected a BDAT command, got '" + line + "'");
                open = false;
                break;
            }
            if (!stream->readBytes(std::stoul(m[1].str()), bytes)) {
                error("the BDAT chunk ended early");
                open = false;
                break;
            }
            std::lock_guard lock(mutex_);
            // Chunks from successive Bdat steps are appended to the same data.
            data_[static_cast<std::size_t>(index)] += bytes;
            break;
        }
        case FakeStep::Kind::Silence:
            drainUntilClosed();
            open = false;
            break;
        case FakeStep::Kind::StartTls: {
            TlsUpgrade upgrade;
            {
                std::lock_guard lock(mutex_);
                // The upgrade is copied under the lock and called outside it, because
                // setTlsUpgrade can replace it from another thread.
                upgrade = tlsUpgrade_;
            }
            auto upgraded = upgrade ? upgrade(fd) : nullptr;
            if (!upgraded) {
                error("TLS upgrade failed");
                open = false;
                break;
            }
            // The plain stream is destroyed here, together with any bytes it had already buffered.
            stream = std::move(upgraded);
            break;
        }
        }
    }
    // If the script ends with the connection still open, the remaining commands are read and
    // recorded until the client leaves.
    if (open && !stopping_)
        drainUntilClosed();
    stream.reset();
    ::close(fd);
}

bool FakeSmtpServer::waitFinished(int timeoutMs, int connections)
{
    // A negative count waits for as many connections as there are scripts.
    const int want = connections < 0 ? static_cast<int>(scripts_.size()) : connections;
    std::unique_lock lock(mutex_);
    return finishedCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return finished_ >= want; });
}

int FakeSmtpServer::connectionCount() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(transcripts_.size());
}

std::vector<std::string> FakeSmtpServer::transcript(int connection) const
{
    std::lock_guard lock(mutex_);
    // An index beyond the accepted connections gives an empty transcript.
    return connection < static_cast<int>(transcripts_.size()) ? transcripts_[static_cast<std::size_t>(connection)]
                                                              : std::vector<std::string>{};
}

std::string FakeSmtpServer::dataContent(int connection) const
{
    std::lock_guard lock(mutex_);
    return connection < static_cast<int>(data_.size()) ? data_[static_cast<std::size_t>(connection)] : std::string{};
}

std::vector<std::string> FakeSmtpServer::errors() const
{
    std::lock_guard lock(mutex_);
    return errors_;
}

int FreeLoopbackPort()
{
    // Binds to port 0 so the kernel picks a free loopback port, reads that port and releases it,
    // so the caller must bind it again.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

} // namespace postrix::test
