// SOCKS 4/4A/5 and HTTP CONNECT: the handshake bytes of each side as a table, and the
// client connecting through a scripted proxy on loopback (success and refusal texts);
// plus the error texts the client reports for socket codes.
#include "TcpHarness.h"

#include "platform/net/SocketProxy.h"
#include "support/TlsTestServer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

using namespace postrix;
using namespace postrix::test;
using V = std::vector<std::string>;
using Kind = ProxyNegotiator::Kind;

namespace {

// Turns a list of integers into a string of the same length, one char per value, so handshake
// bytes can be written as numbers and joined with text.
std::string bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int c : b)
        s.push_back(static_cast<char>(c));
    return s;
}

// Reads exactly n bytes into out, looping because recv may return fewer; it returns false if the
// peer closes or recv fails first, leaving out with whatever arrived.
bool readN(int fd, std::size_t n, std::string& out)
{
    out.clear();
    while (out.size() < n) {
        char buf[512];
        // Asking for no more than the remaining count leaves any bytes after the n-th in the
        // socket for the next read.
        const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0)
            return false;
        out.append(buf, static_cast<std::size_t>(r));
    }
    return true;
}

} // namespace

// Steps the negotiator by hand: start gives the first bytes to send, and each feed takes the
// proxy's answer and returns the next bytes to send along with done, error and leftover.
TEST(ProxyHandshake, Socks5WithPasswordAndDomainName)
{
    ProxyNegotiator p(Kind::Socks5, "mx.example.test", 25, "user", "pw", true, THttpTunnelAuthType::htatNone);
    EXPECT_EQ(p.start().toSend, bytes({5, 2, 0, 2}));
    auto s = p.feed(bytes({5, 2}));
    EXPECT_EQ(s.toSend, bytes({1, 4}) + "user" + bytes({2}) + "pw");
    s = p.feed(bytes({1, 0}));
    EXPECT_EQ(s.toSend, bytes({5, 1, 0, 3, 15}) + "mx.example.test" + bytes({0, 25}));
    // The reply arrives in two pieces, followed by the server's first bytes.
    s = p.feed(bytes({5, 0, 0, 1, 10, 0}));
    // Half a reply must not complete the handshake, so the negotiator has to keep the first piece
    // until the rest arrives.
    EXPECT_FALSE(s.done);
    s = p.feed(bytes({0, 1, 0, 25}) + "220 hi\r\n");
    EXPECT_TRUE(s.done);
    // Bytes behind the proxy's reply belong to the tunnelled session, so they come back as
    // leftover instead of being consumed.
    EXPECT_EQ(s.leftover, "220 hi\r\n");
}

TEST(ProxyHandshake, FailureCodes)
{
    struct Case {
        const char* name;
        Kind kind;
        std::string host;
        bool auth;
        std::vector<std::string> replies;
        int code;
    } cases[] = {
        {"socks5 no method", Kind::Socks5, "10.0.0.1", false, {bytes({5, 0xFF})}, 20002},
        {"socks5 bad auth", Kind::Socks5, "10.0.0.1", true, {bytes({5, 2}), bytes({1, 1})}, 20015},
        {"socks5 refused",
         Kind::Socks5,
         "10.0.0.1",
         false,
         {bytes({5, 0}), bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})},
         20007},
        {"socks5 not socks", Kind::Socks5, "10.0.0.1", false, {"HTTP/1.0 400"}, 20001},
        {"socks4 rejected", Kind::Socks4, "10.0.0.1", false, {bytes({0, 91, 0, 0, 0, 0, 0, 0})}, 20012},
        {"socks4 needs address", Kind::Socks4, "mx.example.test", false, {}, 20017},
        {"http 407", Kind::Http, "mx.example.test", false, {"HTTP/1.1 407 Auth\r\nX: y\r\n\r\n"}, 21407},
        {"http garbage", Kind::Http, "mx.example.test", false, {"SSH-2.0\r\n\r\n"}, 21000},
    };
    // Each case feeds its replies in order; a case with no replies, like SOCKS4 given a host name,
    // must already fail in start.
    for (const auto& c : cases) {
        ProxyNegotiator p(c.kind, c.host, 25, "u", "p", c.auth, THttpTunnelAuthType::htatDetect);
        auto s = p.start();
        for (const auto& r : c.replies) {
            // Once an error is reported, later replies in the case are not fed to the failed
            // negotiator.
            if (s.error)
                break;
            s = p.feed(r);
        }
        EXPECT_EQ(s.error, c.code) << c.name;
        // A failure never also reports done.
        EXPECT_FALSE(s.done) << c.name;
    }
}

TEST(ProxyHandshake, RequestsOfSocks4And4AAndHttp)
{
    ProxyNegotiator s4(Kind::Socks4, "192.0.2.7", 587, "ident", "", true, THttpTunnelAuthType::htatNone);
    // Port 587 goes out as the two bytes 2 and 75 (2*256+75), and the user name ends with a zero
    // byte.
    EXPECT_EQ(s4.start().toSend, bytes({4, 1, 2, 75, 192, 0, 2, 7}) + "ident" + bytes({0}));
    ProxyNegotiator s4a(Kind::Socks4A, "mx.example.test", 25, "", "", false, THttpTunnelAuthType::htatNone);
    // The host name follows the zero that ends the empty user field, and it ends with a zero of
    // its own.
    EXPECT_EQ(s4a.start().toSend, bytes({4, 1, 0, 25, 0, 0, 0, 1, 0}) + "mx.example.test" + bytes({0}));
    auto ok = s4a.feed(bytes({0, 90, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(ok.done);
    ProxyNegotiator http(Kind::Http, "mx.example.test", 25, "user", "secret", false, THttpTunnelAuthType::htatBasic);
    EXPECT_EQ(http.start().toSend, "CONNECT mx.example.test:25 HTTP/1.1\r\nHost: mx.example.test:25\r\n"
                                   "Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n");
    auto done = http.feed("HTTP/1.1 200 Connection established\r\n\r\n220 x\r\n");
    EXPECT_TRUE(done.done);
    EXPECT_EQ(done.leftover, "220 x\r\n");
}

TEST(ProxyOverTcp, Socks5TunnelCarriesTheSession)
{
    std::string greeting, authMsg, request, quit;
    // The proxy runs on its own loopback server and reads fixed lengths, so each captured message
    // can be compared whole after the session.
    LoopbackServer proxy([&](int fd) {
        readN(fd, 4, greeting);
        writePlain(fd, bytes({5, 2}));
        // 13 bytes: three single bytes plus "user" (4) and "secret" (6), matching the auth message
        // checked at the end.
        readN(fd, 1 + 1 + 4 + 1 + 6, authMsg);
        writePlain(fd, bytes({1, 0}));
        // 24 bytes: five leading bytes, the 17 of mail.example.test and two for the port.
        readN(fd, 5 + 17 + 2, request);
        // Tunnel open; the "target" greets at once in the same write.
        writePlain(fd, bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 25}) + "220 via proxy\r\n");
        readPlainLine(fd, quit);
        writePlain(fd, "221 bye\r\n");
    });
    TcpHarness h({FakeScript()});
    h.cli.Host = "mail.example.test";
    h.cli.Port = "25";
    h.cli.ProxyType = TSmtpProxyType::smtpSocks5;
    h.cli.ProxyServer = "127.0.0.1";
    h.cli.ProxyPort = std::to_string(proxy.port());
    h.cli.ProxyUserCode = "user";
    h.cli.ProxyPassword = "secret";
    // The greeting arrives in the same write as the SOCKS reply, so the client must take it from
    // the bytes left over after the handshake.
    ASSERT_TRUE(h.cli.ConnectSync()) << h.cli.LastResponse();
    EXPECT_EQ(h.cli.LastResponse(), "220 via proxy");
    h.cli.Timeout = 5;
    h.cli.Quit();
    ASSERT_TRUE(h.waitDone(2));
    EXPECT_EQ(greeting, bytes({5, 2, 0, 2}));
    EXPECT_EQ(authMsg, bytes({1, 4}) + "user" + bytes({6}) + "secret");
    EXPECT_EQ(request, bytes({5, 1, 0, 3, 17}) + "mail.example.test" + bytes({0, 25}));
    EXPECT_EQ(quit, "QUIT");
}

TEST(ProxyOverTcp, HttpTunnelRefusalIsReportedWithItsText)
{
    std::string line;
    LoopbackServer proxy([&](int fd) {
        readPlainLine(fd, line);
        std::string rest;
        // Reads header lines up to the empty line that ends the request before answering.
        while (readPlainLine(fd, rest) && !rest.empty()) {
        }
        writePlain(fd, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
    });
    TcpHarness h({FakeScript()});
    h.cli.Host = "mail.example.test";
    h.cli.Port = "25";
    h.cli.ProxyType = TSmtpProxyType::smtpHttpProxy;
    h.cli.ProxyServer = "127.0.0.1";
    h.cli.ProxyPort = std::to_string(proxy.port());
    h.cli.Connect();
    ASSERT_TRUE(h.waitDone(1));
    // The refusal becomes the connect request's code: 21407 carries the HTTP status after 21000,
    // as the 21502 message below shows.
    EXPECT_EQ(h.events, (V{"closed 0", "done Connect 21407"}));
    EXPECT_EQ(line, "CONNECT mail.example.test:25 HTTP/1.1");
    EXPECT_EQ(h.cli.LastResponse(), "500 Connect error - HTTP Proxy - Proxy authentication required (#21407)");
    // The next session without a proxy goes straight to the server again.
    TcpHarness direct({FakeScript().reply("220 direct")});
    h.cli.Port = std::to_string(direct.server.port());
    h.cli.Host = "127.0.0.1";
    h.cli.ProxyType = TSmtpProxyType::smtpNoProxy;
    EXPECT_TRUE(h.cli.ConnectSync()) << h.cli.LastResponse();
}

// Unknown codes get a fallback description, and the message adds a prefix chosen by the code's
// range: socket, SOCKS or HTTP proxy.
TEST(SocketErrors, DescriptionsAndPrefixes)
{
    EXPECT_EQ(WSocketErrorDesc(10061), "Connection refused");
    EXPECT_EQ(WSocketErrorDesc(11001), "Host not found");
    EXPECT_EQ(WSocketErrorDesc(10060), "Connection timed out");
    EXPECT_EQ(WSocketErrorDesc(10004), "Interrupted system call");
    EXPECT_EQ(WSocketErrorDesc(12345), "Not a Winsocket error");
    EXPECT_EQ(WSocketErrorMsgFromErrorCode(10065), "Winsock - No route to host");
    EXPECT_EQ(WSocketErrorMsgFromErrorCode(20007), "SOCKS - Connection refused");
    EXPECT_EQ(WSocketErrorMsgFromErrorCode(21502), "HTTP Proxy - Proxy refused the tunnel with HTTP status 502");
    EXPECT_EQ(WSocketErrorMsgFromErrorCode(12345), "Winsock - Not a Winsocket error");
    // WsaFromErrno maps POSIX errno values onto the socket codes above, so ECONNREFUSED becomes
    // the 10061 described as refused.
    EXPECT_EQ(WsaFromErrno(ECONNREFUSED), 10061);
    EXPECT_EQ(WsaFromErrno(ETIMEDOUT), 10060);
    EXPECT_EQ(WsaFromErrno(EHOSTUNREACH), 10065);
    EXPECT_EQ(WsaFromErrno(ECONNRESET), 10054);
}
