// Server-side TLS and a scripted loopback listener for tests (see TlsTestServer.h).
#include "support/TlsTestServer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

namespace postrix::test {
namespace {

// Drains the whole error queue and reports only its most recent entry, so errors left over from
// earlier calls neither linger nor show up in a later message.
std::string lastError()
{
    unsigned long e = 0;
    unsigned long last = 0;
    while ((e = ERR_get_error()) != 0)
        last = e;
    // An empty queue gives a fixed text instead of an empty string, so messages built from it
    // always say something.
    if (last == 0)
        return "no OpenSSL error";
    char buf[256];
    ERR_error_string_n(last, buf, sizeof buf);
    return buf;
}

} // namespace

TlsServerSession::TlsServerSession(int fd, const TlsServerOptions& options)
    : ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free), ssl_(nullptr, SSL_free)
{
    if (!ctx_)
        throw std::runtime_error("server SSL_CTX_new failed");
    // Old protocol versions need the lowest security level in OpenSSL 3.
    SSL_CTX_set_security_level(ctx_.get(), 0);
    // A value of zero leaves the library's bound in place; any other value, such as
    // TLS1_2_VERSION, pins that end of the range.
    if (options.minVersion)
        SSL_CTX_set_min_proto_version(ctx_.get(), options.minVersion);
    if (options.maxVersion)
        SSL_CTX_set_max_proto_version(ctx_.get(), options.maxVersion);
    // The chain file may hold certificates after the leaf; they are sent to the client as the
    // chain.
    if (SSL_CTX_use_certificate_chain_file(ctx_.get(), options.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_.get(), options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("server certificate: " + lastError());
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd);
}

TlsServerSession::~TlsServerSession() = default;

bool TlsServerSession::accept()
{
    // Clears the queue first, so that lastError reports only what this handshake added.
    ERR_clear_error();
    if (SSL_accept(ssl_.get()) == 1)
        return true;
    error_ = lastError();
    return false;
}

std::string TlsServerSession::protocol() const { return SSL_get_version(ssl_.get()); }

// Bytes read past a newline stay in pending_, so several lines arriving in one TLS record come out
// one per call.
bool TlsServerSession::readLine(std::string& line)
{
    for (;;) {
        const auto lf = pending_.find('\n');
        if (lf != std::string::npos) {
            line = pending_.substr(0, lf);
            // A bare LF also ends a line; a CR is removed only when it comes directly before the
            // LF.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            pending_.erase(0, lf + 1);
            return true;
        }
        char buf[4096];
        const int n = SSL_read(ssl_.get(), buf, sizeof buf);
        // A zero or negative result means close, error or socket time-out; a partial line stays in
        // pending_ and is not returned.
        if (n <= 0)
            return false;
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

bool TlsServerSession::write(std::string_view bytes)
{
    // An empty write succeeds without calling SSL_write, which treats a zero length as an error.
    return bytes.empty() || SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) > 0;
}

void TlsServerSession::shutdown() { SSL_shutdown(ssl_.get()); }

bool TlsServerSession::peerSentCloseNotify() const
{
    // The received-shutdown flag is set only after the peer's close_notify has been read.
    return (SSL_get_shutdown(ssl_.get()) & SSL_RECEIVED_SHUTDOWN) != 0;
}

namespace {

class TlsFakeStream : public FakeStream {
public:
    TlsFakeStream(int fd, const TlsServerOptions& options) : session_(fd, options) {}
    bool accept() { return session_.accept(); }
    bool readLine(std::string& line) override
    {
        if (!session_.readLine(line))
            return false;
        // Lines from this stream keep their CR LF, unlike TlsServerSession::readLine, so the
        // stripped ending is put back.
        line += "\r\n";
        return true;
    }
    bool write(std::string_view bytes) override { return session_.write(bytes); }

private:
    TlsServerSession session_;
};

} // namespace

// The options are captured by value, so each upgraded connection uses its own copy after the
// caller's copy is gone.
FakeSmtpServer::TlsUpgrade fakeServerTlsUpgrade(TlsServerOptions options)
{
    return [options](int fd) -> std::unique_ptr<FakeStream> {
        auto stream = std::make_unique<TlsFakeStream>(fd, options);
        // A failed handshake yields nullptr, and the session is destroyed with the stream.
        if (!stream->accept())
            return nullptr;
        return stream;
    };
}

bool readPlainLine(int fd, std::string& line)
{
    line.clear();
    char c = 0;
    // Reads one byte at a time, so nothing after the newline is taken from the socket; a TLS
    // handshake that follows on the same fd still finds all of its bytes.
    while (::recv(fd, &c, 1, 0) == 1) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return true;
        }
        line.push_back(c);
    }
    // False on close, error or time-out; any partial line is left in line.
    return false;
}

bool writePlain(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; the
        // loop continues because send may accept fewer bytes than asked.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

LoopbackServer::LoopbackServer(std::function<void(int fd)> script)
{
    // OpenSSL writes to the socket itself; a client that hung up must not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 1) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("loopback listener failed");
    // addr was zeroed, so the bind asked for port 0 and the kernel chose a free port; getsockname
    // has read back which one.
    port_ = ntohs(addr.sin_port);
    // The thread accepts exactly one connection and runs the script on it; later connections wait
    // in the backlog and are never accepted.
    thread_ = std::thread([fd = listenFd_, script = std::move(script)] {
        const int conn = ::accept(fd, nullptr, nullptr);
        if (conn < 0)
            return;
        // Five-second receive and send time-outs bound every blocking read and write the script
        // makes.
        timeval tv{5, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        script(conn);
        ::close(conn);
    });
}

LoopbackServer::~LoopbackServer()
{
    // Wakes a thread still waiting in accept (a test that never connected).
    ::shutdown(listenFd_, SHUT_RDWR);
    // Joining before close keeps the listening fd number from being closed and reused while the
    // thread may still be inside accept.
    thread_.join();
    ::close(listenFd_);
}

} // namespace postrix::test
