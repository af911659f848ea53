// What happens around the end of a session: a completion statement that fails (as with
// the queue file locked by the producer) is retried until it runs, and a later start records a
// delivered mail instead of sending it again; a journal that cannot be used changes
// nothing but one log line; an orderly end abandons the session as transient; the
// watchdog bounds a whole reply and a size computation, once.
#include "support/DispatchRig.h"

#include "support/ProgramSession.h"
#include "support/Pump.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using namespace postrix;
using namespace postrix::test;
using namespace std::chrono_literals;

namespace {

using Stage = SessionFault::Stage;
using Action = SessionFault::Action;

// Another process's exclusive hold on an SQLite file (Quendral writing its queue).
class FileLock {
public:
    explicit FileLock(const std::string& file)
    {
        cn_.setConnectionString("Provider=Microsoft.ACE.OLEDB.12.0;Data Source=" + file);
        cn_.open();
    }
    void take() { run("begin exclusive"); }
    void release() { run("commit"); }
    void run(const std::string& sql)
    {
        TDbCommand c;
        c.setConnection(&cn_);
        c.setCommandText(sql);
        c.execute();
    }

private:
    TDbConnection cn_;
};

// Makes the completion statement fail at once, as a lock held past its 30 s wait makes it
// fail (tests/delivery holds a real lock that long); `allow` lets it run again.
class RefusedCompletion {
public:
    explicit RefusedCompletion(const DispatchRig& rig) : lock_((rig.root / "ADAT/QuendralData.mdb").string()) {}
    void refuse()
    {
        lock_.run("create trigger refuse_completion before update on SentEmail"
                  " begin select raise(abort, 'database is locked'); end");
    }
    void allow() { lock_.run("drop trigger refuse_completion"); }

private:
    FileLock lock_;
};

} // namespace

// The completion statement fails from the moment the server accepted the mail until it
// has failed twice: it is tried again on the schedule and runs once it can. The server got
// the mail once.
TEST(Outcome, AFailedCompletionIsRetriedUntilItRuns)
{
    FakePeer peer({ProgramSession()});
    DispatchRig rig(At(peer), 5000, 0, [](DispatchSettings& s) { s.Retry = {1s, 1s}; });
    const auto id = rig.addMail({});
    RefusedCompletion producer(rig);
    bool locked = false;
    rig.onLog = [&](const std::string& line) {
        if (line == "RequestDone: Data  OK.") {
            producer.refuse();
            locked = true;
        }
    };
    ASSERT_TRUE(rig.run([&] { return rig.countLog("The completion of email id 1 is tried again at ") == 2; }, 20000));
    EXPECT_EQ(rig.journalEntry(id)->status, DeliveryStatus::Delivered); // written before the statement
    EXPECT_FALSE(rig.journalEntry(id)->recorded);
    EXPECT_FALSE(rig.logged("Email lezárva : "));
    EXPECT_GE(rig.countLog("Az email küldés tényét nem sikerült rögzíteni. "), 2);
    rig.dispatcher->Activate(); // tries the statement at once (still refused)
    EXPECT_GE(rig.countLog("Az email küldés tényét nem sikerült rögzíteni. "), 3);
    producer.allow();
    ASSERT_TRUE(pumpUntil([&] { return rig.view.ended; }, 20000));
    EXPECT_TRUE(locked);
    EXPECT_EQ(rig.processed(id), 1);
    EXPECT_EQ(rig.countLog("Email lezárva : "), 1);
    EXPECT_TRUE(rig.journalEntry(id)->recorded);
    EXPECT_EQ(peer.completeMails(), 1);
}

// The program ends while the completion waits for its retry; the next start finds the
// mail delivered in the journal and records it without a session.
TEST(Outcome, ALaterStartRecordsADeliveredMailInsteadOfSendingItAgain)
{
    FakePeer peer({ProgramSession()});
    DispatchRig rig(At(peer), 5000, 0, [](DispatchSettings& s) { s.Retry = {60s, 60s}; });
    const auto id = rig.addMail({});
    RefusedCompletion producer(rig);
    rig.onLog = [&](const std::string& line) {
        if (line == "RequestDone: Data  OK.")
            producer.refuse();
    };
    ASSERT_TRUE(rig.runUntilLog("The completion of email id 1 is tried again at ", 20000));
    rig.onLog = nullptr;
    producer.allow();

    rig.restartDispatcher(); // the program ended and starts again
    ASSERT_TRUE(rig.run([&] { return rig.view.ended; }, 20000));
    EXPECT_TRUE(rig.logged("Email id 1 was delivered before its completion could be recorded; it is recorded now, "
                           "not sent again."));
    EXPECT_EQ(rig.processed(id), 1);
    EXPECT_EQ(peer.server.connectionCount(), 1);
    EXPECT_EQ(rig.countLog("*** Start Send Email ***"), 1);
}

namespace {
struct BrokenJournal {
    const char* name;
    // Spoils the journal at `file` (its folder may not exist yet); returns false when this
    // machine cannot make the case.
    std::function<bool(const std::filesystem::path& file)> spoil;
};
void PrintTo(const BrokenJournal& c, std::ostream* os) { *os << c.name; }

bool MakeReadOnly(const std::filesystem::path& folder)
{
    std::filesystem::create_directories(folder);
    if (::geteuid() != 0)
        ::chmod(folder.c_str(), 0500);
    else if (std::system(("chattr +i '" + folder.string() + "' 2>/dev/null").c_str()) != 0)
        return false;
    std::ofstream probe(folder / "probe");
    return !probe;
}
} // namespace

class UnusableJournal : public ::testing::TestWithParam<BrokenJournal> {};

TEST_P(UnusableJournal, DeliveryGoesOnAndItIsReportedOnce)
{
    FakePeer peer({ProgramSession()});
    DispatchRig rig(At(peer), 5000);
    rig.dispatcher.reset();
    const std::filesystem::path file = rig.settings.Journal->file;
    std::filesystem::remove_all(file.parent_path());
    std::unique_ptr<FileLock> holder;
    if (!GetParam().spoil(file))
        GTEST_SKIP() << "this machine cannot make a read-only folder";
    if (std::string(GetParam().name) == "locked") {
        holder = std::make_unique<FileLock>(file.string());
        holder->take();
    }
    rig.restartDispatcher();
    const auto a = rig.addMail({});
    const auto b = rig.addMail({});
    ASSERT_TRUE(rig.run([&] { return rig.view.ended; }, 60000));
    EXPECT_EQ(rig.processed(a), 1);
    EXPECT_EQ(rig.processed(b), 1);
    EXPECT_EQ(peer.completeMails(), 2);
    EXPECT_EQ(rig.countLog("The delivery journal cannot be used, delivery goes on without it: "), 1);
    const int report = rig.findLog("The delivery journal cannot be used");
    EXPECT_NE(rig.log[report].find(file.string()), std::string::npos) << rig.log[report];
    if (holder)
        holder->release();
    std::system(("chattr -i '" + file.parent_path().string() + "' 2>/dev/null").c_str());
    ::chmod(file.parent_path().c_str(), 0700);
}

INSTANTIATE_TEST_SUITE_P(Journals, UnusableJournal,
                         ::testing::Values(BrokenJournal{"corrupt",
                                                         [](const std::filesystem::path& f) {
                                                             std::filesystem::create_directories(f.parent_path());
                                                             std::ofstream(f) << std::string(4096, 'x');
                                                             return true;
                                                         }},
                                           BrokenJournal{"folder is a file",
                                                         [](const std::filesystem::path& f) {
                                                             std::ofstream(f.parent_path()) << "not a folder";
                                                             return true;
                                                         }},
                                           BrokenJournal{"read-only folder",
                                                         [](const std::filesystem::path& f) {
                                                             return MakeReadOnly(f.parent_path());
                                                         }},
                                           BrokenJournal{"locked",
                                                         [](const std::filesystem::path& f) {
                                                             // A journal in rollback mode, so the lock keeps out
                                                             // readers too.
                                                             std::filesystem::create_directories(f.parent_path());
                                                             std::ofstream(f).close();
                                                             return true;
                                                         }}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(Outcome, AnOrderlyEndAbandonsTheSessionAsTransientAndStartsNothing)
{
    FakePeer peer({ProgramSession({Stage::Data, Action::Stall, ""})});
    DispatchRig rig(At(peer), 5000);
    const auto id = rig.addMail({});
    ASSERT_TRUE(rig.runUntilLog("RequestDone: Recipient to  OK.", 20000));
    rig.dispatcher->Shutdown("SIGTERM");
    EXPECT_TRUE(rig.logged("SIGTERM: the session of email id 1 is abandoned."));
    EXPECT_TRUE(rig.logged("Email id 1 stays queued (SIGTERM); next attempt at "));
    rig.dispatcher->SendNextEmail();
    pumpFor(300);
    EXPECT_EQ(peer.server.connectionCount(), 1);
    EXPECT_EQ(rig.processed(id), 0);
    const auto e = rig.journalEntry(id);
    EXPECT_EQ(e->status, DeliveryStatus::Deferred);
    EXPECT_TRUE(e->claimOwner.empty());
}

TEST(Outcome, AnOrderlyEndAfterTheMailWasAcceptedRecordsIt)
{
    FakePeer peer({ProgramSession({Stage::Quit, Action::Stall, ""})});
    DispatchRig rig(At(peer), 5000);
    const auto id = rig.addMail({});
    ASSERT_TRUE(rig.runUntilLog("RequestDone: Data  OK.", 20000));
    rig.dispatcher->Shutdown("SIGINT");
    EXPECT_EQ(rig.processed(id), 1);
    EXPECT_TRUE(rig.logged("Email lezárva : "));
    EXPECT_TRUE(rig.journalEntry(id)->recorded);
}

// Continuation lines one every 200 ms, never the last: the reply is not complete within
// the watchdog's second, so the session ends long before the server would stop.
TEST(Outcome, TrickledContinuationLinesDoNotHoldTheSession)
{
    FakeScript trickle;
    trickle.reply("220 fake ESMTP").expectPrefix("EHLO ");
    for (int i = 0; i < 30; ++i)
        trickle.reply("250-line " + std::to_string(i)).delay(200);
    FakePeer peer({trickle.silence()});
    DispatchRig rig(At(peer), 1000);
    int received = 0, receivedAtTimeout = -1;
    rig.addMail({});
    rig.dispatcher->SslSmtpClient.OnResponse = [&](QObject*, const std::string&) { ++received; };
    rig.onLog = [&](const std::string& line) {
        if (line == "TimeOut 1000")
            receivedAtTimeout = received;
    };
    ASSERT_TRUE(rig.runUntilLog("Email id 1 stays queued (no reply within 1000 ms)", 20000));
    EXPECT_GE(receivedAtTimeout, 1);
    EXPECT_LT(receivedAtTimeout, 20); // far fewer than the 31 lines a restarted watchdog would wait for
}

// The size computation of a large body cannot finish within a watchdog of 1 ms: the
// attempt ends once, the watchdog stops, and no time-out line repeats while the row waits.
TEST(Outcome, AFailedSizeComputationStopsTheWatchdog)
{
    FakePeer peer({ProgramSession()});
    DispatchRig rig(At(peer), 1);
    std::string body;
    for (int i = 0; i < 20000; ++i)
        body += "line " + std::to_string(i) + " of a long body\r\n";
    const auto id = rig.addMail({.body = body, .files = ""});
    ASSERT_TRUE(rig.runUntilLog("Email id 1 stays queued (the message size was not computed within 1 ms)", 20000));
    pumpFor(500);
    EXPECT_EQ(rig.countLog("TimeOut "), 1);
    EXPECT_FALSE(rig.view.watchdog.isActive());
    EXPECT_FALSE(rig.logged("RequestDone: Calc size"));
    EXPECT_TRUE(rig.dispatcher->WaitingForRetry());
    EXPECT_EQ(peer.server.connectionCount(), 0);
    EXPECT_EQ(rig.processed(id), 0);
}
