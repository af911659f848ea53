// The real program as a process, offscreen, in a prepared program folder, against the
// real Postfix on loopback with STARTTLS and AUTH LOGIN: queued rows are delivered in
// order, recorded, logged, and the program ends by itself.
#include "support/DeployedProgram.h"
#include "support/FakeSmtpServer.h"
#include "support/MimeCheck.h"
#include "support/ServerEnv.h"
#include "support/TestPki.h"
#include "support/TlsTestServer.h"

#include <QDate>
#include <QElapsedTimer>
#include <QProcess>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <unistd.h>

using namespace postrix::test;
namespace testenv = postrix::testenv;
namespace fs = std::filesystem;

namespace {

using Rows = std::map<std::int64_t, int>;

// The fixed seed 42 gives the same 70,000 bytes on every run; char(gen()) keeps the low byte of
// each 32-bit draw, so every byte value can occur, NUL included.
std::string randomBytes(std::size_t n)
{
    std::mt19937 gen(42);
    std::string s(n, '\0');
    for (auto& c : s)
        c = char(gen());
    return s;
}

} // namespace

TEST(ProgramRun, DeliversTheQueueInOrderRecordsEveryRowAndEnds)
{
    testenv::DeployedProgram f(testenv::PostfixLogin(testenv::saslPassword()));
    const std::string token = testenv::uniqueToken("run");
    // A folder name with a blank and accented letters, to check that attachment paths like this
    // are read.
    fs::create_directories(f.root / "files" / "tér kép");
    // The second line starts with a dot, so the CSV survives byte for byte only if the dot at the
    // start of a line makes the SMTP round trip intact.
    const std::string csv = "Hőmérséklet;Nyomás\r\n.21,5;1013\r\n";
    const std::string blob = randomBytes(70000);
    testenv::WriteBytes(f.root / "files/mérés.csv", csv);
    testenv::WriteBytes(f.root / "files/tér kép/trend.bin", blob);

    // One address per row, each carrying the unique token, so waitForDelivered can pick out each
    // row's copy in the shared Postfix mailbox.
    const auto to = [&](int n) { return "op" + std::to_string(n) + "-" + token + "@example.test"; };
    f.queue({"add", "--to", to(1), "--subject", "Riasztás: árvíztűrő tükörfúrógép", "--body",
             "Kedves Kolléga!\r\n\r\nA tartály hőmérséklete magas.\r\n.Pont"});
    f.queue({"add", "--to", to(2), "--subject", "Egy melléklet", "--body", "Csatolva.", "--attach", "files/mérés.csv"});
    // One relative and one absolute attachment path in the same row.
    f.queue({"add", "--to", to(3), "--subject", "Két melléklet", "--body", "Kettő.", "--attach", "files/mérés.csv",
             "--attach", (f.root / "files/tér kép/trend.bin").string()});
    // The file doesn't exist: the row must still go out, with a note in its body instead of the
    // attachment.
    f.queue({"add", "--to", to(4), "--subject", "Hiányzó", "--body", "Nincs meg.", "--attach", "files/nincs.pdf"});

    auto program = f.start();
    // A 120 s limit; passing it means the program ended by itself once the queue was empty.
    ASSERT_TRUE(program->waitForFinished(120000)) << f.logText();
    EXPECT_EQ(program->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program->exitCode(), 0);

    EXPECT_EQ(f.processed(), (Rows{{1, 1}, {2, 1}, {3, 1}, {4, 1}})) << f.logText();
    const std::string log = f.logText();
    // Rows are taken in the database's order, each through the whole session.
    std::size_t at = 0;
    // Each find starts at `at`, just past the previous match, so the lines must appear in exactly
    // this order and row 2's session can only match after all of row 1's. The unnamed
    // "RequestDone:  OK." between the two Ehlo lines is the step that a later test takes to mean
    // TLS is up, so the second EHLO is the one sent over TLS.
    for (int id = 1; id <= 4; ++id) {
        for (const std::string& line :
             {"Send email id: " + std::to_string(id) + " target: ", std::string("RequestDone: Calc size  OK."),
              std::string("RequestDone: Connect  OK."), std::string("RequestDone: Ehlo  OK."),
              std::string("RequestDone:  OK."), std::string("RequestDone: Ehlo  OK."),
              std::string("RequestDone: Authentication  OK."), std::string("RequestDone: Mail from a  OK."),
              std::string("RequestDone: Recipient to  OK."), std::string("RequestDone: Data  OK."),
              std::string("RequestDone: Quit  OK."), std::string("Done!"),
              "Email lezárva : update SentEmail set processed=1 where id=" + std::to_string(id) + "\r\n"}) {
            const auto found = log.find(line, at);
            ASSERT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << log;
            at = found + line.size();
        }
    }
    // Every log line: computer name, " YYYY.MM.DD. HH:NN:SS ", text, CR LF.
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(^\S+ \d{4}\.\d\d\.\d\d\. \d\d:\d\d:\d\d \*\*\* Start Send Email \*\*\*\r\n)",
                        std::regex::multiline)));

    // What Postfix delivered, parsed independently; attachments byte for byte.
    const auto mail = [&](int n) {
        auto files = testenv::waitForDelivered(to(n));
        EXPECT_EQ(files.size(), 1u) << to(n);
        return files.empty() ? testenv::MimeReport{} : testenv::mimeCheckFile(files[0]);
    };
    const auto m1 = mail(1);
    ASSERT_TRUE(m1.clean()) << m1.diagnostics.toStdString();
    // Headers carry ISO-8859-1 bytes as they are; ő and ű fall back to o and u.
    EXPECT_NE(testenv::readFileBytes(testenv::waitForDelivered(to(1)).at(0))
                  .find("Subject: Riaszt\xe1s: \xe1rv\xedzturo t\xfck\xf6rf\xfar\xf3g\xe9p\n"),
              std::string::npos);
    const QString body1 = m1.parts().at(0).toObject().value("text").toString();
    // "homérséklete" shows the same o fallback in the body; ".Pont" right after the line break
    // shows the dot line arrived unchanged.
    EXPECT_TRUE(body1.contains(QString::fromUtf8("A tartály homérséklete magas.\n.Pont"))) << body1.toStdString();
    EXPECT_EQ(m1.parts().at(0).toObject().value("charset").toString(), "iso-8859-1");

    const auto m2 = mail(2);
    ASSERT_TRUE(m2.clean());
    ASSERT_EQ(m2.attachments().size(), 1u);
    // The filename parameter is checked in the raw file, as Latin-1 bytes rather than an encoded
    // form.
    EXPECT_NE(testenv::readFileBytes(testenv::waitForDelivered(to(2)).at(0)).find("filename=\"m\xe9r\xe9s.csv\""),
              std::string::npos);
    EXPECT_EQ(m2.attachments()[0].value("sha256").toString().toStdString(), testenv::sha256Hex(csv));

    const auto m3 = mail(3);
    ASSERT_TRUE(m3.clean());
    ASSERT_EQ(m3.attachments().size(), 2u);
    // Only the base name is sent for the absolute path; the folder part is dropped.
    EXPECT_EQ(m3.attachments()[1].value("filename").toString(), "trend.bin");
    EXPECT_EQ(m3.attachments()[1].value("sha256").toString().toStdString(), testenv::sha256Hex(blob));

    const auto m4 = mail(4);
    ASSERT_TRUE(m4.clean());
    // Three line breaks come before the note, so it stands apart from the row's own text.
    EXPECT_TRUE(m4.attachments().empty());
    EXPECT_TRUE(m4.parts().at(0).toObject().value("text").toString().contains(
        QString::fromUtf8("\n\n\nA küldésre váró fájl, files/nincs.pdf, nem talélható.")));
}

// A 535 reply to AUTH leaves the program running, so the test has to kill it and then check that
// the row's flag is still 0.
TEST(ProgramRun, WrongPasswordLeavesTheRowQueuedAndTheProgramOpen)
{
    testenv::DeployedProgram f(testenv::PostfixLogin("not-the-password"));
    f.queue({"add", "--to", "op-" + testenv::uniqueToken("pw") + "@example.test", "--subject", "x", "--body", "y"});
    auto program = f.start();
    ASSERT_TRUE(f.waitForLog("Email id 1 stays queued (code 535: ", 60000)) << f.logText();
    EXPECT_NE(f.logText().find("RequestDone: Authentication  Error=535"), std::string::npos) << f.logText();
    EXPECT_EQ(program->state(), QProcess::Running);
    program->kill();
    program->waitForFinished(5000);
    EXPECT_EQ(f.processed(), (Rows{{1, 0}}));
}

// A second copy started while the first one's session hangs on a slow server: it asks the
// first to come forward and ends at once; the first copy's activation finds the client
// connected and takes the busy path instead of starting another session.
TEST(ProgramRun, SecondCopyDuringASessionEndsAndTheFirstTakesTheBusyPath)
{
    const TestPki& pki = TestPki::instance();
    // The scripted server completes STARTTLS, then waits 4 s before answering the second EHLO and
    // then goes silent, which keeps the first copy's session open while the second copy starts.
    FakeSmtpServer server({FakeScript()
                               .reply("220 fake ESMTP")
                               .expectPrefix("EHLO ")
                               .reply("250-fake\r\n250-STARTTLS\r\n250 AUTH LOGIN")
                               .expect("STARTTLS")
                               .reply("220 go ahead")
                               .startTls()
                               .expectPrefix("EHLO ")
                               .delay(4000)
                               .reply("250-fake\r\n250 AUTH LOGIN")
                               .silence()},
                          30000);
    server.setTlsUpgrade(fakeServerTlsUpgrade({pki.goodCert, pki.serverKey}));
    // The program trusts the test CA that signed the fake server's certificate, so peer
    // verification can succeed.
    testenv::DeployedProgram f(testenv::PostfixLogin("secret", server.port(), pki.caCert));
    f.queue({"add", "--to", "op@example.test", "--subject", "lassú", "--body", "x"});

    auto first = f.start();
    ASSERT_TRUE(f.waitForLog("RequestDone:  OK.", 30000)) << f.logText(); // TLS is up, EHLO hangs
    // The busy message must be absent before the second copy starts, so that its later appearance
    // can only come from that start.
    EXPECT_EQ(f.logText().find("Please quit or abort the connection first."), std::string::npos);

    QElapsedTimer clock;
    clock.start();
    auto second = f.start();
    ASSERT_TRUE(second->waitForFinished(15000));
    const qint64 secondMs = clock.elapsed();
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    // Writes the measured time into the gtest report, as well as printing it.
    RecordProperty("second_copy_ms", int(secondMs));
    std::printf("the second copy ended after %lld ms\n", static_cast<long long>(secondMs));

    ASSERT_TRUE(f.waitForLog("Please quit or abort the connection first.", 10000)) << f.logText();
    EXPECT_EQ(first->state(), QProcess::Running);
    first->kill();
    first->waitForFinished(5000);
    // Killed mid-session, so the row never reached the processed update.
    EXPECT_EQ(f.processed(), (Rows{{1, 0}}));
}

// MailCharSet=utf-8 with EncodeHeaders=1: every letter arrives, in the subject as RFC 2047
// encoded words, and the message is 7-bit and parses without a defect.
TEST(ProgramRun, Utf8WithEncodedHeadersArrivesLetterForLetter)
{
    testenv::DeployedProgram f(testenv::PostfixLogin(testenv::saslPassword(), testenv::smtpPortStartTls(),
                                                     testenv::caFile(), "MailCharSet=utf-8\nEncodeHeaders=1\n"));
    const std::string to = "op-" + testenv::uniqueToken("utf8") + "@example.test";
    const std::string text = "Riasztás: árvíztűrő tükörfúrógép";
    f.queue({"add", "--to", to, "--subject", text, "--body", text + "\r\nŐrült ütemű ŰR-mérés."});
    auto program = f.start();
    ASSERT_TRUE(program->waitForFinished(120000)) << f.logText();
    EXPECT_EQ(f.processed(), (Rows{{1, 1}})) << f.logText();

    const auto files = testenv::waitForDelivered(to);
    ASSERT_EQ(files.size(), 1u);
    const std::string raw = testenv::readFileBytes(files[0]);
    // Every byte below 0x80: the UTF-8 text has to travel encoded, in both headers and body.
    EXPECT_TRUE(std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        << "8-bit bytes on the wire";
    const auto m = testenv::mimeCheckFile(files[0]);
    ASSERT_TRUE(m.clean()) << m.diagnostics.toStdString();
    // The parser decodes the encoded words back into the original subject, letter for letter.
    EXPECT_EQ(m.header("Subject").value_or("").toStdString(), text);
    EXPECT_EQ(m.parts().at(0).toObject().value("charset").toString(), "utf-8");
    // The client's quoted-printable path sends the line breaks as encoded CR LF pairs.
    std::string body = m.parts().at(0).toObject().value("text").toString().toStdString();
    // Turns CR LF into LF and then strips trailing newlines, so "a\r\nb\n\n" becomes "a\nb" before
    // the comparison.
    body = std::regex_replace(body, std::regex("\r\n"), "\n");
    body.erase(body.find_last_not_of('\n') + 1);
    EXPECT_EQ(body, text + "\nŐrült ütemű ŰR-mérés.") << raw;
}

// An unknown MailCharSet is named in the log and the mail goes out in the default charset.
TEST(ProgramRun, UnknownMailCharSetIsLoggedAndTheDefaultUsed)
{
    testenv::DeployedProgram f(testenv::PostfixLogin(testenv::saslPassword(), testenv::smtpPortStartTls(),
                                                     testenv::caFile(), "MailCharSet=klingon-8\n"));
    const std::string to = "op-" + testenv::uniqueToken("cs") + "@example.test";
    f.queue({"add", "--to", to, "--subject", "Árvíz", "--body", "Árvíz"});
    auto program = f.start();
    ASSERT_TRUE(program->waitForFinished(120000)) << f.logText();
    EXPECT_NE(f.logText().find("MailCharSet=klingon-8 is not a charset this program knows"), std::string::npos)
        << f.logText();
    // The log names both the rejected value and the charset used in its place.
    EXPECT_NE(f.logText().find("iso-8859-1 is used"), std::string::npos);
    const auto files = testenv::waitForDelivered(to);
    ASSERT_EQ(files.size(), 1u);
    const auto m = testenv::mimeCheckFile(files[0]);
    ASSERT_TRUE(m.clean()) << m.diagnostics.toStdString();
    EXPECT_EQ(m.parts().at(0).toObject().value("charset").toString(), "iso-8859-1");
    // Only the start is compared, since the sent body may end with a line break.
    EXPECT_TRUE(m.parts().at(0).toObject().value("text").toString().startsWith(QString::fromUtf8("Árvíz")));
}

// Without the client key the TLS login cannot start: the banner and the log name the
// missing file and the command that makes a pair, and the row stays queued.
TEST(ProgramRun, MissingClientKeyIsNamedWithTheCommandThatMakesIt)
{
    testenv::DeployedProgram f(testenv::PostfixLogin(testenv::saslPassword()));
    // The client key is removed before the program starts, so the TLS login fails at the first
    // row.
    fs::remove(f.root / "PEM/01key.pem");
    f.queue({"add", "--to", "op-" + testenv::uniqueToken("pem") + "@example.test", "--subject", "x", "--body", "y"});
    auto program = f.start();
    // The message includes the folder's absolute path, which differs on every run.
    ASSERT_TRUE(f.waitForLog("Missing PEM/01key.pem in " + f.root.string(), 30000)) << f.logText();
    EXPECT_NE(f.logText().find("Make a pair there with: openssl req -x509 -newkey rsa:2048"), std::string::npos)
        << f.logText();
    // Checks that the key's pass phrase never shows up in the log text.
    EXPECT_EQ(f.logText().find("bluekite"), std::string::npos) << "the pass phrase is logged";
    program->kill();
    program->waitForFinished(5000);
    EXPECT_EQ(f.processed(), (Rows{{1, 0}}));
}
