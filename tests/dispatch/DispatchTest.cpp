// The mail dispatch in this process against the scripted fake server with a real TLS
// upgrade: whole sessions, the log they leave, the row's final state for every kind of
// failure, the busy path, and a long queue that must not nest.
#include "support/DispatchRig.h"

#include "smtp/Base64.h"
#include "support/FakeSmtpServer.h"
#include "support/MimeCheck.h"
#include "support/TestPki.h"
#include "support/TlsTestServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace postrix;
using namespace postrix::test;

namespace {

enum class Fault { None, Rcpt550, Rcpt451, Dot451, Auth535, DataSilent, QuitKeepsOpen };

// One session as the program speaks it, with the given fault.
FakeScript Session(Fault fault = Fault::None)
{
    FakeScript s;
    s.reply("220 fake ESMTP")
        .expectPrefix("EHLO ")
        .reply("250-fake\r\n250-STARTTLS\r\n250 AUTH LOGIN PLAIN")
        .expect("STARTTLS")
        .reply("220 go ahead")
        .startTls()
        .expectPrefix("EHLO ")
        .reply("250-fake\r\n250 AUTH LOGIN PLAIN")
        .expect("AUTH LOGIN")
        .reply("334 VXNlcm5hbWU6")
        .expect(Base64Encode("quendral"))
        .reply("334 UGFzc3dvcmQ6")
        .expect(Base64Encode("secret"));
    if (fault == Fault::Auth535)
        return s.reply("535 5.7.8 authentication failed").silence();
    s.reply("235 ok").expectPrefix("MAIL FROM:").reply("250 ok").expectPrefix("RCPT TO:");
    if (fault == Fault::Rcpt550)
        return s.reply("550 5.1.1 no such user").silence();
    if (fault == Fault::Rcpt451)
        return s.reply("451 4.3.0 try later").silence();
    s.reply("250 ok").expect("DATA");
    if (fault == Fault::DataSilent)
        return s.silence();
    s.reply("354 go ahead").data();
    if (fault == Fault::Dot451)
        return s.reply("451 4.3.0 queue full").silence();
    s.reply("250 queued").expect("QUIT").reply("221 bye");
    if (fault == Fault::QuitKeepsOpen)
        return s.silence();
    return s.close();
}

struct Peer {
    explicit Peer(std::vector<FakeScript> scripts) : server(std::move(scripts), 30000)
    {
        const TestPki& pki = TestPki::instance();
        server.setTlsUpgrade(fakeServerTlsUpgrade({pki.goodCert, pki.serverKey}));
    }
    SmtpSettings settings() const
    {
        SmtpSettings s;
        s.port = std::to_string(server.port());
        return s;
    }
    FakeSmtpServer server;
};

} // namespace

TEST(Dispatch, CompleteSessionsLogTheSequenceRecordTheRowsAndEndTheProgram)
{
    Peer peer({Session(), Session()});
    DispatchRig rig(peer.settings());
    {
        std::ofstream("report.csv", std::ios::binary) << "a;b\r\n.1;2\r\n";
    }
    const auto first = rig.addMail({.subject = "Riasztás ő", .body = "Árvíztűrő\r\ntükörfúrógép", .files = "report.csv\r\nmissing.pdf"});
    const auto second = rig.addMail({.subject = "Second", .files = ""});

    ASSERT_TRUE(rig.run([&] { return rig.view.ended; }, 30000));
    EXPECT_TRUE(peer.server.errors().empty()) << peer.server.errors().front();
    EXPECT_EQ(rig.processed(first), 1);
    EXPECT_EQ(rig.processed(second), 1);
    EXPECT_EQ(rig.dispatcher->MaxNestingLevel(), 1);

    // The log of the first session, in order.
    std::size_t at = 0;
    for (const std::string line :
         {"*** Start Send Email ***", "Send email id: 1 target: Riasztás ő", "Smtp server: 127.0.0.1",
          "Ssl Smtp Client Localport = ", "signon: Quendral email Quendral.accdb", "FromName: quendral",
          "HdrFrom: Quendral <quendral@example.test>", "HdrTo: operator@example.test", "HdrCc: ",
          "HdrSubject: Riasztás ő", "Message: Árvíztűrő\r\ntükörfúrógép\r\n", "Connecting to SMTP server...",
          "RequestDone: Calc size  OK.", "RequestDone: Connect  OK.", "RequestDone: Ehlo  OK.", "RequestDone:  OK.",
          "RequestDone: Ehlo  OK.", "RequestDone: Authentication  OK.", "RequestDone: Mail from a  OK.",
          "RequestDone: Recipient to  OK.", "RequestDone: Data  OK.", "RequestDone: Quit  OK.", "Done!",
          "Email lezárva : update SentEmail set processed=1 where id=1"}) {
        const int found = rig.findLog(line, at);
        ASSERT_GE(found, 0) << "missing in order: " << line;
        at = std::size_t(found) + 1;
    }

    // The delivered message: the missing file became a note, the existing one an attachment.
    if (std::getenv("POSTRIX_TEST_VERBOSE"))
        std::fprintf(stderr, "%s\n", peer.server.dataContent(0).c_str());
    const testenv::MimeReport mail = testenv::mimeCheckBytes(peer.server.dataContent(0));
    ASSERT_TRUE(mail.clean()) << mail.diagnostics.toStdString();
    // The headers carry ISO-8859-1 bytes as they are (no encoded words); ő has no place there.
    EXPECT_NE(peer.server.dataContent(0).find("Subject: Riaszt\xe1s o\r\n"), std::string::npos);
    const auto files = mail.attachments();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].value("filename").toString(), "report.csv");
    EXPECT_EQ(files[0].value("sha256").toString().toStdString(), testenv::sha256Hex("a;b\r\n.1;2\r\n"));
    const QString text = mail.parts().at(0).toObject().value("text").toString().replace("\r\n", "\n");
    EXPECT_TRUE(text.contains(QString::fromUtf8("Árvízturo"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QString::fromUtf8("\n\n\nA küldésre váró fájl, missing.pdf, nem talélható.")))
        << text.toStdString();
}

namespace {
struct FaultCase {
    const char* name;
    Fault fault;
    int processed;           // the row afterwards
    const char* failureLine; // logged when the step failed
    const char* endLine;     // how the completion ended
};
// Test names and failures show the case's description.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
} // namespace

class DispatchFault : public ::testing::TestWithParam<FaultCase> {};

// A stalled session ends through the watchdog; the row is recorded only when the mail
// was accepted or permanently refused after MAIL FROM.
TEST_P(DispatchFault, RowEndsAsTheFailureDeserves)
{
    const FaultCase& c = GetParam();
    Peer peer({Session(c.fault)});
    DispatchRig rig(peer.settings(), /*watchdogMs=*/400);
    const auto id = rig.addMail({});
    ASSERT_TRUE(rig.runUntilLog(c.endLine, 20000)) << c.name;
    if (*c.failureLine) {
        EXPECT_TRUE(rig.logged(c.failureLine)) << c.name;
    }
    EXPECT_TRUE(rig.logged("TimeOut 400") || c.fault == Fault::None) << c.name;
    EXPECT_EQ(rig.processed(id), c.processed) << c.name;
    EXPECT_EQ(rig.dispatcher->MaxNestingLevel(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DispatchFault,
    ::testing::Values(
        FaultCase{"550 to RCPT TO is permanent: recorded", Fault::Rcpt550, 1,
                  "RequestDone: Recipient to  Error=550 5.1.1 no such user", "Email lezárva : "},
        FaultCase{"451 to RCPT TO is transient: stays queued", Fault::Rcpt451, 0,
                  "RequestDone: Recipient to  Error=451 4.3.0 try later", "Az email talán nem ment át : "},
        FaultCase{"451 to the final dot: stays queued", Fault::Dot451, 0, "RequestDone: Data  Error=451 4.3.0 queue full",
                  "Az email talán nem ment át : "},
        FaultCase{"535 after the password: stays queued", Fault::Auth535, 0,
                  "RequestDone: Authentication  Error=535 5.7.8 authentication failed",
                  "Az email talán nem ment át : update SentEmail set processed=1 where id=1  SendMailState=2"},
        FaultCase{"server never answers DATA: stays queued", Fault::DataSilent, 0, "Error! Exit! ErrorCode: 10004",
                  "Az email talán nem ment át : update SentEmail set processed=1 where id=1  SendMailState=5"},
        FaultCase{"QUIT answered but the connection kept: recorded once", Fault::QuitKeepsOpen, 1, "",
                  "Email lezárva : "}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(Dispatch, QuitKeptOpenCompletesTheMailOnlyOnce)
{
    Peer peer({Session(Fault::QuitKeepsOpen), Session()});
    DispatchRig rig(peer.settings(), 400);
    rig.addMail({});
    ASSERT_TRUE(rig.run([&] { return rig.view.ended; }, 20000));
    int closed = 0;
    for (const auto& line : rig.log)
        closed += line.rfind("Email lezárva : ", 0) == 0;
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(rig.view.sendNextPosted, 1);
}

TEST(Dispatch, UnreachableServersLeaveTheRowQueued)
{
    struct Case {
        std::string host, port;
        const char* line;
    };
    for (const Case& c : {Case{"127.0.0.1", "1", "Error! Exit! ErrorCode: 10061"},
                          Case{"no-such-host.invalid", "25", "Host not found. Exit! 11001"}}) {
        SmtpSettings s;
        s.host = c.host;
        s.port = c.port;
        DispatchRig rig(s, 400);
        const auto id = rig.addMail({});
        ASSERT_TRUE(rig.runUntilLog("Az email talán nem ment át : ", 20000)) << c.line;
        EXPECT_TRUE(rig.logged(c.line)) << c.line;
        EXPECT_TRUE(rig.logged("RequestDone: Connect  OK.")) << c.line;
        EXPECT_EQ(rig.processed(id), 0);
        EXPECT_FALSE(rig.view.ended);
    }
}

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

    Peer peer({Session()});
    rig.setSetting("SmtpPort", std::to_string(peer.server.port()));
    rig.addMail({});
    rig.view.ended = false;
    ASSERT_TRUE(rig.run([&] { return rig.view.ended; }, 20000));
    EXPECT_TRUE(rig.logged("Ssl Smtp Client Localport = 2001"));
    EXPECT_TRUE(rig.logged("HdrFrom: quendral@localhost"));
    EXPECT_EQ(rig.setting("SmtpLocalPort").value_or("null"), "2001");
}

TEST(Dispatch, ActivationDuringASessionTakesTheBusyPathAndTheSecondAborts)
{
    Peer peer({FakeScript()
                   .reply("220 fake ESMTP")
                   .expectPrefix("EHLO ")
                   .delay(1500)
                   .reply("250-fake\r\n250-STARTTLS\r\n250 AUTH LOGIN")
                   .silence()});
    DispatchRig rig(peer.settings(), 10000);
    const auto id = rig.addMail({});
    ASSERT_TRUE(rig.run([&] { return rig.dispatcher->SslSmtpClient.Connected(); }, 5000));
    rig.dispatcher->SendNextEmail(); // a window activation
    EXPECT_TRUE(rig.logged("Please quit or abort the connection first."));
    EXPECT_EQ(rig.view.beeps, 1);
    EXPECT_TRUE(rig.dispatcher->SslSmtpClient.Connected());
    rig.dispatcher->SendNextEmail();
    EXPECT_FALSE(rig.dispatcher->SslSmtpClient.Connected());
    EXPECT_EQ(rig.dispatcher->BusyCount, 2);
    EXPECT_EQ(rig.processed(id), 0);
}

TEST(Dispatch, BadRowsNeverMarkAMailProcessedThatWasNotAccepted)
{
    Peer peer({Session()});
    DispatchRig rig(peer.settings(), 400);
    const auto id = rig.addMail({.to = "", .subject = "", .files = ""});
    ASSERT_TRUE(rig.runUntilLog("Az email talán nem ment át : ", 20000));
    EXPECT_TRUE(rig.logged("BgException: RcptName list is empty"));
    EXPECT_EQ(rig.processed(id), 0);
}

// A long queue through one fast peer: every row once, and SendNextEmail never nests. A
// nesting or a row sent twice shows from the second mail on, so 50 mails are enough here;
// POSTRIX_QUEUE_MAILS sets another count (bench/dispatch_queue.py runs 5,000 for the rate).
TEST(DispatchQueue, LongQueueEachProcessedOnceWithoutNesting)
{
    const char* wanted = std::getenv("POSTRIX_QUEUE_MAILS");
    const int mails = wanted ? std::atoi(wanted) : 50;
    ASSERT_GT(mails, 0) << "POSTRIX_QUEUE_MAILS=" << wanted;
    Peer peer({Session()});
    DispatchRig rig(peer.settings(), 10000);
    {
        TDbCommand begin;
        begin.setConnection(&rig.dm->ConnectData);
        begin.setCommandText("begin");
        begin.execute();
        for (int i = 0; i < mails; ++i)
            rig.addMail({.subject = "Mail " + std::to_string(i), .files = ""});
        begin.setCommandText("commit");
        begin.execute();
    }
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.run([&] { return rig.view.ended; }, 900000));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    RecordProperty("seconds", std::to_string(seconds));
    std::printf("%d mails in %.1f s (%.1f mails/s)\n", mails, seconds, mails / seconds);

    TDbQuery q;
    q.setConnection(&rig.dm->ConnectData);
    q.setSql("select count(*) as n, sum(Processed) as p from SentEmail");
    q.open();
    EXPECT_EQ(q.fieldByName("n").asInteger(), mails);
    EXPECT_EQ(q.fieldByName("p").asInteger(), mails);
    EXPECT_EQ(peer.server.connectionCount(), mails);
    int closed = 0;
    for (const auto& line : rig.log)
        closed += line.rfind("Email lezárva : ", 0) == 0;
    EXPECT_EQ(closed, mails);
    EXPECT_EQ(rig.dispatcher->MaxNestingLevel(), 1);
}
