// The mail dispatch in this process against the scripted fake server with a real TLS
// upgrade: whole sessions, the log they leave, the row's final state and its journal
// entry for every kind of failure, the busy path, and a long queue that must not nest.
#include "support/DispatchRig.h"

#include "support/MimeCheck.h"
#include "support/ProgramSession.h"
#include "support/Pump.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace postrix;
using namespace postrix::test;

namespace {

using Stage = SessionFault::Stage;
using Action = SessionFault::Action;

} // namespace

// The peer scripts one full session, yet two mails go out, so the fake server must accept the
// second mail on a later connection with the same script. The 30 s bound covers both sessions and
// the program's end.
TEST(Dispatch, CompleteSessionsLogTheSequenceRecordTheRowsAndEndTheProgram)
{
    FakePeer peer({ProgramSession()});
    DispatchRig rig(At(peer));
    {
        // The inner scope closes the stream, so the file is flushed to disk before the dispatcher
        // looks for it. The ".1" line starts with a dot, so it has to survive the SMTP
        // dot-stuffing on the way.
        std::ofstream("report.csv", std::ios::binary) << "a;b\r\n.1;2\r\n";
    }
    // The files field lists one existing file and one absent file, separated by CRLF. This lets a
    // single mail show both an attachment and the note that replaces a missing file.
    const auto first = rig.addMail(
        {.subject = "Riasztás ő", .body = "Árvíztűrő\r\ntükörfúrógép", .files = "report.csv\r\nmissing.pdf"});
    // An empty files field gives the second mail no attachment and no note.
    const auto second = rig.addMail({.subject = "Second", .files = ""});

    ASSERT_TRUE(rig.run([&] { return rig.view.ended; }, 30000));
    // The streamed message is evaluated only when the assertion fails. So front() is called only
    // when at least one server error exists.
    EXPECT_TRUE(peer.server.errors().empty()) << peer.server.errors().front();
    EXPECT_EQ(rig.processed(first), 1);
    EXPECT_EQ(rig.processed(second), 1);
    // A nesting level of 1 means the second mail was started after the first finished, not from
    // inside its completion.
    EXPECT_EQ(rig.dispatcher->MaxNestingLevel(), 1);

    // The log of the first session, in order.
    std::size_t at = 0;
    // The expected sequence contains "RequestDone: Ehlo  OK." twice, once before and once after
    // the request with the empty name. Searching from just past the previous match makes each
    // occurrence count separately and keeps the order.
    for (const std::string line : {"*** Start Send Email ***",
                                   "Send email id: 1 target: Riasztás ő",
                                   "Smtp server: 127.0.0.1",
                                   "Ssl Smtp Client Localport = ",
                                   "signon: Quendral email Quendral.accdb",
                                   "FromName: quendral",
                                   "HdrFrom: Quendral <quendral@example.test>",
                                   "HdrTo: operator@example.test",
                                   "HdrCc: ",
                                   "HdrSubject: Riasztás ő",
                                   "Message: Árvíztűrő\r\ntükörfúrógép\r\n",
                                   "Connecting to SMTP server...",
                                   "RequestDone: Calc size  OK.",
                                   "RequestDone: Connect  OK.",
                                   "RequestDone: Ehlo  OK.",
                                   "RequestDone:  OK.",
                                   "RequestDone: Ehlo  OK.",
                                   "RequestDone: Authentication  OK.",
                                   "RequestDone: Mail from a  OK.",
                                   "RequestDone: Recipient to  OK.",
                                   "RequestDone: Data  OK.",
                                   "RequestDone: Quit  OK.",
                                   "Done!",
                                   "Email lezárva : update SentEmail set processed=1 where id=1"}) {
        // A negative result means the line was not found at or after position at.
        const int found = rig.findLog(line, at);
        ASSERT_GE(found, 0) << "missing in order: " << line;
        // Move past the match, so the next expected line must come later in the log.
        at = std::size_t(found) + 1;
    }

    // The journal: both delivered once, with the server's queue id, and recorded.
    for (const auto id : {first, second}) {
        // For both mails the journal must show exactly one delivery, the server's queue id and a
        // recorded completion. An empty claimOwner shows that no claim on the row is left behind.
        const auto e = rig.journalEntry(id);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->status, DeliveryStatus::Delivered);
        EXPECT_TRUE(e->recorded);
        EXPECT_EQ(e->attempts, 1);
        EXPECT_EQ(e->lastCode, 250);
        EXPECT_EQ(e->queueId, "FAKE1");
        EXPECT_TRUE(e->claimOwner.empty());
    }

    // The delivered message: the missing file became a note, the existing one an attachment.
    if (std::getenv("POSTRIX_TEST_VERBOSE"))
        std::fprintf(stderr, "%s\n", peer.server.dataContent(0).c_str());
    // Index 0 is the body the server received in its first DATA phase, which belongs to the first
    // mail.
    const testenv::MimeReport mail = testenv::mimeCheckBytes(peer.server.dataContent(0));
    ASSERT_TRUE(mail.clean()) << mail.diagnostics.toStdString();
    // The headers carry ISO-8859-1 bytes as they are (no encoded words); ő has no place there.
    EXPECT_NE(peer.server.dataContent(0).find("Subject: Riaszt\xe1s o\r\n"), std::string::npos);
    // Only report.csv counts as an attachment; missing.pdf must appear as text instead.
    const auto files = mail.attachments();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].value("filename").toString(), "report.csv");
    EXPECT_EQ(files[0].value("sha256").toString().toStdString(), testenv::sha256Hex("a;b\r\n.1;2\r\n"));
    // Turning CRLF into LF lets the expected text below use plain newlines.
    const QString text = mail.parts().at(0).toObject().value("text").toString().replace("\r\n", "\n");
    // The body's ű and ő arrive as u and o, just as ő does in the subject.
    EXPECT_TRUE(text.contains(QString::fromUtf8("Árvízturo"))) << text.toStdString();
    // The three newlines are the end of the body followed by the blank lines that come before the
    // note about the missing file.
    EXPECT_TRUE(text.contains(QString::fromUtf8("\n\n\nA küldésre váró fájl, missing.pdf, nem talélható.")))
        << text.toStdString();
}

namespace {
// Each case pairs a scripted fault with the outcome it must produce: the row, the log and the
// journal.
struct FaultCase {
    const char* name;
    // Gives the stage at which the fake server misbehaves, the kind of misbehaviour, and the reply
    // text if any.
    SessionFault fault;
    int processed;           // the row afterwards
    const char* failureLine; // logged when the step failed
    const char* endLine;     // how the attempt ended
    // Gives the status the journal entry must end in. Deferred is also the only status that
    // expects a next-attempt time.
    DeliveryStatus journal;
    std::optional<int> code; // the journal's last code
};
// Test names and failures show the case's description.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
} // namespace

class DispatchFault : public ::testing::TestWithParam<FaultCase> {};

// A stalled session ends through the watchdog; the row is recorded only when the mail
// was accepted or permanently refused after MAIL FROM; otherwise it waits for its retry,
// and no line quotes a completion statement that did not run.
TEST_P(DispatchFault, RowEndsAsTheFailureDeserves)
{
    const FaultCase& c = GetParam();
    FakePeer peer({ProgramSession(c.fault)});
    // The 400 ms watchdog keeps the stalled cases short. That value also appears in the "TimeOut
    // 400" and "no reply within 400 ms" lines.
    DispatchRig rig(At(peer), /*watchdogMs=*/400);
    const auto id = rig.addMail({});
    // Runs until the line that ends the attempt appears. Only after that are the other effects
    // checked.
    ASSERT_TRUE(rig.runUntilLog(c.endLine, 20000)) << c.name;
    // An empty failureLine means no step fails in that case, as with QUIT, so there is nothing to
    // look for.
    if (*c.failureLine) {
        EXPECT_TRUE(rig.logged(c.failureLine)) << c.name;
    }
    // Every listed case has a stage other than None, so each of them must log the time-out. A None
    // stage would waive this check.
    EXPECT_TRUE(rig.logged("TimeOut 400") || c.fault.stage == Stage::None) << c.name;
    EXPECT_EQ(rig.processed(id), c.processed) << c.name;
    // The completion line appears exactly when the row ends up processed. This holds for the
    // refused case as well as the delivered one.
    EXPECT_EQ(rig.logged("Email lezárva : "), c.processed == 1) << c.name;
    EXPECT_FALSE(rig.logged("Az email talán nem ment át")) << c.name;
    EXPECT_EQ(rig.dispatcher->MaxNestingLevel(), 1);
    const auto e = rig.journalEntry(id);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->status, c.journal) << c.name;
    EXPECT_EQ(e->lastCode, c.code) << c.name;
    // Only a deferred entry carries a next-attempt time. Refused and delivered entries carry none.
    EXPECT_EQ(e->nextAttempt.has_value(), c.journal == DeliveryStatus::Deferred) << c.name;
}

// gtest allows only identifier characters in test names, so cases are named by index (Case0 to
// Case5). PrintTo shows the description in failure messages.
INSTANTIATE_TEST_SUITE_P(
    Faults, DispatchFault,
    ::testing::Values(FaultCase{"550 to RCPT TO is permanent: recorded as refused",
                                {Stage::RcptTo, Action::Reply, "550 5.1.1 no such user"},
                                1,
                                "RequestDone: Recipient to  Error=550 5.1.1 no such user",
                                "Email lezárva : ",
                                DeliveryStatus::Refused,
                                550},
                      FaultCase{"451 to RCPT TO is transient: stays queued",
                                {Stage::RcptTo, Action::Reply, "451 4.3.0 try later"},
                                0,
                                "RequestDone: Recipient to  Error=451 4.3.0 try later",
                                "Email id 1 stays queued (code 451: 451 4.3.0 try later); next attempt at ",
                                DeliveryStatus::Deferred,
                                451},
                      FaultCase{"451 to the final dot: stays queued",
                                {Stage::Dot, Action::Reply, "451 4.3.0 queue full"},
                                0,
                                "RequestDone: Data  Error=451 4.3.0 queue full",
                                "Email id 1 stays queued (code 451: 451 4.3.0 queue full)",
                                DeliveryStatus::Deferred,
                                451},
                      FaultCase{"535 after the password: stays queued",
                                {Stage::Auth, Action::Reply, "535 5.7.8 authentication failed"},
                                0,
                                "RequestDone: Authentication  Error=535 5.7.8 authentication failed",
                                "Email id 1 stays queued (code 535: 535 5.7.8 authentication failed)",
                                DeliveryStatus::Deferred,
                                535},
                      FaultCase{"server never answers DATA: stays queued",
                                {Stage::Data, Action::Stall, ""},
                                0,
                                "Error! Exit! ErrorCode: 10004",
                                "Email id 1 stays queued (no reply within 400 ms)",
                                DeliveryStatus::Deferred,
                                std::nullopt},
                      FaultCase{"QUIT answered but the connection kept: recorded once",
                                {Stage::Quit, Action::Reply, "221 bye"},
                                1,
                                "",
                                "Email lezárva : ",
                                DeliveryStatus::Delivered,
                                250}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// The first session replies 221 to QUIT and keeps the connection open; the second script is there
// if the dispatcher connects again. The completion must be logged once and SendNext posted once,
// not twice through two closing paths.
TEST(Dispatch, QuitKeptOpenCompletesTheMailOnlyOnce)
{
    FakePeer peer({ProgramSession({Stage::Quit, Action::Reply, "221 bye"}), ProgramSession()});
    DispatchRig rig(At(peer), 400);
    rig.addMail({});
    ASSERT_TRUE(rig.run([&] { return rig.view.ended; }, 20000));
    EXPECT_EQ(rig.countLog("Email lezárva : "), 1);
    EXPECT_EQ(rig.countLog("RequestDone: Quit  OK."), 1);
    EXPECT_EQ(rig.view.sendNextPosted, 1);
}

// A fresh rig is built in each iteration, so the queued mail is always id 1. Port 1 on the
// loopback address refuses the connection. A host in the reserved .invalid domain never resolves.
TEST(Dispatch, UnreachableServersLeaveTheRowQueued)
{
    struct Case {
        std::string host, port;
        const char* line;
        const char* deferral;
    };
    for (const Case& c :
         {Case{"127.0.0.1", "1", "Error! Exit! ErrorCode: 10061", "Email id 1 stays queued (code 10061: "},
          Case{"no-such-host.invalid", "25", "Host not found. Exit! 11001", "Email id 1 stays queued (code 11001: "}}) {
        SmtpSettings s;
        s.host = c.host;
        s.port = c.port;
        DispatchRig rig(s, 400);
        const auto id = rig.addMail({});
        ASSERT_TRUE(rig.runUntilLog(c.deferral, 20000)) << c.line;
        EXPECT_TRUE(rig.logged(c.line)) << c.line;
        // "Connect  OK." is logged even though the connection then fails. That comes from the
        // dispatcher's own logging, not from the server.
        EXPECT_TRUE(rig.logged("RequestDone: Connect  OK.")) << c.line;
        EXPECT_EQ(rig.processed(id), 0);
        // The row still waits for its retry, so the program does not end.
        EXPECT_FALSE(rig.view.ended);
    }
}

// In the first phase the queue is empty, so the program ends without logging anything. In the
// second phase a mail is sent with the cleared settings, to check the defaults the dispatcher
// fills in.
TEST(Dispatch, EmptyQueueEndsTheProgramAndNullSettingsGetTheirDefaults)
{
    SmtpSettings s;
    s.port = "25";
    s.localPort.reset();
    s.hdrFrom.reset();
    DispatchRig rig(s);
    const std::size_t before = rig.log.size();
    ASSERT_TRUE(rig.run([&] { return rig.view.ended; }, 2000));
    EXPECT_EQ(rig.log.size(), before); // an empty queue logs nothing

    FakePeer peer({ProgramSession()});
    // The settings start with port 25, so the rig is pointed at the fake peer only now.
    rig.setSetting("SmtpPort", peer.port());
    rig.addMail({});
    // Clearing the flag set by the first end makes the next run wait for a new end.
    rig.view.ended = false;
    ASSERT_TRUE(rig.run([&] { return rig.view.ended; }, 20000));
    EXPECT_TRUE(rig.logged("Ssl Smtp Client Localport = 2001"));
    EXPECT_TRUE(rig.logged("HdrFrom: quendral@localhost"));
    // The default local port 2001 is also written back to the setting.
    EXPECT_EQ(rig.setting("SmtpLocalPort").value_or("null"), "2001");
}

TEST(Dispatch, ActivationDuringASessionTakesTheBusyPathAndTheSecondAborts)
{
    // The EHLO reply is held for 1.5 s, so the client is connected while the two activations below
    // arrive.
    FakePeer peer({FakeScript()
                       .reply("220 fake ESMTP")
                       .expectPrefix("EHLO ")
                       .delay(1500)
                       .reply("250-fake\r\n250-STARTTLS\r\n250 AUTH LOGIN")
                       .silence()});
    DispatchRig rig(At(peer), 10000);
    const auto id = rig.addMail({});
    // Waiting for Connected ensures the activations hit an open session.
    ASSERT_TRUE(rig.run([&] { return rig.dispatcher->SslSmtpClient.Connected(); }, 5000));
    rig.dispatcher->Activate(); // a window activation
    EXPECT_TRUE(rig.logged("Please quit or abort the connection first."));
    EXPECT_EQ(rig.view.beeps, 1);
    EXPECT_TRUE(rig.dispatcher->SslSmtpClient.Connected());
    // The second activation during the same session aborts the connection. Both activations are
    // counted in BusyCount.
    rig.dispatcher->Activate();
    EXPECT_FALSE(rig.dispatcher->SslSmtpClient.Connected());
    EXPECT_EQ(rig.dispatcher->BusyCount, 2);
    EXPECT_EQ(rig.processed(id), 0);
    EXPECT_EQ(rig.countLog("*** Start Send Email ***"), 1); // the busy path starts nothing
}

// Activations while the server holds the final reply and then the reply to QUIT: the
// first leaves the session alone, the later ones abort it after the mail was accepted.
// Either way the mail is recorded and never sent again.
TEST(Dispatch, TheBusyPathNeverMakesADeliveredMailGoOutAgain)
{
    // The final 250 comes 800 ms after the data, and QUIT gets no reply at all. This sets up two
    // moments at which an activation can arrive.
    FakeScript slow = FakeScript()
                          .reply("220 fake ESMTP")
                          .expectPrefix("EHLO ")
                          .reply("250-fake\r\n250-STARTTLS\r\n250 AUTH LOGIN")
                          .expect("STARTTLS")
                          .reply("220 go ahead")
                          .startTls()
                          .expectPrefix("EHLO ")
                          .reply("250-fake\r\n250 AUTH LOGIN")
                          .expect("AUTH LOGIN")
                          .reply("334 VXNlcm5hbWU6")
                          .expectPrefix("")
                          .reply("334 UGFzc3dvcmQ6")
                          .expectPrefix("")
                          .reply("235 ok")
                          .expectPrefix("MAIL FROM:")
                          .reply("250 ok")
                          .expectPrefix("RCPT TO:")
                          .reply("250 ok")
                          .expect("DATA")
                          .reply("354 go ahead")
                          .data()
                          .delay(800)
                          .reply("250 2.0.0 Ok: queued as SLOW1")
                          .expect("QUIT")
                          .silence();
    // The second script would serve a repeat delivery. A connection count of 1 below shows it is
    // never used.
    FakePeer peer({slow, ProgramSession()});
    DispatchRig rig(At(peer), 5000);
    const auto id = rig.addMail({});
    // Non-empty DATA content means the body has reached the server, so the final reply is now
    // pending.
    ASSERT_TRUE(rig.run([&] { return !peer.server.dataContent(0).empty(); }, 10000));
    rig.dispatcher->Activate(); // while the final reply is awaited
    // A count of 1 with the session still running shows the first activation did not abort it.
    EXPECT_EQ(rig.dispatcher->BusyCount, 1);
    ASSERT_TRUE(pumpUntil([&] { return rig.logged("RequestDone: Data  OK."); }, 5000));
    // This activation aborts the session, since the mail was already accepted. It must still be
    // recorded, and with the SLOW1 queue id from the delayed reply.
    rig.dispatcher->Activate(); // while QUIT is answered with silence: aborts
    ASSERT_TRUE(pumpUntil([&] { return rig.view.ended; }, 15000));
    EXPECT_EQ(rig.processed(id), 1);
    EXPECT_EQ(peer.completeMails(), 1);
    EXPECT_EQ(peer.server.connectionCount(), 1);
    EXPECT_EQ(rig.journalEntry(id)->queueId, "SLOW1");
}

// A long queue through one fast peer: every row once, and SendNextEmail never nests. A
// nesting or a row sent twice shows from the second mail on, so 50 mails are enough here;
// POSTRIX_QUEUE_MAILS sets another count (bench/dispatch_queue.py runs 5,000 for the rate).
TEST(DispatchQueue, LongQueueEachProcessedOnceWithoutNesting)
{
    // An unset variable gives 50. A value atoi reads as 0 or less fails the assertion below.
    // Because the message is streamed only on failure, wanted is never null when it is printed.
    const char* wanted = std::getenv("POSTRIX_QUEUE_MAILS");
    const int mails = wanted ? std::atoi(wanted) : 50;
    ASSERT_GT(mails, 0) << "POSTRIX_QUEUE_MAILS=" << wanted;
    FakePeer peer({ProgramSession()});
    DispatchRig rig(At(peer), 10000);
    {
        // All rows are inserted in one transaction and committed before the dispatcher runs.
        TDbCommand begin;
        begin.setConnection(&rig.dm->ConnectData);
        begin.setCommandText("begin");
        begin.execute();
        for (int i = 0; i < mails; ++i)
            rig.addMail({.subject = "Mail " + std::to_string(i), .files = ""});
        begin.setCommandText("commit");
        begin.execute();
    }
    // The timing covers only the dispatch run, not the inserts.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.run([&] { return rig.view.ended; }, 900000));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Adds the duration to the gtest report as a property.
    RecordProperty("seconds", std::to_string(seconds));
    std::printf("%d mails in %.1f s (%.1f mails/s)\n", mails, seconds, mails / seconds);

    TDbQuery q;
    q.setConnection(&rig.dm->ConnectData);
    // Each row processed once gives a sum of Processed equal to the row count. A row left
    // unprocessed lowers the sum.
    q.setSql("select count(*) as n, sum(Processed) as p from SentEmail");
    q.open();
    EXPECT_EQ(q.fieldByName("n").asInteger(), mails);
    EXPECT_EQ(q.fieldByName("p").asInteger(), mails);
    // Each mail uses its own connection, so the count equals the number of mails.
    EXPECT_EQ(peer.server.connectionCount(), mails);
    EXPECT_EQ(rig.countLog("Email lezárva : "), mails);
    EXPECT_EQ(rig.dispatcher->MaxNestingLevel(), 1);
}
