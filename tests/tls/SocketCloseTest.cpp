// How the TLS socket ends a connection: a graceful Close ends TLS with close_notify ahead
// of the FIN, so the peer can tell an orderly end from a cut and the session stays
// resumable; Abort is abortive and sends nothing more.
#include "platform/net/SslWSocket.h"
#include "support/Pump.h"
#include "support/TestPki.h"
#include "support/TlsTestServer.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <string>

namespace postrix {
namespace {

using test::pumpUntil;
using test::TestPki;

enum class PeerSaw { nothingYet, closeNotify, plainEnd, failedHandshake };

TEST(SslSocketEnd, CloseSendsCloseNotifyAndAbortDoesNot)
{
    struct Case {
        const char* name;
        void (TSslWSocket::*end)();
        PeerSaw expected;
    };
    for (const Case& c : {Case{"Close", &TSslWSocket::Close, PeerSaw::closeNotify},
                          Case{"Abort", &TSslWSocket::Abort, PeerSaw::plainEnd}}) {
        SCOPED_TRACE(c.name);
        std::atomic<PeerSaw> saw{PeerSaw::nothingYet};
        // TLS 1.2: the server writes nothing after its handshake, so nothing it sends can
        // meet the closed socket and reset the connection before it reads our end.
        test::LoopbackServer server([&](int fd) {
            test::TlsServerSession tls(
                fd, {TestPki::instance().goodCert, TestPki::instance().serverKey, 0, TLS1_2_VERSION});
            if (!tls.accept()) {
                saw = PeerSaw::failedHandshake;
                return;
            }
            std::string line;
            while (tls.readLine(line)) {
            }
            saw = tls.peerSentCloseNotify() ? PeerSaw::closeNotify : PeerSaw::plainEnd;
        });

        TSslContext context;
        context.SslVerifyPeer = false;
        TSslWSocket socket;
        socket.SslContext = &context;
        socket.Addr = "127.0.0.1";
        socket.Port = std::to_string(server.port());
        bool connected = false;
        bool established = false;
        socket.OnSessionConnected = [&](QObject*, std::uint16_t err) { connected = err == 0; };
        socket.OnSslHandshakeDone = [&](QObject*, std::uint16_t err, const TSslCertificate&, bool&) {
            established = err == 0;
        };
        socket.Connect();
        ASSERT_TRUE(pumpUntil([&] { return connected; }));
        socket.SetSslEnable(true);
        socket.StartSslHandshake();
        ASSERT_TRUE(pumpUntil([&] { return established; }));

        (socket.*c.end)();
        EXPECT_TRUE(pumpUntil([&] { return saw != PeerSaw::nothingYet; }));
        EXPECT_EQ(saw, c.expected);
    }
}

} // namespace
} // namespace postrix
