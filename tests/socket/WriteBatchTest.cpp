// The TCP line socket's write batching against a real loopback peer: bytes written during
// one run of the event loop leave together, yet every write is acknowledged by a data-sent
// event from the event loop, nothing is lost or reordered (also past the batch limit), a
// graceful Close still delivers the batch before the FIN and Abort drops it. The
// executable runs on the dispatcher the programs use (tests/support/TestMain.cpp).
#include "platform/net/SocketTcp.h"
#include "support/Pump.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace postrix {
namespace {

using test::pumpUntil;

struct LoopbackPair {
    QTcpServer server;
    QTcpSocket* peer = nullptr;
    std::string received;
    bool peerClosed = false;
    TcpLineSocket client;

    LoopbackPair()
    {
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            peer = server.nextPendingConnection();
            QObject::connect(peer, &QTcpSocket::readyRead, [this] { received += peer->readAll().toStdString(); });
            QObject::connect(peer, &QTcpSocket::disconnected, [this] { peerClosed = true; });
        });
        client.Addr = "127.0.0.1";
        client.Port = std::to_string(server.serverPort());
        bool connected = false;
        client.OnSessionConnected = [&connected](QObject*, std::uint16_t err) { connected = err == 0; };
        client.Connect();
        EXPECT_TRUE(pumpUntil([&] { return connected && peer != nullptr; }));
        client.OnSessionConnected = nullptr;
    }
    ~LoopbackPair()
    {
        if (peer)
            QObject::disconnect(peer, nullptr, nullptr, nullptr);
    }
};

// Lines written one per data-sent event, as the DATA pump does; sizes below and far above
// the batch limit.
TEST(WriteBatch, PumpedLinesArriveWholeWithOneEventPerWrite)
{
    for (const std::size_t total : {std::size_t{2000}, std::size_t{300 * 1024}}) {
        LoopbackPair p;
        std::string expected;
        int writes = 0;
        int events = 0;
        bool insideSend = false;
        bool eventInsideSend = false;
        auto writeLine = [&] {
            std::string line = "line " + std::to_string(writes++) + " " + std::string(60, 'x') + "\r\n";
            expected += line;
            insideSend = true;
            p.client.Send(line);
            insideSend = false;
        };
        p.client.OnDataSent = [&](QObject*, std::uint16_t) {
            eventInsideSend = eventInsideSend || insideSend;
            ++events;
            if (expected.size() < total)
                writeLine();
        };
        writeLine();
        ASSERT_TRUE(pumpUntil([&] { return p.received.size() >= expected.size() && events == writes; }))
            << "total " << total << ": " << p.received.size() << " of " << expected.size() << " bytes, " << events
            << " events for " << writes << " writes";
        EXPECT_EQ(p.received, expected);
        EXPECT_FALSE(eventInsideSend);
        p.client.Abort();
    }
}

TEST(WriteBatch, CloseDeliversTheBatchAndAbortDropsIt)
{
    {
        LoopbackPair p;
        p.client.Send("QUIT\r\n");
        p.client.Close();
        ASSERT_TRUE(pumpUntil([&] { return p.peerClosed; }));
        EXPECT_EQ(p.received, "QUIT\r\n");
    }
    {
        LoopbackPair p;
        p.client.Send("QUIT\r\n");
        p.client.Abort();
        ASSERT_TRUE(pumpUntil([&] { return p.peerClosed; }));
        EXPECT_EQ(p.received, "");
    }
}

} // namespace
} // namespace postrix
