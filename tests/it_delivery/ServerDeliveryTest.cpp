// The program as a process with the real servers: two copies side by side (the second
// started with "restart") share a queue through the journal's claims and Postfix receives
// every mail once, with the queue ids the journal recorded; on PostgreSQL, row ids
// around 2^31 and 2^32 are completed whole, and a completion statement that loses its
// server connection (the server's backends ended and new connections refused for a while,
// as a restart does) is retried until it runs, the mail sent once.
#include "data/DeliveryJournal.h"
#include "data/QuendralConfig.h"
#include "data/SqlSafeName.h"
#include "support/DeployedProgram.h"
#include "support/PgAdmin.h"
#include "support/ProgramSession.h"
#include "support/Pump.h"
#include "support/ServerEnv.h"
#include "support/TestPki.h"

#include <QJsonObject>
#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

using namespace postrix;
using namespace postrix::test;
using testenv::DeployedProgram;
using namespace std::chrono_literals;

namespace {

testenv::ProgramOptions AtPostfix(const std::string& database = "")
{
    return {.smtpPort = testenv::smtpPortStartTls(),
            .user = testenv::saslUser(),
            .password = testenv::saslPassword(),
            .ca = testenv::caFile(),
            .email = "RetryDelaySeconds=1\nRetryMaxDelaySeconds=2\nWatchdogSeconds=5\n",
            .database = database};
}

DeliveryJournal JournalOf(const DeployedProgram& p)
{
    const std::string exe = p.root.string() + "/";
    QuendralConfig cfg(exe + "Quendral.ini", exe);
    cfg.DeriveWithoutWriting(SqlSafeName);
    return DeliveryJournal(DeliveryJournalPlace(cfg, exe), DeliveryJournal::Mode::ExistingOnly);
}

std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A saved-data database of the test's own on the test server, dropped at the end.
class ServerQueue : public ::testing::Test {
protected:
    testenv::PgAdmin admin;
    std::string base =
        "Delivery" + std::to_string(::getpid()) + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string dbName = "OrvScadaData_" + SqlSafeName(base);

    void SetUp() override
    {
        admin.ensureSaRole();
        admin.dropDatabase(dbName);
    }
    void TearDown() override { admin.dropDatabase(dbName); }

    std::string serverStorage() const
    {
        return "MsSql adat szerver=1\nName=" + base + ".accdb\nSqlServerName=" + testenv::SqlServerName() +
               "\nSaPwd=" + testenv::kSaPassword + "\n";
    }
    void addRow(std::int64_t id, const std::string& token)
    {
        testenv::PgAdmin db(dbName);
        db.run("insert into sentemail (id, toaddr, uzenet, subject, sendtime, processed, sentfiles) "
               "values (?, ?, ?, ?, now(), 0, '')",
               {id, token + "@example.test", std::string("Mail ") + token, token});
    }
};

} // namespace

TEST(ServerDelivery, ARestartCopyBesideARunningOneNeverSendsTheSameRow)
{
    DeployedProgram p(AtPostfix());
    const std::string token = testenv::uniqueToken("pair");
    std::vector<std::string> tokens;
    for (int i = 0; i < 8; ++i)
        p.add(tokens.emplace_back(token + "-" + std::to_string(i)));

    auto first = p.start();
    ASSERT_TRUE(p.waitForLog("Send email id: 1 ", 20000)) << p.logText();
    auto second = p.start({"restart"});
    ASSERT_TRUE(first->waitForFinished(120000)) << p.logText();
    ASSERT_TRUE(second->waitForFinished(120000)) << p.logText();
    EXPECT_EQ(first->exitCode(), 0);
    EXPECT_EQ(second->exitCode(), 0);

    // Each row was started once, by one of the two copies.
    EXPECT_EQ(Count(p.logText(), "*** Start Send Email ***"), tokens.size()) << p.logText();
    DeliveryJournal journal = JournalOf(p);
    const auto entries = journal.entries();
    ASSERT_EQ(entries.size(), tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto files = testenv::waitForDelivered(tokens[i], 1);
        ASSERT_EQ(files.size(), 1u) << tokens[i];
        const JournalEntry& e = entries.at(static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(e.status, DeliveryStatus::Delivered);
        EXPECT_EQ(e.attempts, 1);
        ASSERT_FALSE(e.queueId.empty());
        // Postfix names the same queue id in the Received line it adds.
        EXPECT_NE(testenv::readFileBytes(files[0]).find(" id " + e.queueId), std::string::npos) << e.queueId;
    }
    for (const auto& t : tokens)
        EXPECT_EQ(testenv::waitForDelivered(t, 2, 1s).size(), 1u) << t; // and never a second time
    for (const auto& v : p.listJson()) {
        EXPECT_EQ(v.toObject().value("status").toString(), "delivered");
        EXPECT_EQ(v.toObject().value("attempts").toInt(), 1);
    }
}

TEST_F(ServerQueue, RowIdsAroundTwoToThe31And32AreCompletedWhole)
{
    DeployedProgram p(AtPostfix(serverStorage()));
    const std::string token = testenv::uniqueToken("bigid");
    const std::vector<std::int64_t> ids{2147483647LL, 2147483648LL, 4294967295LL, 4294967296LL, 4294967297LL};
    for (const auto id : ids)
        addRow(id, token + "-" + std::to_string(id));
    auto program = p.start();
    ASSERT_TRUE(program->waitForFinished(120000)) << p.logText();
    EXPECT_EQ(program->exitCode(), 0);
    std::map<std::int64_t, int> all;
    for (const auto id : ids) {
        all[id] = 1;
        EXPECT_EQ(testenv::waitForDelivered(token + "-" + std::to_string(id), 1).size(), 1u) << id;
        EXPECT_NE(p.logText().find("Email lezárva : update SentEmail set processed=1 where id=" + std::to_string(id)),
                  std::string::npos);
    }
    EXPECT_EQ(p.processed(), all);
}

TEST_F(ServerQueue, ACompletionThatLosesItsServerIsRetriedAndTheMailGoesOutOnce)
{
    FakePeer peer({ProgramSession({SessionFault::Stage::Quit, SessionFault::Action::Delay, "", 1500},
                                  {testenv::saslUser(), testenv::saslPassword()})});
    auto options = AtPostfix(serverStorage());
    options.smtpPort = peer.server.port();
    options.ca = TestPki::instance().caCert;
    DeployedProgram p(options);
    const auto id = p.add(testenv::uniqueToken("pgrestart"));
    auto program = p.start();
    ASSERT_TRUE(pumpUntil([&] { return peer.completeMails() == 1; }, 30000)) << p.logText();

    // Between "." and the statement: every connection to the database ends, and new ones
    // are refused for a few seconds.
    admin.run("alter database \"" + dbName + "\" allow_connections false");
    admin.run("select pg_terminate_backend(pid) from pg_stat_activity where datname = ?", {dbName});
    ASSERT_TRUE(p.waitForLog("Az email küldés tényét nem sikerült rögzíteni. ", 20000, 2)) << p.logText();
    admin.run("alter database \"" + dbName + "\" allow_connections true");

    ASSERT_TRUE(program->waitForFinished(60000)) << p.logText();
    EXPECT_EQ(program->exitCode(), 0);
    EXPECT_EQ(p.processed(), (std::map<std::int64_t, int>{{id, 1}}));
    EXPECT_EQ(Count(p.logText(), "Email lezárva : "), 1u);
    EXPECT_EQ(peer.completeMails(), 1);
    EXPECT_EQ(peer.server.connectionCount(), 1);
}
