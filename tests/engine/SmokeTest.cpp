// A whole session over the in-memory socket: the shortest proof that the engine runs.
#include "EngineHarness.h"

#include <gtest/gtest.h>

using namespace postrix;
using namespace postrix::test;
using V = std::vector<std::string>;

// The test runs greeting, EHLO with merged AUTH and a SIZE limit, and MAIL FROM with a quoted
// display name, where only the bracketed address is sent.
TEST(EngineSmoke, WholeSessionOverMemorySocket)
{
    MemoryHarness h;
    h.connectGreeted();
    h.cli->Ehlo();
    h.pump();
    h.sock->PeerSend("250-mail.example.test\r\n250-AUTH LOGIN PLAIN\r\n250-AUTH=LOGIN\r\n250 SIZE 10240000\r\n");
    h.pump();
    EXPECT_EQ(h.events, V{"done Ehlo 0"});
    EXPECT_EQ(h.cli->AuthTypesSupported(), (V{"LOGIN", "PLAIN"}));
    EXPECT_EQ(h.cli->MaxMsgSize(), 10240000);
    h.cli->FromName = "\"Plant, Alarm\" <alarm@example.test>";
    h.cli->MailFrom();
    h.pump();
    h.sock->PeerSend("250 ok\r\n");
    h.pump();
    h.cli->Quit();
    h.pump();
    h.sock->PeerSend("221 bye\r\n");
    h.pump();
    EXPECT_EQ(h.events, (V{"done Ehlo 0", "done MailFrom 0"}));
    // The 221 alone does not end Quit: "done Quit 0" appears only after the peer closes, and it
    // follows "closed 0".
    h.sock->PeerClose();
    h.pump();
    EXPECT_EQ(h.events, (V{"done Ehlo 0", "done MailFrom 0", "closed 0", "done Quit 0"}));
    EXPECT_EQ(h.takeWritten(), (V{"EHLO client.example.test", "MAIL FROM:<alarm@example.test>", "QUIT"}));
}
