// The real program as a process against the scripted fake server, left to itself: for
// each fault of a table (connection refused, a drop at each stage, 421 and 451 at each
// stage, a failed TLS handshake, a stall) a queue of three rows ends with every row
// delivered exactly once, without anyone touching the program, and the journal as
// `postrix-queue list --json` shows it agrees with what the server received.
//
// The retries wait 1 s and the watchdog 2 s (both through Quendral.ini) instead of 60 s
// and 10 s: the same behaviour, sooner.
#include "support/DataTestSupport.h"
#include "support/DeployedProgram.h"
#include "support/ProgramSession.h"
#include "support/Pump.h"
#include "support/ServerEnv.h"
#include "support/TestPki.h"

#include <QJsonObject>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace postrix;
using namespace postrix::test;
using testenv::DeployedProgram;

namespace {

using Stage = SessionFault::Stage;
using Action = SessionFault::Action;

testenv::ProgramOptions FastRetries(int port)
{
    return {.smtpPort = port,
            .user = "quendral",
            .password = "secret",
            .ca = TestPki::instance().caCert,
            .email = "RetryDelaySeconds=1\nRetryMaxDelaySeconds=2\nWatchdogSeconds=2\n",
            .database = ""};
}

// Complete mails (ended by ".") whose content holds the token, from connection `first` on:
// the connections before it met a fault, so what they got was never accepted.
int Received(const FakePeer& peer, const std::string& token, int first = 0)
{
    int n = 0;
    for (int i = first; i < peer.server.connectionCount(); ++i) {
        const auto t = peer.server.transcript(i);
        if (std::find(t.begin(), t.end(), ".") != t.end() &&
            peer.server.dataContent(i).find(token) != std::string::npos)
            ++n;
    }
    return n;
}

struct ProgramFault {
    std::string name;
    SessionFault fault; // Stage::None: the first connections are refused
};
void PrintTo(const ProgramFault& c, std::ostream* os) { *os << c.name; }

std::vector<ProgramFault> Faults()
{
    std::vector<ProgramFault> all{
        {"connection refused", {}},
        {"dropped after the greeting", {Stage::Ehlo, Action::Drop, ""}},
        {"dropped after EHLO", {Stage::StartTls, Action::Drop, ""}},
        {"dropped during AUTH", {Stage::Auth, Action::Drop, ""}},
        {"dropped in the middle of DATA", {Stage::Dot, Action::Drop, ""}},
        {"TLS handshake fails", {Stage::StartTls, Action::ReplyThenDrop, "220 go ahead"}},
        {"stalls after MAIL FROM", {Stage::MailFrom, Action::Stall, ""}},
    };
    const std::pair<Stage, const char*> stages[] = {
        {Stage::Greeting, "greeting"}, {Stage::Ehlo, "EHLO"}, {Stage::StartTls, "STARTTLS"},
        {Stage::Ehlo2, "second EHLO"}, {Stage::Auth, "AUTH"}, {Stage::MailFrom, "MAIL FROM"},
        {Stage::RcptTo, "RCPT TO"},    {Stage::Data, "DATA"}, {Stage::Dot, "final dot"}};
    for (const auto& [stage, name] : stages)
        for (const char* reply : {"421 4.3.2 service not available", "451 4.3.0 local error"})
            all.push_back({std::string(reply).substr(0, 3) + " at " + name, {stage, Action::Reply, reply}});
    return all;
}

} // namespace

class ProgramFaults : public ::testing::TestWithParam<ProgramFault> {};

TEST_P(ProgramFaults, EveryRowIsDeliveredOnceWithoutAnyoneTouchingTheProgram)
{
    const ProgramFault& c = GetParam();
    const bool refused = c.fault.stage == Stage::None;
    std::unique_ptr<FakePeer> peer;
    int port = FreeLoopbackPort();
    if (!refused) {
        peer = std::make_unique<FakePeer>(std::vector<FakeScript>{ProgramSession(c.fault), ProgramSession()});
        port = peer->server.port();
    }
    DeployedProgram p(FastRetries(port));
    const std::string token = testenv::uniqueToken("fault");
    const std::vector<std::string> tokens{token + "-a", token + "-b", token + "-c"};
    for (const auto& t : tokens)
        p.add(t);

    auto program = p.start();
    if (refused) {
        ASSERT_TRUE(p.waitForLog("stays queued (code 10061: ", 20000)) << p.logText();
        peer = std::make_unique<FakePeer>(std::vector<FakeScript>{ProgramSession()}, port);
    }
    ASSERT_TRUE(program->waitForFinished(90000)) << c.name << "\n" << p.logText();
    EXPECT_EQ(program->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program->exitCode(), 0);

    for (const auto& t : tokens)
        EXPECT_EQ(Received(*peer, t, refused ? 0 : 1), 1) << c.name << ": " << t;
    EXPECT_TRUE(peer->server.errors().empty()) << peer->server.errors().front();
    const QJsonArray rows = p.listJson();
    ASSERT_EQ(rows.size(), 3);
    for (const auto& v : rows) {
        const QJsonObject r = v.toObject();
        EXPECT_EQ(r.value("status").toString(), "delivered") << c.name;
        EXPECT_TRUE(r.value("processed").toBool());
        EXPECT_EQ(r.value("last_code").toInt(), 250);
        EXPECT_TRUE(r.value("next_attempt").isNull());
    }
    // The first row met the fault; the rows behind it went out at their first attempt.
    if (!refused) {
        EXPECT_GE(rows[0].toObject().value("attempts").toInt(), 2) << c.name;
        EXPECT_EQ(rows[1].toObject().value("attempts").toInt(), 1) << c.name;
        EXPECT_EQ(rows[2].toObject().value("attempts").toInt(), 1) << c.name;
    }
    EXPECT_EQ(p.logText().find("Az email talán nem ment át"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, ProgramFaults, ::testing::ValuesIn(Faults()),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// Activations of the running copy (second starts) while it waits for a retry after a
// failed session, and while a session runs: it never touches a freed object, tries the
// waiting row at once, takes the busy path during the session, and ends in order.
TEST(ProgramActivation, TheRunningCopySurvivesActivationsBeforeDuringAndAfterSessions)
{
    const int port = FreeLoopbackPort();
    auto options = FastRetries(port);
    options.email = "RetryDelaySeconds=60\nWatchdogSeconds=4\n";
    DeployedProgram p(options);
    const std::string token = testenv::uniqueToken("activation");
    p.add(token);
    auto running = p.start();
    ASSERT_TRUE(p.waitForLog("stays queued (code 10061: ", 20000)) << p.logText();

    for (int n = 2; n <= 3; ++n) {
        auto second = p.start();
        ASSERT_TRUE(second->waitForFinished(15000));
        EXPECT_EQ(second->exitCode(), 0);
        // The waiting row is tried at once, not after its minute.
        ASSERT_TRUE(p.waitForLog("stays queued (code 10061: ", 20000, n)) << p.logText();
        EXPECT_EQ(running->state(), QProcess::Running);
    }

    FakePeer peer({ProgramSession({Stage::Ehlo, Action::Delay, "", 2500})}, port);
    auto third = p.start(); // tries at once: the session starts and hangs in EHLO
    ASSERT_TRUE(third->waitForFinished(15000));
    ASSERT_TRUE(p.waitForLog("RequestDone: Connect  OK.", 20000, 4)) << p.logText();
    auto fourth = p.start(); // during the session
    ASSERT_TRUE(fourth->waitForFinished(15000));
    ASSERT_TRUE(p.waitForLog("Please quit or abort the connection first.", 10000)) << p.logText();

    ASSERT_TRUE(running->waitForFinished(30000)) << p.logText();
    EXPECT_EQ(running->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(running->exitCode(), 0);
    EXPECT_EQ(Received(peer, token), 1);
    EXPECT_EQ(p.processed(), (std::map<std::int64_t, int>{{1, 1}}));
}

namespace {
struct EndCase {
    const char* name;
    int signal;
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
} // namespace

class ProgramEnd : public ::testing::TestWithParam<EndCase> {};

// The program is ended in the middle of DATA, then started again against a server that
// behaves: nothing is lost and the mail arrives once. SIGTERM and SIGINT end it in order
// (exit 0, socket file gone); after SIGKILL the next start takes over its claim at once.
TEST_P(ProgramEnd, ASessionEndedInDataLosesNothing)
{
    const EndCase& c = GetParam();
    FakePeer peer({ProgramSession({Stage::Dot, Action::Stall, ""}), ProgramSession()});
    auto options = FastRetries(peer.server.port());
    options.email = "RetryDelaySeconds=60\nWatchdogSeconds=30\n";
    DeployedProgram p(options);
    const std::string token = testenv::uniqueToken("end");
    p.add(token);
    auto first = p.start();
    const auto transcript = [&] { return peer.server.transcript(0); };
    ASSERT_TRUE(pumpUntil([&] { return std::ranges::count(transcript(), ".") == 1; }, 20000)) << p.logText();
    ::kill(static_cast<pid_t>(first->processId()), c.signal);
    ASSERT_TRUE(first->waitForFinished(10000));
    const bool orderly = c.signal != SIGKILL;
    if (orderly) {
        EXPECT_EQ(first->exitStatus(), QProcess::NormalExit) << c.name;
        EXPECT_EQ(first->exitCode(), 0) << c.name;
        EXPECT_NE(p.logText().find(std::string(c.name) + " received: the program ends."), std::string::npos);
        EXPECT_NE(p.logText().find("Email id 1 stays queued (" + std::string(c.name) + ")"), std::string::npos);
        for (const auto& e : std::filesystem::directory_iterator(p.runFolder()))
            EXPECT_FALSE(e.path().extension() == ".sock") << e.path();
        const QJsonObject row = p.listJson()[0].toObject();
        EXPECT_EQ(row.value("status").toString(), "deferred");
        EXPECT_FALSE(row.value("processed").toBool());
    }
    // The lock is free: this start runs (it is no second copy) and sends the mail.
    auto again = p.start();
    ASSERT_TRUE(again->waitForFinished(30000)) << p.logText();
    EXPECT_EQ(again->exitCode(), 0);
    EXPECT_EQ(Received(peer, token, 1), 1);
    EXPECT_EQ(p.processed(), (std::map<std::int64_t, int>{{1, 1}}));
    EXPECT_EQ(p.listJson()[0].toObject().value("attempts").toInt(), 2);
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramEnd,
                         ::testing::Values(EndCase{"SIGTERM", SIGTERM}, EndCase{"SIGINT", SIGINT},
                                           EndCase{"SIGKILL", SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

// A second start while the server holds its reply to the final ".": the running copy
// takes the busy path, the session completes, and the mail is recorded, sent once.
TEST(ProgramActivation, ASecondStartDuringDataNeverSendsTheMailTwice)
{
    FakePeer peer({ProgramSession({Stage::Dot, Action::Delay, "", 2000})});
    // The watchdog must outlast the held reply by far: a time-out first would lose the
    // final reply, and a mail whose reply is lost is sent again (no busy path is tested).
    auto options = FastRetries(peer.server.port());
    options.email = "RetryDelaySeconds=1\nRetryMaxDelaySeconds=2\nWatchdogSeconds=8\n";
    DeployedProgram p(options);
    const std::string token = testenv::uniqueToken("busy");
    p.add(token);
    auto running = p.start();
    ASSERT_TRUE(pumpUntil([&] { return !peer.server.dataContent(0).empty(); }, 20000));
    auto second = p.start();
    ASSERT_TRUE(second->waitForFinished(15000));
    ASSERT_TRUE(running->waitForFinished(30000)) << p.logText();
    EXPECT_EQ(running->exitCode(), 0);
    EXPECT_NE(p.logText().find("Please quit or abort the connection first."), std::string::npos);
    EXPECT_EQ(Received(peer, token), 1);
    EXPECT_EQ(peer.server.connectionCount(), 1);
    EXPECT_EQ(p.processed(), (std::map<std::int64_t, int>{{1, 1}}));
}

// Another process holds the queue file locked from the final "." for longer than the
// completion statement waits (30 s): the statement fails, is tried again, and runs once
// the lock is gone; the mail went out once. The lock is held 40 s rather than a minute:
// the statement's wait ends first either way.
TEST(ProgramOutcome, AQueueFileLockedPastTheStatementsWaitDelaysOnlyTheCompletion)
{
    FakePeer peer({ProgramSession({Stage::Quit, Action::Delay, "", 3000})});
    DeployedProgram p(FastRetries(peer.server.port()));
    const std::string token = testenv::uniqueToken("locked");
    p.add(token);
    auto program = p.start();
    ASSERT_TRUE(pumpUntil([&] { return peer.completeMails() == 1; }, 20000)) << p.logText();
    const SqliteLockHolder producer(p.savedData().string(), 40);
    ASSERT_TRUE(producer.held());
    ASSERT_TRUE(program->waitForFinished(120000)) << p.logText();
    EXPECT_EQ(program->exitCode(), 0);
    const std::string log = p.logText();
    EXPECT_NE(log.find("Az email küldés tényét nem sikerült rögzíteni. "), std::string::npos) << log;
    EXPECT_NE(log.find("The completion of email id 1 is tried again at "), std::string::npos) << log;
    EXPECT_NE(log.find("Email lezárva : update SentEmail set processed=1 where id=1"), std::string::npos) << log;
    EXPECT_EQ(p.processed(), (std::map<std::int64_t, int>{{1, 1}}));
    EXPECT_EQ(Received(peer, token), 1);
    EXPECT_EQ(peer.server.connectionCount(), 1);
}
