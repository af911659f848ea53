// The engine and the session commands over real TCP against the scripted fake server:
// the order and count of OnRequestDone / OnSessionClosed, error texts, the recipient
// walk, the high-level requests, aborts, dropped connections and time-outs.
#include "TcpHarness.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace postrix;
using namespace postrix::test;
using V = std::vector<std::string>;

namespace {

// The server script opens with a 220 greeting; tests chain their own expect and reply steps onto
// it.
FakeScript greeted() { return FakeScript().reply("220 fake.example.test ESMTP"); }

// This waits for exactly one completion and requires it to be a successful Connect. It then clears
// the events, so later expectations hold only the requests under test.
void connect(TcpHarness& h)
{
    h.cli.Connect();
    ASSERT_TRUE(h.waitDone(1));
    ASSERT_EQ(h.events.back(), "done Connect 0");
    h.events.clear();
}

} // namespace

TEST(EngineOverTcp, WholeSessionInOrder)
{
    // The greeting and the EHLO reply are multi-line, and the second recipient gets 251, so both
    // the continuation-line parsing and the 251 acceptance are exercised.
    TcpHarness h({FakeScript()
                      .reply("220-fake.example.test first line\r\n220 second line")
                      .expect("EHLO client.example.test")
                      .reply("250-fake.example.test\r\n250-AUTH PLAIN LOGIN\r\n250 SIZE 1000")
                      .expect("MAIL FROM:<alarm@example.test>")
                      .reply("250 ok")
                      .expect("RCPT TO:<a@example.test>")
                      .reply("250 ok")
                      .expect("RCPT TO:<b@example.test>")
                      .reply("251 will forward")
                      .expect("DATA")
                      .reply("354 go ahead")
                      .data()
                      .reply("250 queued")
                      .expect("QUIT")
                      .reply("221 bye")
                      .close()});
    h.cli.FromName = "Alarm <alarm@example.test>";
    // The list gives two recipients, one with a quoted display name that holds a comma; the script
    // expects only the bare addresses in the two RCPT TO lines.
    h.cli.RcptNameAdd("a@example.test; \"B, Person\" <b@example.test>", "", "");
    h.cli.OwnHeaders = true; // no header block and no text: the data is empty
    std::vector<TSmtpState> seen;
    // Each request is started from inside the completion of the one before, and only after
    // success. The recorded states show the client is already back in smtpReady when its handler
    // runs, which is what allows the next call.
    h.onDone = [&](TSmtpRequest rq, std::uint16_t code) {
        seen.push_back(h.cli.State());
        if (code != 0)
            return;
        switch (rq) {
        case TSmtpRequest::smtpConnect: h.cli.Ehlo(); break;
        case TSmtpRequest::smtpEhlo: h.cli.MailFrom(); break;
        case TSmtpRequest::smtpMailFrom: h.cli.RcptTo(); break;
        case TSmtpRequest::smtpRcptTo: h.cli.Data(); break;
        case TSmtpRequest::smtpData: h.cli.Quit(); break;
        default: break;
        }
    };
    h.cli.Connect();
    // Connect returns while the name lookup is still in progress; the session itself advances from
    // the event loop.
    EXPECT_EQ(h.cli.State(), TSmtpState::smtpDnsLookup);
    // Six completions cover Connect through Quit. "connected" comes before "done Connect", while
    // "closed" comes before "done Quit", because Quit ends on the close.
    ASSERT_TRUE(h.waitDone(6));
    EXPECT_EQ(h.events, (V{"connected 0", "done Connect 0", "done Ehlo 0", "done MailFrom 0", "done RcptTo 0",
                           "done Data 0", "closed 0", "done Quit 0"}));
    for (auto s : seen)
        EXPECT_EQ(s, TSmtpState::smtpReady);
    EXPECT_FALSE(h.cli.Connected());
    EXPECT_TRUE(h.server.waitFinished());
    EXPECT_TRUE(h.server.errors().empty()) << h.server.errors().front();
    // The data is empty because OwnHeaders is set and no text is given.
    EXPECT_EQ(h.server.dataContent(0), "");
    // These values come from the EHLO reply lines: AUTH PLAIN LOGIN becomes two types, and SIZE
    // 1000 sets the size limit.
    EXPECT_EQ(h.cli.AuthTypesSupported(), (V{"PLAIN", "LOGIN"}));
    EXPECT_TRUE(h.cli.SizeExtSupported());
    EXPECT_EQ(h.cli.MaxMsgSize(), 1000);
    EXPECT_EQ(h.cli.LastResponse(), "221 bye");
    EXPECT_EQ(h.cli.ErrorMessage(), "");
    // Greeting lines, then command and reply texts in the order they happened.
    ASSERT_GE(h.displays.size(), 4u);
    EXPECT_EQ(h.displays[0], "< 220-fake.example.test first line");
    EXPECT_EQ(h.displays[1], "< 220 second line");
    EXPECT_EQ(h.displays[2], "> EHLO client.example.test");
    EXPECT_EQ(h.displays.back(), "< 221 bye");
}

TEST(EngineOverTcp, RefusedGreetingClosesAndReports10004)
{
    // When the greeting is refused, the client closes first and then reports Connect with 10004,
    // keeping the reply text as its error message.
    TcpHarness h({FakeScript().reply("554 go away")});
    h.cli.Connect();
    ASSERT_TRUE(h.waitDone(1));
    EXPECT_EQ(h.events, (V{"closed 0", "done Connect 10004"}));
    EXPECT_EQ(h.cli.ErrorMessage(), "554 go away");
    EXPECT_FALSE(h.cli.Connected());
}

TEST(EngineOverTcp, FailedRepliesKeepFirstErrorAndReportTheirCodes)
{
    // A reply with no code is reported as 20600. ErrorMessage keeps that first failure text even
    // after the later 451 and 550, while LastResponse and StatusCode follow the newest reply.
    TcpHarness h({greeted()
                      .expectPrefix("EHLO")
                      .reply("no code at all")
                      .expectPrefix("MAIL FROM")
                      .reply("451 try later")
                      .expect("RSET")
                      .reply("250 reset")
                      .expectPrefix("VRFY")
                      .reply("550 no such user")});
    connect(h);
    h.cli.Ehlo();
    ASSERT_TRUE(h.waitDone(1));
    h.cli.MailFrom();
    ASSERT_TRUE(h.waitDone(2));
    h.cli.Rset();
    ASSERT_TRUE(h.waitDone(3));
    h.cli.HdrTo = "x@example.test";
    h.cli.Vrfy();
    ASSERT_TRUE(h.waitDone(4));
    EXPECT_EQ(h.events, (V{"done Ehlo 20600", "done MailFrom 451", "done Rset 0", "done Vrfy 550"}));
    EXPECT_EQ(h.cli.ErrorMessage(), "no code at all");
    EXPECT_EQ(h.cli.LastResponse(), "550 no such user");
    EXPECT_EQ(h.cli.StatusCode(), 550);
    // ESMTP support stays off because the EHLO reply failed.
    EXPECT_FALSE(h.cli.ESmtpSupported());
    EXPECT_TRUE(h.cli.Connected());
}

// Each case gives one scripted walk over the recipients, with the final code, the RCPT TO count
// and the handler calls it must produce.
struct RcptCase {
    const char* name;
    int recipients;
    std::vector<int> replies; // one reply code per RCPT TO the server receives
    int handler;              // -1 none, else the TSmtpRcptToErrorAction to answer (once)
    int expectedCode;
    int expectedRcptLines;
    int expectedHandlerCalls;
};

class RecipientWalk : public ::testing::TestWithParam<RcptCase> {};

TEST_P(RecipientWalk, SendsAndReportsAsTheWalkSays)
{
    const auto& c = GetParam();
    FakeScript script = greeted();
    // The number of replies is also the number of RCPT TO lines the server is scripted to take.
    for (int code : c.replies)
        script.expectPrefix("RCPT TO:").reply(std::to_string(code) + " answer");
    TcpHarness h({script});
    for (int i = 0; i < c.recipients; ++i)
        h.cli.RcptName.push_back("r" + std::to_string(i) + "@example.test");
    int calls = 0;
    // A handler is installed only when the case names an action. It answers that action on its
    // first call and srteAbort on any later call.
    if (c.handler >= 0)
        h.cli.OnRcptToError = [&](QObject*, std::uint16_t code, int idx, TSmtpRcptToErrorAction& action) {
            EXPECT_EQ(code, 550);
            EXPECT_GE(idx, 0);
            action = calls++ == 0 ? static_cast<TSmtpRcptToErrorAction>(c.handler) : TSmtpRcptToErrorAction::srteAbort;
        };
    connect(h);
    h.cli.RcptTo();
    ASSERT_TRUE(h.waitDone(1));
    // Settling lets any stray extra report arrive, so the equality below proves exactly one RcptTo
    // completion.
    h.settle(50);
    EXPECT_EQ(h.events, V{"done RcptTo " + std::to_string(c.expectedCode)});
    EXPECT_EQ(calls, c.expectedHandlerCalls);
    int rcptLines = 0;
    for (const auto& line : h.server.transcript(0))
        rcptLines += line.starts_with("RCPT TO:");
    EXPECT_EQ(rcptLines, c.expectedRcptLines);
}

// In SecondRetried, the refused recipient is sent again, which gives four RCPT TO lines and a
// final code of 0. In LastRefusedAsksNobody, the refusal of the last recipient reports 550 without
// calling the handler.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecipientWalk,
    ::testing::Values(
        RcptCase{"AllAccepted", 3, {250, 251, 250}, -1, 0, 3, 0},
        RcptCase{"SecondIgnored", 3, {250, 550, 250}, int(TSmtpRcptToErrorAction::srteIgnore), 0, 3, 1},
        RcptCase{"SecondWithoutHandler", 3, {250, 550}, -1, 550, 2, 0},
        RcptCase{"SecondAbortedByHandler", 3, {250, 550}, int(TSmtpRcptToErrorAction::srteAbort), 550, 2, 1},
        RcptCase{"SecondRetried", 3, {250, 550, 250, 250}, int(TSmtpRcptToErrorAction::srteRetry), 0, 4, 1},
        RcptCase{"LastRefusedAsksNobody", 2, {250, 550}, int(TSmtpRcptToErrorAction::srteIgnore), 550, 2, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The transcript holds only EHLO and HELO, so after the HELO fallback no AUTH command is sent,
// even though an auth type is set.
TEST(EngineOverTcp, OpenFallsBackToHeloWhenEhloIsRefused)
{
    TcpHarness h({greeted()
                      .expectPrefix("EHLO")
                      .reply("502 not implemented")
                      .expect("HELO client.example.test")
                      .reply("250 hello")});
    h.cli.AuthType = TSmtpAuthType::smtpAuthLogin;
    h.cli.Open();
    ASSERT_TRUE(h.waitDone(1));
    h.settle(50);
    EXPECT_EQ(h.events, (V{"connected 0", "done Open 0"}));
    EXPECT_EQ(h.server.transcript(0), (V{"EHLO client.example.test", "HELO client.example.test"}));
    EXPECT_TRUE(h.server.errors().empty());
}

// Mail runs MAIL FROM and then RCPT TO on its own. The refused recipient ends the whole request
// with a single report that carries the refusal code and text.
TEST(EngineOverTcp, MailReportsFirstFailureOnce)
{
    TcpHarness h({greeted().expectPrefix("MAIL FROM").reply("250 ok").expectPrefix("RCPT TO").reply("550 unknown")});
    h.cli.RcptName = {"nobody@example.test"};
    connect(h);
    h.cli.Mail();
    ASSERT_TRUE(h.waitDone(1));
    h.settle(50);
    EXPECT_EQ(h.events, V{"done Mail 550"});
    EXPECT_EQ(h.cli.ErrorMessage(), "550 unknown");
}

// The EHLO reply is delayed by 100 ms, so every call in the loop lands while Ehlo is still
// pending. Each call throws the same text and leaves the state as it was, and the pending Ehlo
// still completes normally.
TEST(EngineOverTcp, SecondRequestWhileBusyRaisesAndLeavesTheFirstAlone)
{
    TcpHarness h({greeted().expectPrefix("EHLO").delay(100).reply("250-x\r\n250 AUTH LOGIN")});
    connect(h);
    h.cli.Ehlo();
    const auto state = h.cli.State();
    for (auto call : {&TCustomSmtpClient::Helo, &TCustomSmtpClient::Quit, &TCustomSmtpClient::Ehlo,
                      &TCustomSmtpClient::Connect, &TCustomSmtpClient::Mail}) {
        try {
            (h.cli.*call)();
            ADD_FAILURE() << "a second request did not raise";
        } catch (const SmtpException& e) {
            EXPECT_STREQ(e.what(), "SMTP component not ready");
        }
        EXPECT_EQ(h.cli.State(), state);
    }
    // A high-level request that includes Connect looks at the connection first.
    EXPECT_THROW(h.cli.Open(), SmtpException);
    ASSERT_TRUE(h.waitDone(1));
    EXPECT_EQ(h.events, V{"done Ehlo 0"});
    EXPECT_EQ(h.cli.AuthTypesSupported(), V{"LOGIN"});
}

// The connection closes after only continuation lines, so no complete reply arrives. Ehlo ends
// with 10004 after the close, ESMTP is not marked, and the client returns to ready.
TEST(EngineOverTcp, ServerClosingInsideAMultiLineReplyEndsTheRequestOnce)
{
    TcpHarness h({greeted().expectPrefix("EHLO").raw("250-first\r\n250-second\r\n").close()});
    connect(h);
    h.cli.Ehlo();
    ASSERT_TRUE(h.waitDone(1));
    h.settle(50);
    EXPECT_EQ(h.events, (V{"closed 0", "done Ehlo 10004"}));
    EXPECT_FALSE(h.cli.ESmtpSupported());
    EXPECT_EQ(h.cli.State(), TSmtpState::smtpReady);
}

// Only the prefix of the close report is checked, since the code that accompanies a reset is not
// fixed here.
TEST(EngineOverTcp, PeerResetDuringACommandEndsIt)
{
    TcpHarness h({greeted().expectPrefix("MAIL").reset()});
    connect(h);
    h.cli.MailFrom();
    ASSERT_TRUE(h.waitDone(1));
    h.settle(50);
    ASSERT_EQ(h.events.size(), 2u);
    EXPECT_TRUE(h.events[0].starts_with("closed "));
    EXPECT_EQ(h.events[1], "done MailFrom 10004");
}

// Abort raises "closed" synchronously and never reports the pending MailFrom. The Quit after it
// yields two reports from the event loop: 10004 and then 0.
TEST(EngineOverTcp, AbortWhileWaitingThenQuitGivesTwoQuitReports)
{
    TcpHarness h({greeted().silence()});
    connect(h);
    h.cli.MailFrom();
    h.settle(30);
    h.cli.Abort();
    EXPECT_EQ(h.events, V{"closed 0"}); // inside the call
    EXPECT_EQ(h.cli.State(), TSmtpState::smtpReady);
    h.cli.Quit();
    EXPECT_EQ(h.events, V{"closed 0"}); // reports come from the event loop only
    ASSERT_TRUE(h.waitDone(2));
    h.settle(30);
    EXPECT_EQ(h.events, (V{"closed 0", "done Quit 10004", "done Quit 0"}));
}

// An abort with no request pending raises only the close event.
TEST(EngineOverTcp, AbortWhileIdleClosesWithoutAReport)
{
    TcpHarness h({greeted().silence()});
    connect(h);
    h.cli.Abort();
    h.settle(50);
    EXPECT_EQ(h.events, V{"closed 0"});
    EXPECT_FALSE(h.cli.Connected());
}

// Aborting during the name lookup raises no events at all, even after 300 ms.
TEST(EngineOverTcp, AbortDuringLookupReportsNothing)
{
    TcpHarness h({greeted()});
    h.cli.Host = "localhost";
    h.cli.Connect();
    EXPECT_EQ(h.cli.State(), TSmtpState::smtpDnsLookup);
    h.cli.Abort();
    h.settle(300);
    EXPECT_TRUE(h.events.empty());
    EXPECT_EQ(h.cli.State(), TSmtpState::smtpReady);
}

// The server closes 1000 ms after replying 221. Since nothing is reported at 150 ms, Quit
// completes on the close and not on the reply.
TEST(EngineOverTcp, QuitEndsOnCloseNotOn221)
{
    TcpHarness h({greeted().expect("QUIT").reply("221 bye").delay(1000).close()});
    connect(h);
    h.cli.Quit();
    h.settle(150);
    EXPECT_TRUE(h.events.empty());
    ASSERT_TRUE(h.waitDone(1));
    EXPECT_EQ(h.events, (V{"closed 0", "done Quit 0"}));
}

// A refused QUIT still completes with 0 because the close that follows is what ends the request.
TEST(EngineOverTcp, QuitRefusedThenClosedStillReportsZero)
{
    TcpHarness h({greeted().expect("QUIT").reply("500 what").close()});
    connect(h);
    h.cli.Quit();
    ASSERT_TRUE(h.waitDone(1));
    EXPECT_EQ(h.events, (V{"closed 0", "done Quit 0"}));
}

// After DATA is refused, the transcript holds DATA alone, so no message body or terminating line
// is sent.
TEST(EngineOverTcp, DataRefusedSendsNoMessage)
{
    TcpHarness h({greeted().expect("DATA").reply("554 no valid recipients")});
    connect(h);
    h.cli.Data();
    ASSERT_TRUE(h.waitDone(1));
    h.settle(50);
    EXPECT_EQ(h.events, V{"done Data 554"});
    EXPECT_EQ(h.server.transcript(0), V{"DATA"});
}

// The catch checks the exact text and then rethrows, so EXPECT_THROW still sees the exception.
TEST(EngineOverTcp, ConnectWhileConnectedRaises)
{
    TcpHarness h({greeted()});
    connect(h);
    EXPECT_THROW(
        {
            try {
                h.cli.Connect();
            } catch (const SmtpException& e) {
                EXPECT_STREQ(e.what(), "SMTP component already connected");
                throw;
            }
        },
        SmtpException);
    EXPECT_THROW(h.cli.Open(), SmtpException);
}

// The server never greets, so after Timeout the blocking connect returns false, records 426, and
// leaves the client disconnected and ready.
TEST(EngineOverTcp, ConnectSyncGivesUpAfterTimeout)
{
    TcpHarness h({FakeScript().silence()});
    h.cli.Timeout = 1;
    EXPECT_FALSE(h.cli.ConnectSync());
    EXPECT_EQ(h.cli.ErrorMessage(), "426 Timeout");
    EXPECT_EQ(h.cli.StatusCode(), 426);
    EXPECT_FALSE(h.cli.Connected());
    EXPECT_EQ(h.cli.State(), TSmtpState::smtpReady);
}

// The blocking wrappers still raise the same events as the asynchronous calls. RcptToSync with no
// recipients turns the exception raised inside it into false.
TEST(EngineOverTcp, BlockingWrappersRaiseOnRequestDoneInsideTheWait)
{
    TcpHarness h({greeted().expectPrefix("EHLO").reply("250 ok").expect("QUIT").reply("221 bye").close()});
    EXPECT_TRUE(h.cli.ConnectSync());
    EXPECT_EQ(h.events, (V{"connected 0", "done Connect 0"}));
    EXPECT_TRUE(h.cli.EhloSync());
    EXPECT_TRUE(h.cli.QuitSync());
    EXPECT_EQ(h.events, (V{"connected 0", "done Connect 0", "done Ehlo 0", "closed 0", "done Quit 0"}));
    EXPECT_FALSE(h.cli.RcptToSync()); // empty recipient list raises inside: false
}

// An exception thrown from the completion handler reaches the background-exception handler with
// the client as sender and canClose set. The session is then aborted, which records the "500 Abort
// on Exception" text and raises "closed" after "done Connect".
TEST(EngineOverTcp, ExceptionInRequestDoneAbortsTheSession)
{
    TcpHarness h({greeted().silence()});
    std::vector<std::string> bg;
    h.cli.SetOnBgException([&](QObject* sender, const std::exception& e, bool& canClose) {
        EXPECT_EQ(sender, &h.cli);
        bg.push_back(e.what());
        EXPECT_TRUE(canClose);
    });
    h.onDone = [](TSmtpRequest, std::uint16_t) { throw std::runtime_error("handler failed"); };
    h.cli.Connect();
    ASSERT_TRUE(h.runUntil([&] { return !bg.empty(); }));
    EXPECT_EQ(bg, V{"handler failed"});
    EXPECT_EQ(h.cli.LastResponse(), "500 Abort on Exception: handler failed");
    EXPECT_FALSE(h.cli.Connected());
    EXPECT_EQ(h.events, (V{"connected 0", "done Connect 0", "closed 0"}));
}

// When the throw comes from a line handler, the control socket is the sender rather than the
// client, and the pending Ehlo ends with 10004 after the close.
TEST(EngineOverTcp, ExceptionInALineHandlerAbortsThroughTheSocket)
{
    TcpHarness h({greeted().expectPrefix("EHLO").reply("250 ok").silence()});
    QObject* sender = nullptr;
    h.cli.SetOnBgException([&](QObject* s, const std::exception&, bool&) { sender = s; });
    connect(h);
    h.cli.OnResponse = [](QObject*, const std::string&) { throw std::runtime_error("display failed"); };
    h.cli.Ehlo();
    ASSERT_TRUE(h.waitDone(1));
    EXPECT_EQ(sender, &h.cli.CtrlSocket());
    EXPECT_EQ(h.events, (V{"closed 0", "done Ehlo 10004"}));
    EXPECT_EQ(h.cli.LastResponse(), "500 Abort on Exception: display failed");
}

// Connecting to a loopback port that is not listening yields 10061. The close comes before the
// report, and the same text is kept as both LastResponse and ErrorMessage.
TEST(EngineOverTcp, ClosedPortReports10061)
{
    const int freePort = FreeLoopbackPort();
    TcpHarness h({greeted()});
    h.cli.Port = std::to_string(freePort);
    h.cli.Connect();
    ASSERT_TRUE(h.waitDone(1));
    h.settle(30);
    EXPECT_EQ(h.events, (V{"closed 0", "done Connect 10061"}));
    EXPECT_EQ(h.cli.LastResponse(), "500 Connect error - Winsock - Connection refused (#10061)");
    EXPECT_EQ(h.cli.ErrorMessage(), h.cli.LastResponse());
    EXPECT_EQ(h.cli.State(), TSmtpState::smtpReady);
}

// A port name that cannot be converted fails with 10022 and no close event, since no connection
// was ever opened.
TEST(EngineOverTcp, BadPortMakesTheConnectCallFail)
{
    TcpHarness h({greeted()});
    h.cli.Port = "no-such-service-name";
    h.cli.Connect();
    ASSERT_TRUE(h.waitDone(1));
    EXPECT_EQ(h.events, V{"done Connect 10022"});
    EXPECT_EQ(h.cli.LastResponse(), "500 SocketException: Cannot convert port 'no-such-service-name'");
}

// Both sessions bind the same fixed local port one after the other. The server must see two
// finished sessions, which shows the port can be reused right after a QUIT.
TEST(EngineOverTcp, FixedLocalPortServesConsecutiveSessions)
{
    const int freePort = FreeLoopbackPort();
    const auto script = greeted().expect("QUIT").reply("221 bye").close();
    TcpHarness h({script, script});
    h.cli.LocalPort = std::to_string(freePort);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(h.cli.ConnectSync()) << h.cli.LastResponse();
        ASSERT_TRUE(h.cli.QuitSync());
    }
    EXPECT_TRUE(h.server.waitFinished(5000, 2));
}
