// The server storage against a real PostgreSQL: the saved-data database is created when
// missing and reused when present, the queue statements work on its integer flags, and
// an unreachable server or a refused password gives the two banners with the login
// masked while start-up goes on.
#include "support/DataTestSupport.h"
#include "support/PgAdmin.h"
#include "support/ServerEnv.h"

#include "data/ConnectionString.h"
#include "data/DataModule.h"
#include "data/Provisioning.h"
#include "data/QuendralConfig.h"
#include "data/Schema.h"

#include <QProcess>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace postrix;
using namespace postrix::test;

namespace {

using testenv::kSaPassword;

std::string server() { return testenv::SqlServerName(); }

class ServerStorage : public ::testing::Test {
protected:
    testenv::PgAdmin admin;
    ProgramFolder folder;
    // Test name plus process id, so parallel runs of one test get different databases.
    std::string base =
        std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + std::to_string(getpid());
    std::string dbName;

    void SetUp() override
    {
        admin.ensureSaRole();
        // The database name is the fixed prefix plus base in upper case. For example, test Foo in
        // process 123 gives OrvScadaData_FOO123.
        dbName = "OrvScadaData_";
        for (char c : base)
            dbName += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Dropped first so a database left by an earlier run does not count as already present.
        admin.dropDatabase(dbName);
        configure(server(), kSaPassword);
    }
    void TearDown() override { admin.dropDatabase(dbName); }

    // Writes an ini that points the program's saved data at the given server with the given sa
    // password, then rereads it. Name is base with a file extension, and the first test expects
    // the program to reach dbName from it.
    void configure(const std::string& serverName, const std::string& password)
    {
        folder.writeIni("[Database]\nMsSql adat szerver=1\nPath=" + folder.root + "data/\nName=" + base +
                        ".accdb\nSqlServerName=" + serverName + "\nSaPwd=" + password + "\n");
        folder.reopenConfig();
    }
};

} // namespace

TEST_F(ServerStorage, MissingDatabaseIsCreatedThenReusedAndQueueStatementsWork)
{
    {
        TDM dm(folder.exe);
        // gtest evaluates the streamed message only when the check fails, that is only when a
        // banner exists.
        EXPECT_TRUE(folder.reports.banners.empty()) << folder.reports.banners[0];
        ASSERT_TRUE(dm.ConnectData.connected());
        EXPECT_TRUE(admin.databaseExists(dbName));
        EXPECT_EQ(dm.ConnectData.connectionString(), ServerConnectionString(kSaPassword, server(), dbName));
        EXPECT_EQ(dm.Command.connection(), &dm.ConnectData);

        TDbCommand cmd;
        cmd.setConnection(&dm.ConnectData);
        // The table is made with the program's own create statement. Two unprocessed rows dated
        // December 1 and December 9 are then added.
        cmd.setCommandText(CreateTableStatement(dm.ConnectData, kSentEmailTable, SentEmailFields()));
        cmd.execute();
        cmd.setCommandText("insert into SentEmail (ToAddr, Subject, SendTime, Processed) values "
                           "('a@x', 'első', '2026-12-01 10:00', 0), ('b@x', 'második', '2026-12-09 10:00', 0)");
        cmd.execute();
    }
    // Rereading the config and clearing the reports means the second start's banners are counted
    // on their own.
    folder.reopenConfig();
    folder.reports = {};
    TDM dm(folder.exe); // the database is there now: nothing is created, the rows are kept
    EXPECT_TRUE(folder.reports.banners.empty());
    ASSERT_TRUE(dm.ConnectData.connected());

    auto q = dm.NewPendingMailQuery();
    // The statement text is pinned exactly, including its line break.
    EXPECT_EQ(q->sql(), "select * from SentEmail where processed=\r\n0");
    q->open();
    ASSERT_EQ(q->recordCount(), 1u) << "only the first pending row is read";
    const std::int64_t id = q->fieldByName("ID").asInteger();
    EXPECT_EQ(q->fieldByName("ToAddr").asString(), "a@x");
    // PrepareCompletion loads the completion statement into dm.Command. Executing it must touch
    // exactly one row, the pending one just read.
    dm.PrepareCompletion(id);
    EXPECT_EQ(dm.Command.execute(), 1);

    using namespace std::chrono;
    // The list holds rows sent on or after the given date. From December 1 that is both rows, one
    // now processed; from December 5 only the December 9 row remains.
    dm.OpenSentEmailList(year{2026} / December / 1);
    ASSERT_EQ(dm.SentEmailQ.recordCount(), 2u);
    int processed = 0;
    for (; !dm.SentEmailQ.eof(); dm.SentEmailQ.next())
        processed += dm.SentEmailQ.fieldByName("Processed").asBoolean();
    EXPECT_EQ(processed, 1);
    dm.OpenSentEmailList(year{2026} / December / 5);
    EXPECT_EQ(dm.SentEmailQ.recordCount(), 1u);
}

TEST_F(ServerStorage, UnreachableServerGivesTwoBannersWithTheMaskedLoginAndStartUpGoesOn)
{
    // The server name carries an instance part and port 1 after the comma, which the expected
    // connection string repeats.
    configure("127.0.0.1\\SqlExpress,1", kSaPassword); // nothing listens on port 1
    TDM dm(folder.exe);
    const std::string s1 = "Provider=SQLOLEDB.1;Password=***;Persist Security Info=True;User ID=sa;"
                           "Data Source=127.0.0.1\\SqlExpress,1";
    ASSERT_EQ(folder.reports.banners.size(), 2u);
    // rfind with position 0 is a starts-with test: each banner opens with its own message followed
    // by two carriage returns.
    EXPECT_EQ(folder.reports.banners[0].rfind("Az adatbázis nem hozható létre.\r\r", 0), 0u);
    EXPECT_EQ(folder.reports.banners[1].rfind("A mentett adatokat tartalmazó adatbázis nem nyitható meg!\r\r", 0), 0u);
    // Both banners end with the masked connection string and contain the refusal text.
    for (const std::string& b : folder.reports.banners) {
        EXPECT_TRUE(b.ends_with("\r\r" + s1)) << b;
        EXPECT_NE(b.find("Connection refused"), std::string::npos) << b;
        EXPECT_EQ(b.find("it;sa"), std::string::npos);
    }
    EXPECT_FALSE(dm.ConnectData.connected());
    EXPECT_TRUE(dm.Connection.connected()); // the configuration database is still brought up
    // Besides the two banners, exactly one message box is shown.
    EXPECT_EQ(folder.reports.boxes.size(), 1u);
}

TEST_F(ServerStorage, RefusedPasswordIsReportedWithTheLoginMasked)
{
    configure(server(), "not-the-password");
    TDM dm(folder.exe);
    ASSERT_EQ(folder.reports.banners.size(), 2u);
    for (const std::string& b : folder.reports.banners) {
        EXPECT_NE(b.find("password authentication failed for user \"sa\""), std::string::npos) << b;
        EXPECT_NE(b.find("Password=***;"), std::string::npos);
        EXPECT_EQ(b.find("not-the-password"), std::string::npos);
    }
    EXPECT_FALSE(dm.ConnectData.connected());
    // With the login refused, nothing is created on the server.
    EXPECT_FALSE(admin.databaseExists(dbName));
}

TEST_F(ServerStorage, QueueToolProvisionsTheServerDatabaseForTheProgram)
{
    // Runs the queue tool on the same ini and waits up to 30 seconds. A non-zero exit fails the
    // test with the tool's error output, and standard output is returned.
    const auto tool = [&](const QStringList& args) {
        QProcess p;
        p.start(QString(POSTRIX_BINARY_DIR) + "/postrix-queue",
                QStringList{"--ini", QString::fromStdString(folder.iniFile)} + args);
        p.waitForFinished(30000);
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return p.readAllStandardOutput().toStdString();
    };
    const std::string initOut = tool({"init", "--smtp-host", "127.0.0.1", "--smtp-port", "10025"});
    EXPECT_EQ(initOut.find("it;sa"), std::string::npos) << initOut; // the tool prints the string masked
    // Adding a row prints its new id, which is 1 in the fresh database.
    EXPECT_EQ(tool({"add", "--to", "a@example.test", "--subject", "Árvíztűrő", "--body", "x"}), "1\n");
    // The pending list must contain id 1 followed by 0 as tab-separated fields.
    EXPECT_NE(tool({"list", "--pending"}).find("1\t0\t"), std::string::npos);

    // The program started afterwards finds the database made by init. It shows no banners or log
    // entries, the queued row is pending, and the settings table holds the port given to init.
    TDM dm(folder.exe);
    EXPECT_TRUE(folder.reports.banners.empty());
    EXPECT_TRUE(folder.reports.logs.empty());
    auto q = dm.NewPendingMailQuery();
    q->open();
    ASSERT_EQ(q->recordCount(), 1u);
    EXPECT_EQ(q->fieldByName("Subject").asString(), "Árvíztűrő");
    EXPECT_EQ(dm.SettingsT.fieldByName("SmtpPort").asString(), "10025");
}

// With a row limit the server's statement is stopped once the rows are in: a large result
// is neither sent nor held whole, and the connection serves the next statement at once,
// after a stopped statement and after a failed one alike.
TEST(ServerRowLimit, ALimitedQueryStopsEarlyAndLeavesTheConnectionReady)
{
    testenv::PgAdmin admin;
    TDbConnection& cn = admin.connection();
    // Opens sql on the admin connection with at most limit rows. The query is returned so it stays
    // open for the checks.
    auto read = [&](const std::string& sql, std::size_t limit) {
        auto q = std::make_unique<TDbQuery>("Q");
        q->setConnection(&cn);
        q->setSql(sql);
        q->setMaxRecords(limit);
        q->open();
        return q;
    };
    // About 200 MB if it were read whole.
    const std::string large = "select g as n, repeat('x', 1000) as pad from generate_series(1, 200000) g";
    // With limits 1 and 3, exactly that many rows arrive, starting at n = 1.
    for (const std::size_t limit : {1u, 3u}) {
        const auto q = read(large, limit);
        EXPECT_EQ(q->recordCount(), limit);
        EXPECT_EQ(q->fieldByName("n").asInteger(), 1);
    }
    // A limit above the result size returns all five rows, and an empty result returns none.
    EXPECT_EQ(read("select g as n from generate_series(1, 5) g", 10)->recordCount(), 5u);
    EXPECT_EQ(read("select g as n from generate_series(1, 5) g where g > 9", 10)->recordCount(), 0u);
    // At g = 3 the divisor is 0, so the server fails the statement partway. The next query must
    // still run on the same connection.
    EXPECT_THROW(read("select 1 / (g - 3) as n from generate_series(1, 5) g", 10), DatabaseError);
    const auto after = read("select 42 as answer", 1);
    EXPECT_EQ(after->fieldByName("answer").asInteger(), 42);
}
