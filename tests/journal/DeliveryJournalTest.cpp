// The delivery journal on its own: the file and its mode, claims between processes (live,
// ended, on another host, expired, racing), outcomes and requeue, rows of other saved-data
// databases kept apart, and files that are missing or no journal at all.
#include "data/DeliveryJournal.h"

#include "data/DbTypes.h"
#include "platform/os/SystemInfo.h"
#include "support/ScratchDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace postrix;
namespace fs = std::filesystem;

namespace {

// Fixture: each test gets its own scratch folder, a journal place inside it, and one timestamp
// taken at construction, so every claim below can be placed at an exact offset from it.
class Journal : public ::testing::Test {
protected:
    testenv::ScratchDir scratch{"postrix-journal"};
    // The journal file sits under a LOG folder that does not exist yet, so CreateIfMissing has to
    // make the folder too; the second value is the saved-data source, and the test of other
    // databases changes only that value to get a separate set of rows in the same file.
    JournalPlace place{(scratch.dir() / "LOG/postrix-journal.sqlite").string(), "file:/plant/ADAT/QuendralData.mdb"};
    // Taken once per test; every time passed to the journal is now plus a known offset, so expiry
    // checks against kClaimSeconds are exact and do not depend on the clock moving.
    JournalTime now = JournalNow();

    // Opens the same file as a given process identity, by default this process; passing another
    // identity lets one test act as two claimants.
    DeliveryJournal open(ProcessIdentity who = ProcessIdentity::current())
    {
        return DeliveryJournal(place, DeliveryJournal::Mode::CreateIfMissing, std::move(who));
    }
};

// Keeps only the permission bits (rwx for owner, group and others, plus setuid, setgid and
// sticky), so the result compares directly with 0600 or 0700; if stat fails, st stays zeroed and
// the result is 0.
mode_t ModeOf(const fs::path& p)
{
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// A process of this host that lives until it is killed, and its identity.
struct LiveProcess {
    // The child blocks in pause until a signal arrives, so it stays alive with a real pid until
    // end() kills it; _exit keeps it from running the test framework's exit handlers.
    LiveProcess()
    {
        pid = ::fork();
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
        identity.host = HostName();
        identity.pid = pid;
        identity.program = "postrix";
        // Its start time, as the journal reads it.
        for (int i = 0; i < 100 && identity.started == 0; ++i) {
            // The loop tries up to 100 times and stops once started is nonzero, since the child's
            // /proc entry may not be readable at once after fork.
            std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(in, line);
            // Field 2, the command name, is in parentheses and may hold spaces, so parsing starts
            // after the last ')'; the first word read is field 3, and the counter stops at field
            // 22, the start time in clock ticks since boot.
            std::istringstream fields(line.substr(line.rfind(')') + 1));
            std::string f;
            for (int n = 3; n <= 22 && fields >> f; ++n)
                if (n == 22)
                    identity.started = std::stoll(f);
        }
    }
    // Kills and reaps the child, then sets pid to -1, so a second call, including the one from the
    // destructor, does nothing.
    void end()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~LiveProcess() { end(); }
    // Stays -1 if fork fails, and is set back to -1 by end().
    pid_t pid = -1;
    ProcessIdentity identity;
};

} // namespace

TEST_F(Journal, IsCreatedOwnerOnlyWithItsFolder)
{
    DeliveryJournal j = open();
    // The claim makes the journal write, which creates the file and its folder before the modes
    // are checked.
    j.claim(1, now);
    EXPECT_EQ(ModeOf(place.file), 0600u);
    EXPECT_EQ(ModeOf(fs::path(place.file).parent_path()), 0700u);
    // The write-ahead files exist while the journal is open, with the journal's mode.
    for (const char* side : {"-wal", "-shm"}) {
        ASSERT_TRUE(fs::exists(place.file + side)) << side;
        EXPECT_EQ(ModeOf(place.file + side), 0600u) << side;
    }
}

TEST_F(Journal, AClaimHoldsAgainstOtherLiveProcessesUntilItExpires)
{
    LiveProcess other;
    // A start time of 0 means the child's /proc entry was never read, so the identity would not
    // describe a live process and the test stops.
    ASSERT_GT(other.identity.started, 0);
    DeliveryJournal mine = open();
    // Both handles open the same file; theirs claims under the child's identity, and the child
    // lives for the whole test.
    DeliveryJournal theirs = open(other.identity);

    const Claim first = mine.claim(1, now);
    EXPECT_EQ(first.result, ClaimResult::Claimed);
    EXPECT_EQ(first.entry.attempts, 1);
    EXPECT_EQ(first.entry.claimOwner, ProcessIdentity::current().name());
    EXPECT_EQ(theirs.claim(1, now).result, ClaimResult::HeldElsewhere);
    EXPECT_EQ(theirs.claim(1, now + DeliveryJournal::kClaimSeconds - 1).result, ClaimResult::HeldElsewhere);
    // Renewal restarts the claim at now + 100, so a claim by theirs at now + kClaimSeconds + 1
    // still falls inside the window; it lapses only after now + 100 + kClaimSeconds.
    mine.renewClaim(1, now + 100);
    EXPECT_EQ(theirs.claim(1, now + DeliveryJournal::kClaimSeconds + 1).result, ClaimResult::HeldElsewhere);
    const Claim expired = theirs.claim(1, now + 100 + DeliveryJournal::kClaimSeconds + 1);
    EXPECT_EQ(expired.result, ClaimResult::Claimed);
    // attempts counts each time the row was taken: once by mine and once by theirs gives 2.
    EXPECT_EQ(expired.entry.attempts, 2);
    EXPECT_EQ(mine.claim(1, now + 200).result, ClaimResult::HeldElsewhere);

    // Released claims are free at once; a process's own claim is its own.
    theirs.release(1);
    // After release, mine takes the row even at the original time now; claiming it a second time
    // as the same process returns Claimed, not HeldElsewhere.
    EXPECT_EQ(mine.claim(1, now).result, ClaimResult::Claimed);
    EXPECT_EQ(mine.claim(1, now).result, ClaimResult::Claimed);
}

TEST_F(Journal, TheClaimOfAProcessThatEndedIsVoidAtOnceOnlyOnItsOwnHost)
{
    LiveProcess gone;
    // Same pid and start time, but a host name other than this one, so the journal cannot look the
    // process up here.
    ProcessIdentity elsewhere = gone.identity;
    elsewhere.host = "another-host.example";
    {
        // Both handles close at the end of this block, before mine opens; their claims stay in the
        // file.
        DeliveryJournal j = open(gone.identity);
        ASSERT_EQ(j.claim(1, now).result, ClaimResult::Claimed);
        DeliveryJournal k = open(elsewhere);
        ASSERT_EQ(k.claim(2, now).result, ClaimResult::Claimed);
    }
    DeliveryJournal mine = open();
    // The child still runs, so its claim on row 1 holds.
    EXPECT_EQ(mine.claim(1, now).result, ClaimResult::HeldElsewhere);
    gone.end();
    // After the child is killed and reaped, the same claim on row 1 is void at the same time now,
    // with no wait for expiry.
    EXPECT_EQ(mine.claim(1, now).result, ClaimResult::Claimed);
    // A process of another host cannot be checked from here: its claim holds until it expires.
    EXPECT_EQ(mine.claim(2, now).result, ClaimResult::HeldElsewhere);
    EXPECT_EQ(mine.claim(2, now + DeliveryJournal::kClaimSeconds + 1).result, ClaimResult::Claimed);
}

TEST_F(Journal, ADeliveredRowIsNeverClaimedAgainUntilItIsRequeued)
{
    DeliveryJournal j = open();
    j.claim(7, now);
    // A deferral ends the claim, so the row can be taken again, here at its next attempt time now
    // + 60.
    j.deferred(7, 451, "451 4.3.0 try later", now + 60);
    auto e = j.entry(7);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, DeliveryStatus::Deferred);
    EXPECT_EQ(e->deferrals, 1);
    EXPECT_EQ(e->nextAttempt, now + 60);
    EXPECT_EQ(e->lastCode, 451);
    EXPECT_TRUE(e->claimOwner.empty());

    // This second claim raises attempts to 2 and sets lastAttempt to now + 60, while firstAttempt
    // stays at now.
    j.claim(7, now + 60);
    j.delivered(7, 250, "250 2.0.0 Ok: queued as 4F3C21", "4F3C21");
    e = j.entry(7);
    EXPECT_EQ(e->status, DeliveryStatus::Delivered);
    // recorded is a separate flag: a Delivered row is answered AlreadyDelivered whether recorded
    // is false or true, as the two claims below show.
    EXPECT_FALSE(e->recorded);
    EXPECT_EQ(e->queueId, "4F3C21");
    EXPECT_EQ(e->attempts, 2);
    EXPECT_EQ(e->firstAttempt, now);
    EXPECT_EQ(e->lastAttempt, now + 60);
    EXPECT_FALSE(e->nextAttempt);
    // Its own copy (after the statement failed) and any other copy are told to record it.
    j.release(7);
    EXPECT_EQ(j.claim(7, now + 61).result, ClaimResult::AlreadyDelivered);
    j.recorded(7);
    EXPECT_TRUE(j.entry(7)->recorded);
    EXPECT_EQ(j.claim(7, now + 62).result, ClaimResult::AlreadyDelivered);

    // requeue of a known row returns true and resets it to Pending with no deferrals and no next
    // attempt, which makes it claimable at once.
    EXPECT_TRUE(j.requeue(7));
    e = j.entry(7);
    EXPECT_EQ(e->status, DeliveryStatus::Pending);
    EXPECT_EQ(e->deferrals, 0);
    EXPECT_FALSE(e->nextAttempt);
    EXPECT_EQ(j.claim(7, now + 63).result, ClaimResult::Claimed);
    EXPECT_FALSE(j.requeue(8)); // never seen
}

TEST_F(Journal, RowsOfAnotherSavedDataDatabaseAreKeptApart)
{
    DeliveryJournal a = open();
    JournalPlace otherPlace = place;
    // Only the source changes; the file is the same, so both handles share one journal file while
    // rows are kept apart by source as well as by id.
    otherPlace.source = "server:db1\\SqlExpress/OrvScadaData_QUENDRAL";
    DeliveryJournal b(otherPlace, DeliveryJournal::Mode::CreateIfMissing);
    a.claim(1, now);
    a.refused(1, 550, "550 5.1.1 no such user");
    b.claim(1, now);
    // a lists only its own row 1, although b has written a row 1 to the same file.
    EXPECT_EQ(a.entries().size(), 1u);
    EXPECT_EQ(a.entry(1)->status, DeliveryStatus::Refused);
    EXPECT_EQ(b.entry(1)->status, DeliveryStatus::Pending);
}

TEST_F(Journal, AMissingFileIsEmptyToReadersAndAFileThatIsNoJournalIsNamedInTheError)
{
    // ExistingOnly never creates the file: the reader is empty, requeue finds nothing, and the
    // file is still absent afterwards.
    DeliveryJournal reader(place, DeliveryJournal::Mode::ExistingOnly);
    EXPECT_FALSE(reader.present());
    EXPECT_TRUE(reader.entries().empty());
    EXPECT_FALSE(reader.requeue(1));
    EXPECT_FALSE(fs::exists(place.file));

    fs::create_directories(fs::path(place.file).parent_path());
    // 2048 bytes of text: a file that exists but is not a database.
    std::ofstream(place.file) << std::string(2048, 'x');
    // Both modes must throw on it, so CreateIfMissing does not overwrite an existing file it
    // cannot open as a journal.
    for (const auto mode : {DeliveryJournal::Mode::ExistingOnly, DeliveryJournal::Mode::CreateIfMissing}) {
        try {
            DeliveryJournal j(place, mode);
            ADD_FAILURE() << "a file that is no database opened";
        } catch (const DatabaseError& e) {
            // The error text must contain the file's full path.
            EXPECT_NE(std::string(e.what()).find(place.file), std::string::npos) << e.what();
        }
    }
}

// Four processes claim the same forty rows at once: every row goes to exactly one.
TEST_F(Journal, ConcurrentClaimsGiveEachRowToOneProcess)
{
    // 40 rows and 4 processes: if every row goes to exactly one process, the ids read back hold
    // each of 1..40 once and no others.
    constexpr int kRows = 40;
    constexpr int kProcesses = 4;
    {
        // Made by the parent, so the children open with ExistingOnly and race only on claims, not
        // on creating the table.
        open();
    } // the table exists before the race
    // results carries each child's claimed ids to the parent; hold keeps every child alive until
    // the parent closes its write end, because a child that ended would void its claims, as a
    // process that ended does, and a slower child could then take the same rows.
    int results[2], hold[2];
    ASSERT_EQ(::pipe(results), 0);
    ASSERT_EQ(::pipe(hold), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(results[0]);
            ::close(hold[1]);
            std::string claimed;
            try {
                DeliveryJournal j(place, DeliveryJournal::Mode::ExistingOnly);
                for (int id = 1; id <= kRows; ++id)
                    if (j.claim(id, JournalNow()).result == ClaimResult::Claimed)
                        claimed += std::to_string(id) + " ";
            } catch (...) {
                // Any exception makes the child report "error", which the parent checks for.
                claimed = "error ";
            }
            claimed += "\n";
            // Each child writes one line ending in a newline; the parent counts newlines to know
            // when all four have reported.
            [[maybe_unused]] auto n = ::write(results[1], claimed.data(), claimed.size());
            char c;
            [[maybe_unused]] auto r = ::read(hold[0], &c, 1); // alive (and holding) until the parent has read all
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(results[1]);
    ::close(hold[0]);
    std::string all;
    char buf[4096];
    // Reads until four newlines have arrived or the pipe reports end; the parent's copy of
    // results[1] is closed first so read can return 0 once every child has closed its own.
    for (ssize_t n;
         std::count(all.begin(), all.end(), '\n') < kProcesses && (n = ::read(results[0], buf, sizeof buf)) > 0;)
        all.append(buf, static_cast<std::size_t>(n));
    ::close(hold[1]);
    // Closing hold[1] just above makes each child's blocked read return, so each child exits and
    // waitpid reaps it.
    for (pid_t pid : children)
        ::waitpid(pid, nullptr, 0);
    ::close(results[0]);

    EXPECT_EQ(all.find("error"), std::string::npos) << all;
    // A multiset keeps duplicates: a row claimed by two children makes its count 2 and the size
    // larger than 40.
    std::multiset<int> ids;
    std::istringstream in(all);
    for (int id; in >> id;)
        ids.insert(id);
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kRows)) << all;
    for (int id = 1; id <= kRows; ++id)
        EXPECT_EQ(ids.count(id), 1u) << id;
}

TEST(JournalText, TimesAreIso8601WithTheOffset)
{
    // Time 0 in the shape YYYY-MM-DDTHH:MM:SS followed by a signed HH:MM offset: 25 characters,
    // 'T' at index 10, the sign at 19 and the offset's colon at 22, whatever the local zone.
    const std::string t = FormatIso8601(0);
    EXPECT_EQ(t.size(), 25u) << t;
    EXPECT_EQ(t[10], 'T');
    EXPECT_EQ(t[22], ':');
    EXPECT_TRUE(t[19] == '+' || t[19] == '-') << t;
}
