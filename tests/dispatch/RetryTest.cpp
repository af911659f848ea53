// Retrying instead of stalling: a transiently failed row waits for its delay while the
// rows behind it go out, a queue where every row waits sleeps on a timer until the
// earliest attempt (or an activation), rows that can never be sent are refused without
// blocking the queue, row ids beyond 32 bits reach the completion statement whole, and the
// retry settings are read, doubled and clamped.
#include "support/DispatchRig.h"

#include "dispatch/RetrySchedule.h"
#include "support/ProgramSession.h"
#include "support/Pump.h"

#include <gtest/gtest.h>

using namespace postrix;
using namespace postrix::test;
using namespace std::chrono_literals;

namespace {

using Stage = SessionFault::Stage;
using Action = SessionFault::Action;

DispatchRig::Tweak RetryAfter(std::chrono::seconds delay)
{
    return [delay](DispatchSettings& s) { s.Retry.delay = delay; };
}

std::string Completion(std::int64_t id)
{
    return "Email lezárva : update SentEmail set processed=1 where id=" + std::to_string(id);
}

} // namespace

TEST(Retry, ATransientFailureWaitsItsDelayWhileTheRowsBehindGoOut)
{
    FakePeer peer({ProgramSession({Stage::RcptTo, Action::Reply, "451 4.3.0 try later"}), ProgramSession()});
    DispatchRig rig(At(peer), 400, 0, RetryAfter(1s));
    const auto a = rig.addMail({.subject = "A", .files = ""});
    const auto b = rig.addMail({.subject = "B", .files = ""});
    ASSERT_TRUE(rig.run([&] { return rig.view.ended; }, 20000));

    EXPECT_EQ(rig.processed(a), 1);
    EXPECT_EQ(rig.processed(b), 1);
    EXPECT_EQ(peer.completeMails(), 2);
    EXPECT_EQ(peer.server.connectionCount(), 3);
    const int deferred = rig.findLog("Email id 1 stays queued (code 451: 451 4.3.0 try later); next attempt at ");
    const int waits = rig.findLog("1 queued email(s) wait for a retry; the next attempt is at ");
    const int bDone = rig.findLog(Completion(b));
    const int aDone = rig.findLog(Completion(a));
    ASSERT_GE(deferred, 0);
    EXPECT_LT(deferred, bDone);
    EXPECT_LT(bDone, waits); // B went out at once; only then did A's wait show
    EXPECT_LT(waits, aDone);
    EXPECT_EQ(rig.journalEntry(a)->attempts, 2);
    EXPECT_EQ(rig.journalEntry(a)->status, DeliveryStatus::Delivered);
    EXPECT_EQ(rig.journalEntry(b)->attempts, 1);
    EXPECT_EQ(rig.dispatcher->MaxNestingLevel(), 1);
}

// With the only row waiting a minute, nothing connects until an activation, which tries it
// at once; the delay doubles with each failure in a row.
TEST(Retry, AQueueThatOnlyWaitsSleepsOnATimerAndAnActivationTriesAtOnce)
{
    const SessionFault busy{Stage::MailFrom, Action::Reply, "421 4.3.2 busy"};
    FakePeer peer({ProgramSession(busy), ProgramSession(busy), ProgramSession()});
    DispatchRig rig(At(peer), 400, 0, RetryAfter(60s));
    const auto id = rig.addMail({});
    ASSERT_TRUE(rig.runUntilLog("1 queued email(s) wait for a retry; the next attempt is at ", 20000));
    EXPECT_TRUE(rig.dispatcher->WaitingForRetry());
    EXPECT_TRUE(rig.logged("Email id 1 stays queued (code 421: 421 4.3.2 busy); next attempt at "));
    EXPECT_TRUE(rig.findLog("Email id 1 stays queued") >= 0 &&
                rig.log[rig.findLog("Email id 1 stays queued")].ends_with("(in 60 s)."));
    pumpFor(600);
    EXPECT_EQ(peer.server.connectionCount(), 1); // no polling while it waits
    EXPECT_FALSE(rig.view.ended);

    rig.dispatcher->Activate();
    ASSERT_TRUE(pumpUntil([&] { return rig.countLog("Email id 1 stays queued") == 2; }, 20000));
    EXPECT_TRUE(rig.log[rig.findLog("Email id 1 stays queued", rig.findLog("Email id 1 stays queued") + 1)].ends_with(
        "(in 120 s)."));
    EXPECT_EQ(rig.journalEntry(id)->deferrals, 2);

    rig.dispatcher->Activate();
    ASSERT_TRUE(pumpUntil([&] { return rig.view.ended; }, 20000));
    EXPECT_EQ(rig.processed(id), 1);
    EXPECT_EQ(peer.server.connectionCount(), 3);
}

// Rows that can never be sent are recorded as refused with the reason; the good rows
// around them are delivered, and no session is started for the bad ones.
TEST(Retry, RowsWithoutARecipientAddressAreRefusedAndTheRowsBehindThemGoOut)
{
    FakePeer peer({ProgramSession()});
    DispatchRig rig(At(peer), 400);
    const auto good1 = rig.addMail({.subject = "good 1", .files = ""});
    const auto empty = rig.addMail({.to = "", .subject = "no recipient", .files = ""});
    const auto nameOnly = rig.addMail({.to = "Operator ; ,", .subject = "a name, no address", .files = ""});
    // Bytes that would end the RCPT TO line early: the command never goes out.
    const auto lineBreak = rig.addMail({.to = "ops@example.test\r\nRSET", .subject = "line break", .files = ""});
    const auto nul = rig.addMail({.to = std::string("ops\0@example.test", 17), .subject = "NUL", .files = ""});
    const auto good2 = rig.addMail({.subject = "good 2", .files = ""});
    ASSERT_TRUE(rig.run([&] { return rig.view.ended; }, 20000));

    for (const auto id : {good1, empty, nameOnly, lineBreak, nul, good2})
        EXPECT_EQ(rig.processed(id), 1) << id;
    EXPECT_EQ(peer.server.connectionCount(), 2);
    EXPECT_EQ(peer.completeMails(), 2);
    EXPECT_TRUE(
        rig.logged("Email id 2 cannot be sent and is recorded as refused: no recipient address in ToAddr \"\"."));
    EXPECT_TRUE(rig.logged("Email id 3 cannot be sent and is recorded as refused: no recipient address in ToAddr "
                           "\"Operator ; ,\"."));
    for (const auto id : {lineBreak, nul})
        EXPECT_TRUE(rig.logged("Email id " + std::to_string(id) +
                               " cannot be sent and is recorded as refused: a recipient address in ToAddr holds a "
                               "line break or NUL byte."));
    EXPECT_FALSE(rig.logged("BgException"));
    const auto e = rig.journalEntry(empty);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, DeliveryStatus::Refused);
    EXPECT_FALSE(e->lastCode);
    EXPECT_EQ(e->lastReply, "no recipient address in ToAddr \"\"");
    EXPECT_EQ(rig.journalEntry(good2)->status, DeliveryStatus::Delivered);
}

// Ids around 2^31 and 2^32: each row's completion names its own id, so every row is
// sent once and no other row is marked.
TEST(Retry, RowIdsBeyondThirtyTwoBitsAreCompletedWhole)
{
    FakePeer peer({ProgramSession()});
    DispatchRig rig(At(peer), 2000);
    const std::vector<std::int64_t> ids{2147483647LL, 2147483648LL, 4294967295LL, 4294967296LL, 4294967297LL};
    for (const auto id : ids)
        rig.addMail({.subject = "id " + std::to_string(id), .files = ""}, id);
    ASSERT_TRUE(rig.run([&] { return rig.view.ended; }, 30000));
    for (const auto id : ids) {
        EXPECT_EQ(rig.processed(id), 1) << id;
        EXPECT_TRUE(rig.logged(Completion(id))) << id;
        EXPECT_TRUE(rig.logged("Send email id: " + std::to_string(id) + " target: id " + std::to_string(id)));
    }
    EXPECT_EQ(peer.completeMails(), static_cast<int>(ids.size()));
}

TEST(RetrySchedule, DelaysDoubleUpToTheMaximum)
{
    const RetrySettings s{1s, 5s};
    const std::vector<std::chrono::seconds> expected{1s, 2s, 4s, 5s, 5s};
    for (int n = 1; n <= 5; ++n)
        EXPECT_EQ(RetryDelay(s, n), expected[n - 1]) << n;
    const RetrySettings defaults;
    EXPECT_EQ(RetryDelay(defaults, 1), 60s);
    EXPECT_EQ(RetryDelay(defaults, 4), 480s);
    EXPECT_EQ(RetryDelay(defaults, 5), 900s);
    EXPECT_EQ(RetryDelay(defaults, 1000), 900s);
}

TEST(RetrySchedule, BadSettingsAreReplacedAndSaidSo)
{
    struct Case {
        std::optional<std::string> delay, max;
        std::chrono::seconds wantDelay, wantMax;
        std::size_t notes;
    };
    const std::optional<std::string> missing;
    for (const Case& c : {Case{missing, missing, 60s, 900s, 0}, Case{"1", "4", 1s, 4s, 0},
                          Case{"", missing, 60s, 900s, 1}, Case{"-5", missing, 1s, 900s, 1}, Case{"0", "0", 1s, 1s, 2},
                          Case{"abc", "12x", 60s, 900s, 2}, Case{"99999999999999999999", missing, 86400s, 86400s, 1},
                          Case{"60", "10", 60s, 60s, 1}, Case{"3600", missing, 3600s, 3600s, 0}}) {
        std::vector<std::string> notes;
        const RetrySettings s = ReadRetrySettings(c.delay, c.max, notes);
        const std::string label = c.delay.value_or("(missing)") + " / " + c.max.value_or("(missing)");
        EXPECT_EQ(s.delay, c.wantDelay) << label;
        EXPECT_EQ(s.maxDelay, c.wantMax) << label;
        EXPECT_EQ(notes.size(), c.notes) << label;
        for (const auto& n : notes)
            EXPECT_TRUE(n.starts_with("Setting Retry")) << n;
    }
}
