// postrix-queue as an operator uses it to see and mend failures, in a deployed program
// folder whose journal holds delivered, refused, deferred and unknown rows: the help,
// list with the journal's status, --failed, --json with exactly its keys, requeue with its
// bad input, and a journal that is no journal.
#include "data/DeliveryJournal.h"
#include "data/QuendralConfig.h"
#include "data/SqlSafeName.h"
#include "support/DataTestSupport.h"
#include "support/DeployedProgram.h"
#include "support/ServerEnv.h"
#include "support/TestPki.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

using namespace postrix;
using testenv::DeployedProgram;

namespace {

testenv::ProgramOptions Folder()
{
    // These tests run only postrix-queue and never start the program, so the SMTP options here
    // only fill in the deployed folder.
    return {.smtpPort = 25,
            .user = "u",
            .password = "p",
            .ca = test::TestPki::instance().caCert,
            .email = "",
            .database = ""};
}

// The journal of the folder, at the place the program and the tool both derive.
DeliveryJournal JournalOf(const DeployedProgram& p)
{
    // The program folder is passed with a trailing slash, both in the ini path and as the base
    // folder.
    const std::string exe = p.root.string() + "/";
    QuendralConfig cfg(exe + "Quendral.ini", exe);
    cfg.DeriveWithoutWriting(SqlSafeName);
    // CreateIfMissing lets FillQueue write journal entries before the program has ever run in this
    // folder.
    return DeliveryJournal(DeliveryJournalPlace(cfg, exe), DeliveryJournal::Mode::CreateIfMissing);
}

// Splits one output line on tabs and keeps empty fields. For example, "a\t\tb" gives {"a", "",
// "b"}, a line with no tab gives a single field, and a trailing tab gives a final empty field, so
// blank cells still count toward ten.
std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> f;
    std::size_t from = 0;
    for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
        f.push_back(line.substr(from, tab - from));
    f.push_back(line.substr(from));
    return f;
}

// Rows 1 delivered, 2 refused, 3 deferred, 4 never tried, 5 processed before the journal.
void FillQueue(const DeployedProgram& p, JournalTime next)
{
    // add is run once per address in order, so the rows get IDs 1 to 5, which the tests index by.
    // Each subject carries quotes and a newline to test how list and JSON render them.
    for (const char* to : {"a@example.test", "b@example.test", "c@example.test", "d@example.test", "e@example.test"})
        p.queue({"add", "--to", to, "--subject", std::string("Tárgy \"") + to + "\"\nnew line"});
    DeliveryJournal j = JournalOf(p);
    // All journal times are relative to next. Row 1 is claimed 100 s earlier, then delivered with
    // its reply and queue ID, then recorded.
    j.claim(1, next - 100);
    j.delivered(1, 250, "250 2.0.0 Ok: queued as 4F3C21", "4F3C21");
    j.recorded(1);
    j.claim(2, next - 100);
    j.refused(2, 550, "550 5.1.1 no such user");
    j.recorded(2);
    // Row 3 gets two claims, each ending in a 451 deferral. That gives 2 attempts, and the last
    // retry time is next.
    j.claim(3, next - 200);
    j.deferred(3, 451, "451 4.3.0 try later", next - 140);
    j.claim(3, next - 100);
    j.deferred(3, 451, "451 4.3.0 try later", next);
    // Row 4 gets no journal entry and stays pending. Row 5 has no entry but Processed = 1, so list
    // calls it delivered with 0 attempts. Refused row 2 is processed too, while deferred row 3
    // keeps 0.
    test::RunSqlite((p.root / "ADAT/QuendralData.mdb").string(),
                    {"update SentEmail set Processed = 1 where ID in (1, 2, 5)"});
}

} // namespace

TEST(QueueStatus, HelpPrintsTheUsageAndExitsZero)
{
    // Both spellings print the usage to stdout, nothing to stderr, and exit with 0. No deployed
    // folder is needed.
    for (const char* word : {"help", "--help"}) {
        const auto r = testenv::runTool("postrix-queue", {word});
        EXPECT_EQ(r.exitCode, 0) << word;
        EXPECT_NE(r.out.find("usage: postrix-queue"), std::string::npos) << word;
        EXPECT_NE(r.out.find("requeue ID"), std::string::npos) << word;
        EXPECT_TRUE(r.err.empty()) << r.err;
    }
}

TEST(QueueStatus, ListShowsEachRowsJournalStatusAndFailedKeepsTheFailures)
{
    DeployedProgram p(Folder());
    // next is an hour ahead, so the deferred row's retry is still in the future when list runs.
    const JournalTime next = JournalNow() + 3600;
    FillQueue(p, next);

    std::istringstream all(p.queue({"list"}));
    std::string line;
    std::getline(all, line);
    EXPECT_EQ(line, "ID\tProcessed\tSendTime\tToAddr\tSubject\tSentFiles\tStatus\tAttempts\tLastReply\tNextAttempt");
    std::map<std::string, std::vector<std::string>> rows;
    while (std::getline(all, line)) {
        const auto f = Fields(line);
        ASSERT_EQ(f.size(), 10u) << line;
        rows[f[0]] = f;
    }
    ASSERT_EQ(rows.size(), 5u);
    // Checks the journal columns: status, attempts, last reply and next attempt. The reply column
    // prints the code before the server's text, as in "451 451 4.3.0 try later". NextAttempt shows
    // next in ISO 8601, and only for row 3.
    const auto expect = [&](const char* id, const char* status, const char* attempts, const char* reply, bool waits) {
        const auto& f = rows[id];
        EXPECT_EQ(f[6], status) << id;
        EXPECT_EQ(f[7], attempts) << id;
        EXPECT_EQ(f[8], reply) << id;
        EXPECT_EQ(f[9], waits ? FormatIso8601(next) : "") << id;
    };
    expect("1", "delivered", "1", "250 250 2.0.0 Ok: queued as 4F3C21", false);
    expect("2", "refused", "1", "550 550 5.1.1 no such user", false);
    expect("3", "deferred", "2", "451 451 4.3.0 try later", true);
    expect("4", "pending", "0", "", false);
    expect("5", "delivered", "0", "", false);
    // In the text list the newline in the subject becomes a space, keeping one row per line, and
    // the quotes pass through unchanged.
    EXPECT_EQ(rows["1"][4], "Tárgy \"a@example.test\" new line"); // one row, one line

    // --failed keeps the refused and deferred rows (2 and 3) and drops delivered and pending ones.
    // The header line is read off first.
    std::istringstream failed(p.queue({"list", "--failed"}));
    std::getline(failed, line);
    std::set<std::string> ids;
    while (std::getline(failed, line))
        ids.insert(Fields(line)[0]);
    EXPECT_EQ(ids, (std::set<std::string>{"2", "3"}));
}

TEST(QueueStatus, JsonHasExactlyTheNamedKeysForEveryRow)
{
    DeployedProgram p(Folder());
    const JournalTime next = JournalNow() + 3600;
    FillQueue(p, next);
    const QJsonArray rows = p.listJson();
    ASSERT_EQ(rows.size(), 5);
    const QStringList keys{"attempts",  "id",     "last_code", "last_reply", "next_attempt",
                           "processed", "status", "subject",   "to"};
    for (const auto& v : rows) {
        // The keys are sorted before comparing, so the check does not depend on key order. Every
        // row must carry exactly these nine keys.
        QStringList got = v.toObject().keys();
        got.sort();
        EXPECT_EQ(got, keys);
    }
    // rows[2] is ID 3, which relies on the array being in ID order. Unlike the text list, the
    // subject keeps its newline, and last_reply holds only the server's text, with the code in
    // last_code.
    const QJsonObject deferred = rows[2].toObject();
    EXPECT_EQ(deferred.value("id").toInteger(), 3);
    EXPECT_EQ(deferred.value("to").toString(), "c@example.test");
    EXPECT_EQ(deferred.value("subject").toString(), QString::fromUtf8("Tárgy \"c@example.test\"\nnew line"));
    EXPECT_FALSE(deferred.value("processed").toBool());
    EXPECT_EQ(deferred.value("status").toString(), "deferred");
    EXPECT_EQ(deferred.value("attempts").toInt(), 2);
    EXPECT_EQ(deferred.value("last_code").toInt(), 451);
    EXPECT_EQ(deferred.value("last_reply").toString(), "451 4.3.0 try later");
    EXPECT_EQ(deferred.value("next_attempt").toString().toStdString(), FormatIso8601(next));
    const QJsonObject untried = rows[3].toObject();
    EXPECT_EQ(untried.value("status").toString(), "pending");
    // An untried row carries these keys as null, not as empty strings or zero.
    for (const char* key : {"last_code", "last_reply", "next_attempt"})
        EXPECT_TRUE(untried.value(key).isNull()) << key;
    // Row 2 is refused yet processed: status comes from the journal and processed from the table.
    EXPECT_EQ(rows[1].toObject().value("status").toString(), "refused");
    EXPECT_TRUE(rows[1].toObject().value("processed").toBool());

    // The failed list is parsed from raw stdout and holds the same two rows as the text form.
    const QJsonArray failed = [&] {
        const std::string out = p.queue({"list", "--failed", "--json"});
        return QJsonDocument::fromJson(QByteArray::fromStdString(out)).array();
    }();
    EXPECT_EQ(failed.size(), 2);
}

TEST(QueueStatus, RequeuePutsARowBackAndClearsItsScheduleAndRefusesBadIds)
{
    DeployedProgram p(Folder());
    FillQueue(p, JournalNow() + 3600);
    // Requeue prints a confirmation. It clears Processed for refused row 2, which had 1, and
    // leaves rows 1 and 5 at 1.
    EXPECT_EQ(p.queue({"requeue", "2"}), "Row 2 is queued again.\n");
    EXPECT_EQ(p.queue({"requeue", "3"}), "Row 3 is queued again.\n");
    EXPECT_EQ(p.processed(), (std::map<std::int64_t, int>{{1, 1}, {2, 0}, {3, 0}, {4, 0}, {5, 1}}));
    const QJsonArray rows = p.listJson();
    // rows[1] and rows[2] are IDs 2 and 3: both are now pending with no retry time.
    for (int i : {1, 2}) {
        const QJsonObject r = rows[i].toObject();
        EXPECT_EQ(r.value("status").toString(), "pending") << i;
        EXPECT_TRUE(r.value("next_attempt").isNull()) << i;
    }
    // The journal's deferral count for row 3 goes back to 0.
    EXPECT_EQ(JournalOf(p).entry(3)->deferrals, 0);

    // An unknown ID exits with 1 and a message. Malformed input exits with 2 and the usage: no ID,
    // text, a statement, an empty string, two IDs, or a number past the 64-bit range.
    const auto unknown = p.queueTool({"requeue", "99"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_EQ(unknown.err, "postrix-queue: there is no row with ID 99\n");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"requeue"},
                                                 {"requeue", "abc"},
                                                 {"requeue", "1; drop table SentEmail"},
                                                 {"requeue", ""},
                                                 {"requeue", "1", "2"},
                                                 {"requeue", "99999999999999999999"}}) {
        const auto r = p.queueTool(args);
        EXPECT_EQ(r.exitCode, 2) << args.back();
        EXPECT_NE(r.err.find("usage:"), std::string::npos);
    }
    // Five rows remain, so the argument holding "drop table" ran nothing.
    EXPECT_EQ(p.processed().size(), 5u); // the table is still there
}

TEST(QueueStatus, AJournalThatIsNoJournalLeavesListWorkingAndStopsRequeue)
{
    DeployedProgram p(Folder());
    p.queue({"add", "--to", "a@example.test", "--subject", "s"});
    // Processed is set to 1 so that requeue would have something to change.
    test::RunSqlite((p.root / "ADAT/QuendralData.mdb").string(), {"update SentEmail set Processed = 1"});
    std::filesystem::create_directories(p.root / "LOG");
    // 4096 bytes of 'x' make a journal file that is not a database.
    std::ofstream(p.root / "LOG/postrix-journal.sqlite") << std::string(4096, 'x');

    const auto list = p.queueTool({"list"});
    EXPECT_EQ(list.exitCode, 0);
    // list still exits with 0 and prints row 1 from the table, warning about the journal on
    // stderr. requeue instead fails with 1, names the journal file, and leaves Processed at 1.
    EXPECT_NE(list.out.find("1\t1\t"), std::string::npos);
    EXPECT_NE(list.err.find("the delivery journal cannot be read: "), std::string::npos) << list.err;

    const auto requeue = p.queueTool({"requeue", "1"});
    EXPECT_EQ(requeue.exitCode, 1);
    EXPECT_NE(requeue.err.find("postrix-journal.sqlite"), std::string::npos) << requeue.err;
    EXPECT_EQ(p.processed(), (std::map<std::int64_t, int>{{1, 1}})); // untouched
}
