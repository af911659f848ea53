// The loopback SMTP server of the sender benchmarks: STARTTLS, AUTH LOGIN and PLAIN (only after
// TLS, like a real submission server), PIPELINING, and DATA that is counted and dropped.
// It has to cost far less per message than any client it measures, or it, not the clients, sets
// the measured rate: DATA is scanned in large reads for the terminating line, replies to pipelined
// commands leave in one write, and one TLS context serves every connection so that the session
// tickets it issues on one connection resume on the next.
//
// Usage: bench_smtp_sink --port P --cert CHAIN.pem --key KEY.pem --user U --password PW
// Prints "ready" on stdout once it listens on 127.0.0.1:P. SIGTERM (or SIGINT) ends it with one
// JSON line on stdout, {"messages": N, "bytes": N, "connections": N, "cpu": seconds} (its own user
// plus system time), and exit code 0.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace postrix {
namespace {

constexpr std::size_t kReadBuffer = 256 * 1024; // also the longest command line accepted
constexpr std::size_t kReplyBatch = 16 * 1024;  // replies held back beyond this go out anyway
constexpr std::string_view kDataEnd = "\r\n.\r\n";

struct Settings {
    int port = 0;
    std::string cert, key, user, password;
};

struct Counters {
    std::atomic<std::uint64_t> messages{0}, bytes{0}, connections{0};
};

// Thrown when the peer goes away or a read or write fails: the connection just ends.
struct ConnectionClosed {};

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslFree>;

std::string Upper(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return out;
}

std::vector<std::string_view> SplitOnSpaces(std::string_view line)
{
    std::vector<std::string_view> words;
    for (std::size_t start = 0;;) {
        const auto space = line.find(' ', start);
        words.push_back(line.substr(start, space - start));
        if (space == std::string_view::npos)
            return words;
        start = space + 1;
    }
}

std::optional<std::string> Base64Decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (n < 0)
        return std::nullopt;
    // EVP_DecodeBlock turns the padding into zero bytes of its own.
    const auto padding = text.size() - std::min(text.size(), text.find_last_not_of('=') + 1);
    out.resize(std::size_t(n) - std::min<std::size_t>(padding, 2));
    return out;
}

class Connection {
public:
    Connection(int fd, SSL_CTX* context, const Settings& settings, Counters& counters)
        : fd_(fd), context_(context), settings_(settings), counters_(counters),
          in_(std::make_unique_for_overwrite<char[]>(kReadBuffer))
    {
    }

    // The whole session up to QUIT; throws ConnectionClosed when the peer ends it earlier.
    void Serve()
    {
        Reply("220 sink.localhost ESMTP");
        for (;;) {
            const std::string line = ReadLine();
            const auto words = SplitOnSpaces(line);
            const std::string verb = Upper(words.front());
            if (verb == "EHLO" || verb == "HELO") {
                Ehlo();
            } else if (verb == "STARTTLS" && !ssl_) {
                StartTls();
            } else if (verb == "AUTH" && ssl_) {
                Auth(words);
            } else if (verb == "MAIL" || verb == "RCPT" || verb == "RSET" || verb == "NOOP") {
                Reply("250 2.0.0 Ok");
            } else if (verb == "DATA") {
                Reply("354 End data with <CR><LF>.<CR><LF>");
                const auto size = ReadData();
                counters_.messages += 1;
                counters_.bytes += size;
                Reply("250 2.0.0 Ok: queued");
            } else if (verb == "QUIT") {
                Reply("221 2.0.0 Bye");
                Flush();
                return;
            } else {
                Reply("502 5.5.2 Error: command not recognized");
            }
        }
    }

    // Sends close_notify, so that the client can keep its TLS session, and then the FIN, since
    // some clients wait for the server to close before they do anything. Then it gives the client
    // a moment to answer either or to close (the socket is closed by the caller).
    void CloseTls()
    {
        if (!ssl_ || SSL_shutdown(ssl_.get()) != 0)
            return;
        ::shutdown(fd_, SHUT_WR);
        const timeval wait{0, 500'000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char scratch[4096];
        while (SSL_read(ssl_.get(), scratch, sizeof scratch) > 0) {
        }
    }

private:
    void Ehlo()
    {
        Reply("250-sink.localhost");
        Reply("250-PIPELINING");
        Reply("250-8BITMIME");
        Reply(ssl_ ? "250 AUTH LOGIN PLAIN" : "250 STARTTLS");
    }

    void StartTls()
    {
        Reply("220 2.0.0 Ready to start TLS");
        Flush();
        // Whatever the client sent in clear after STARTTLS must not count as said under TLS.
        head_ = tail_ = 0;
        ssl_.reset(SSL_new(context_));
        if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1 || SSL_accept(ssl_.get()) != 1)
            throw ConnectionClosed{};
    }

    void Auth(const std::vector<std::string_view>& words)
    {
        const std::string mechanism = Upper(words.size() > 1 ? words[1] : "");
        std::optional<std::string> user, password;
        if (mechanism == "LOGIN") {
            Reply("334 VXNlcm5hbWU6");
            user = Base64Decode(ReadLine());
            Reply("334 UGFzc3dvcmQ6");
            password = Base64Decode(ReadLine());
        } else if (mechanism == "PLAIN") {
            std::string response;
            if (words.size() > 2) {
                response = words[2];
            } else {
                Reply("334 ");
                response = ReadLine();
            }
            // authorization identity NUL user NUL password
            const auto plain = Base64Decode(response).value_or("");
            const auto first = plain.find('\0');
            const auto second = first == std::string::npos ? first : plain.find('\0', first + 1);
            if (second != std::string::npos && plain.find('\0', second + 1) == std::string::npos) {
                user = plain.substr(first + 1, second - first - 1);
                password = plain.substr(second + 1);
            }
        } else {
            Reply("504 5.5.4 Unrecognized authentication type");
            return;
        }
        const bool accepted = user == settings_.user && password == settings_.password;
        Reply(accepted ? "235 2.7.0 Authentication successful" : "535 5.7.8 Authentication failed");
    }

    // The next command line without its line end.
    std::string ReadLine()
    {
        for (;;) {
            const std::string_view buffered(in_.get() + head_, tail_ - head_);
            if (const auto end = buffered.find('\n'); end != std::string_view::npos) {
                head_ += end + 1;
                const auto line = buffered.substr(0, end);
                return std::string(line.substr(0, line.find_last_not_of('\r') + 1));
            }
            Fill();
        }
    }

    // Consumes the message up to and including the final "." line; returns its size in bytes as
    // sent (dot-stuffed), without the line end that belongs to the terminator.
    std::uint64_t ReadData()
    {
        // The CR LF that ended the DATA line also begins the terminator of an empty message: put
        // it back in front of the message (ReadLine has just consumed those two buffered bytes).
        head_ -= 2;
        in_[head_] = '\r';
        in_[head_ + 1] = '\n';
        std::uint64_t scanned = 0; // bytes of the message passed over, the two put back included
        for (;;) {
            const std::string_view window(in_.get() + head_, tail_ - head_);
            if (const auto end = window.find(kDataEnd); end != std::string_view::npos) {
                scanned += end;
                head_ += end + kDataEnd.size();
                return scanned > 2 ? scanned - 2 : 0;
            }
            // A terminator may be split across reads: keep what could be its beginning.
            const auto keep = std::min(window.size(), kDataEnd.size() - 1);
            scanned += window.size() - keep;
            head_ = tail_ - keep;
            Fill();
        }
    }

    // Reads more from the peer behind what is buffered; replies still held back go out first,
    // since the client may be waiting for them.
    void Fill()
    {
        Flush();
        std::memmove(in_.get(), in_.get() + head_, tail_ - head_);
        tail_ -= head_;
        head_ = 0;
        if (tail_ == kReadBuffer)
            throw ConnectionClosed{}; // a line longer than the whole buffer
        const auto room = kReadBuffer - tail_;
        const long n =
            ssl_ ? SSL_read(ssl_.get(), in_.get() + tail_, int(room)) : ::recv(fd_, in_.get() + tail_, room, 0);
        if (n <= 0)
            throw ConnectionClosed{};
        tail_ += std::size_t(n);
    }

    void Reply(std::string_view line)
    {
        out_.append(line);
        out_.append("\r\n");
        if (out_.size() >= kReplyBatch)
            Flush();
    }

    void Flush()
    {
        for (std::size_t sent = 0; sent < out_.size();) {
            const auto rest = out_.size() - sent;
            const long n = ssl_ ? SSL_write(ssl_.get(), out_.data() + sent, int(rest))
                                : ::send(fd_, out_.data() + sent, rest, MSG_NOSIGNAL);
            if (n <= 0)
                throw ConnectionClosed{};
            sent += std::size_t(n);
        }
        out_.clear();
    }

    int fd_;
    SSL_CTX* context_;
    const Settings& settings_;
    Counters& counters_;
    SslPtr ssl_;
    std::unique_ptr<char[]> in_;      // kReadBuffer bytes, left uninitialised: most connections use a few hundred
    std::size_t head_ = 0, tail_ = 0; // the unread bytes are in_[head_, tail_)
    std::string out_;                 // replies not yet written
};

void Serve(FileDescriptor socket, SSL_CTX* context, const Settings& settings, Counters& counters)
{
    const int on = 1;
    setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Connection connection(socket.get(), context, settings, counters);
    try {
        connection.Serve();
        connection.CloseTls();
    } catch (const ConnectionClosed&) {
    }
}

[[noreturn]] void Usage()
{
    std::fputs("usage: bench_smtp_sink --port P --cert CHAIN.pem --key KEY.pem --user U --password PW\n", stderr);
    std::exit(2);
}

[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "bench_smtp_sink: %s\n", what.c_str());
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

Settings ParseArguments(int argc, char** argv)
{
    Settings settings;
    std::string port;
    const std::pair<std::string_view, std::string*> options[] = {{"--port", &port},
                                                                 {"--cert", &settings.cert},
                                                                 {"--key", &settings.key},
                                                                 {"--user", &settings.user},
                                                                 {"--password", &settings.password}};
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::optional<std::string_view> value;
        if (const auto equals = arg.find('='); equals != std::string_view::npos) {
            value = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
        } else if (i + 1 < argc) {
            value = argv[++i];
        }
        const auto option =
            std::find_if(std::begin(options), std::end(options), [&](const auto& o) { return o.first == arg; });
        if (option == std::end(options) || !value)
            Usage();
        *option->second = *value;
    }
    char* end = nullptr;
    const long number = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || number < 0 || number > 65535 || settings.cert.empty() || settings.key.empty() ||
        settings.user.empty() || settings.password.empty())
        Usage();
    settings.port = int(number);
    return settings;
}

SslCtxPtr MakeContext(const Settings& settings)
{
    SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
    if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1)
        Fail("cannot create the TLS context");
    if (SSL_CTX_use_certificate_chain_file(context.get(), settings.cert.c_str()) != 1)
        Fail("cannot load the certificate chain");
    if (SSL_CTX_use_PrivateKey_file(context.get(), settings.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context.get()) != 1)
        Fail("cannot load the private key");
    // Sessions resume through the tickets, which carry their own state; a server-side cache
    // would only cost an insert per connection and a sweep of it every 255.
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
    return context;
}

FileDescriptor Listen(int port)
{
    FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener.get() < 0 || setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.get(), 128) != 0)
        Fail("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
    return listener;
}

void AcceptLoop(int listener, SSL_CTX* context, const Settings& settings, Counters& counters)
{
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        counters.connections += 1;
        try {
            std::thread(Serve, FileDescriptor(fd), context, std::cref(settings), std::ref(counters)).detach();
        } catch (const std::system_error&) {
            // No thread to spare: the socket was closed with the thread's arguments.
        }
    }
}

} // namespace
} // namespace postrix

int main(int argc, char** argv)
{
    using namespace postrix;
    const Settings settings = ParseArguments(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    // Blocked before any thread starts, so that only sigwait below sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    const SslCtxPtr context = MakeContext(settings);
    const FileDescriptor listener = Listen(settings.port);
    Counters counters;
    std::puts("ready");
    std::fflush(stdout);
    std::thread(AcceptLoop, listener.get(), context.get(), std::cref(settings), std::ref(counters)).detach();

    int signal = 0;
    sigwait(&stop, &signal);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("{\"messages\": %llu, \"bytes\": %llu, \"connections\": %llu, \"cpu\": %.6f}\n",
                static_cast<unsigned long long>(counters.messages.load()),
                static_cast<unsigned long long>(counters.bytes.load()),
                static_cast<unsigned long long>(counters.connections.load()), cpu);
    std::fflush(stdout);
    // Connection threads may still be inside OpenSSL: end without running any destructor.
    _exit(0);
}
