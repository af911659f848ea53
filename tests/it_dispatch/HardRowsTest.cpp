// Rows that once stalled the queue or damaged their mail, run through the real program as
// a process against the real Postfix: bodies of 10 MB, attachment paths that are no
// regular files, a recipient list of 300 addresses, NUL bytes in the text, a producer
// that holds the queue locked at start; and the modes of the files the program creates.
#include "support/DeployedProgram.h"
#include "support/DataTestSupport.h"
#include "support/MimeCheck.h"
#include "support/ServerEnv.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using postrix::testenv::DeployedProgram;
namespace testenv = postrix::testenv;
namespace fs = std::filesystem;

namespace {

// About `bytes` bytes of ASCII words separated by single blanks; with `lineWords` > 0 a
// CR LF follows every that many words.
std::string wordsText(std::size_t bytes, int lineWords)
{
    static const char* const words[] = {"alpha", "beta", "gamma", "delta", "tartaly", "x", "nyomas"};
    std::string text;
    text.reserve(bytes + 16);
    for (std::size_t n = 0; text.size() < bytes; ++n) {
        if (n > 0)
            text += lineWords > 0 && n % static_cast<std::size_t>(lineWords) == 0 ? "\r\n" : " ";
        text += words[(n * 7 + n / 3) % 7];
    }
    return text;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

unsigned modeOf(const fs::path& p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
}

// Runs the program over the queue until it ends by itself.
void runToTheEnd(DeployedProgram& f, int ms)
{
    auto program = f.start();
    ASSERT_TRUE(program->waitForFinished(ms)) << f.logText().substr(0, 20000);
    EXPECT_EQ(program->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program->exitCode(), 0);
}

testenv::MimeReport delivered(const std::string& token, std::string* raw = nullptr)
{
    const auto files = testenv::waitForDelivered(token, 1, std::chrono::seconds(60));
    EXPECT_EQ(files.size(), 1u) << token;
    if (files.empty())
        return {};
    if (raw)
        *raw = testenv::readFileBytes(files[0]);
    return testenv::mimeCheckFile(files[0]);
}

} // namespace

// Sized in well under a second each and sent whole: a body of 10 MB in lines, and one
// line of 10 MB, which goes out cut at blanks into lines of at most 1,022 bytes. The log
// keeps the whole text of both.
TEST(ProgramHardRows, TenMegabyteBodiesInLinesAndAsOneLineAreDelivered)
{
    DeployedProgram f(testenv::PostfixLogin(testenv::saslPassword()));
    const std::string token = testenv::uniqueToken("big");
    const std::string lines = wordsText(10'000'000, 12);
    const std::string oneLine = wordsText(10'000'000, 0);
    testenv::WriteBytes(f.root / "lines.txt", lines);
    testenv::WriteBytes(f.root / "one.txt", oneLine);
    const auto to = [&](int n) { return "big" + std::to_string(n) + "-" + token + "@example.test"; };
    f.queue({"add", "--to", to(1), "--subject", "lines", "--body-file", "lines.txt"});
    f.queue({"add", "--to", to(2), "--subject", "one line", "--body-file", "one.txt"});
    f.queue({"add", "--to", to(3), "--subject", "after them", "--body", "small"});

    runToTheEnd(f, 240000);
    EXPECT_EQ(f.processed(), (std::map<std::int64_t, int>{{1, 1}, {2, 1}, {3, 1}})) << f.logText().substr(0, 20000);

    std::string raw;
    const auto m1 = delivered(to(1), &raw);
    ASSERT_TRUE(m1.clean()) << m1.diagnostics.toStdString();
    EXPECT_EQ(m1.parts().at(0).toObject().value("text").toString().toStdString(),
              replaceAll(lines, "\r\n", "\n") + "\n");

    const auto m2 = delivered(to(2), &raw);
    ASSERT_TRUE(m2.clean()) << m2.diagnostics.toStdString();
    const std::string text2 = m2.parts().at(0).toObject().value("text").toString().toStdString();
    EXPECT_GT(std::count(text2.begin(), text2.end(), '\n'), 9000);
    EXPECT_EQ(replaceAll(text2, "\n", " "), oneLine + " ") << "cut only at blanks, each taken by its cut";
    std::size_t longest = 0;
    for (std::size_t start = 0, end; (end = raw.find('\n', start)) != std::string::npos; start = end + 1)
        longest = std::max(longest, end - start);
    EXPECT_LE(longest, 1022u);

    EXPECT_EQ(delivered(to(3)).parts().at(0).toObject().value("text").toString(), "small\n");
    const std::string log = f.logText();
    EXPECT_NE(log.find("Message: " + oneLine + "\r\n\r\n"), std::string::npos) << "the log keeps the body whole";
    // Sizing 10 MB took longer than the 10 s watchdog once; now it takes a fraction of
    // a second, so the watchdog never fires.
    EXPECT_EQ(log.find("TimeOut "), std::string::npos);
}

// A FIFO would block the program in open(), /dev/zero would never end: both are missing
// files, with the note in the body; the regular file beside them goes, and so does the
// row behind.
TEST(ProgramHardRows, FifoAndDeviceAttachmentsAreMissingFilesAndTheQueueGoesOn)
{
    DeployedProgram f(testenv::PostfixLogin(testenv::saslPassword()));
    const std::string token = testenv::uniqueToken("odd");
    fs::create_directories(f.root / "files");
    ASSERT_EQ(::mkfifo((f.root / "files/pipe").c_str(), 0600), 0);
    testenv::WriteBytes(f.root / "files/real.txt", "real attachment");
    const auto to = [&](int n) { return "odd" + std::to_string(n) + "-" + token + "@example.test"; };
    f.queue({"add", "--to", to(1), "--subject", "odd files", "--body", "Csatolva.", "--attach", "files/pipe",
             "--attach", "/dev/zero", "--attach", "files/real.txt", "--attach", "files"});
    f.queue({"add", "--to", to(2), "--subject", "next", "--body", "next row"});

    runToTheEnd(f, 60000);
    EXPECT_EQ(f.processed(), (std::map<std::int64_t, int>{{1, 1}, {2, 1}}));
    const auto m1 = delivered(to(1));
    ASSERT_TRUE(m1.clean()) << m1.diagnostics.toStdString();
    ASSERT_EQ(m1.attachments().size(), 1u);
    EXPECT_EQ(m1.attachments()[0].value("sha256").toString().toStdString(), testenv::sha256Hex("real attachment"));
    EXPECT_EQ(m1.parts().at(0).toObject().value("text").toString().toStdString(),
              "Csatolva.\n\n\nA küldésre váró fájl, files/pipe, nem talélható.\n\n\n"
              "A küldésre váró fájl, /dev/zero, nem talélható.\n\n\n"
              "A küldésre váró fájl, files, nem talélható.\n");
    EXPECT_TRUE(delivered(to(2)).clean());
}

// 300 recipients: every copy arrives, and the stored To: header, folded after its
// commas, holds every address when an independent parser reads it.
TEST(ProgramHardRows, ThreeHundredRecipientsAreAllInTheStoredToHeader)
{
    DeployedProgram f(testenv::PostfixLogin(testenv::saslPassword()));
    const std::string token = testenv::uniqueToken("many");
    std::string toAddr;
    std::set<std::string> expected;
    for (int i = 0; i < 300; ++i) {
        const std::string a = "r" + std::to_string(i) + "-" + token + "@example.test";
        toAddr += (i ? "; " : "") + a;
        expected.insert(a);
    }
    f.queue({"add", "--to", toAddr, "--subject", "sok cimzett", "--body", "Mindenkinek."});
    runToTheEnd(f, 120000);
    EXPECT_EQ(f.processed(), (std::map<std::int64_t, int>{{1, 1}}));

    const auto copies = testenv::waitForDelivered(token, 300, std::chrono::seconds(120));
    ASSERT_EQ(copies.size(), 300u);
    const std::string raw = testenv::readFileBytes(copies.front());
    for (std::size_t start = 0, end; (end = raw.find('\n', start)) != std::string::npos; start = end + 1)
        ASSERT_LE(end - start, 998u) << raw.substr(start, 200);
    const auto report = testenv::mimeCheckFile(copies.front());
    ASSERT_TRUE(report.clean()) << report.diagnostics.toStdString();
    std::set<std::string> found;
    for (const QString& item : report.header("To").value_or("").split(',', Qt::SkipEmptyParts))
        found.insert(item.trimmed().toStdString());
    EXPECT_EQ(found, expected);
}

// A NUL in the subject or the body is a blank; nothing after it is lost.
TEST(ProgramHardRows, NulInSubjectAndBodyBecomesABlank)
{
    DeployedProgram f(testenv::PostfixLogin(testenv::saslPassword()));
    const std::string token = testenv::uniqueToken("nul");
    f.queue({"add", "--to", "nul-" + token + "@example.test", "--subject", "x", "--body", "x"});
    postrix::test::RunSqlite(f.savedData().string(),
                             {"update SentEmail set Subject='before'||char(0)||'after " + token +
                              "', Uzenet='line one'||char(0)||'rest'||char(13,10)||'line two'"});

    runToTheEnd(f, 60000);
    EXPECT_EQ(f.processed(), (std::map<std::int64_t, int>{{1, 1}}));
    const auto m = delivered(token);
    ASSERT_TRUE(m.clean()) << m.diagnostics.toStdString();
    EXPECT_EQ(m.header("Subject").value_or("").toStdString(), "before after " + token);
    EXPECT_EQ(m.parts().at(0).toObject().value("text").toString().toStdString(), "line one rest\nline two\n");
}

// The producer holds the queue locked for 8 s as the program starts (longer than the
// two waits of 3 s that used to end the start-up): the program waits and sends.
TEST(ProgramHardRows, ProducerLockAtStartDelaysTheMailAndNothingMore)
{
    DeployedProgram f(testenv::PostfixLogin(testenv::saslPassword()));
    const std::string token = testenv::uniqueToken("lock");
    f.queue({"add", "--to", "lock-" + token + "@example.test", "--subject", "zarolva", "--body", "x"});
    const postrix::test::SqliteLockHolder holder(f.savedData().string(), 8);
    ASSERT_TRUE(holder.held());
    runToTheEnd(f, 90000);
    EXPECT_EQ(f.processed(), (std::map<std::int64_t, int>{{1, 1}})) << f.logText();
    EXPECT_EQ(f.logText().find("nem nyitható meg"), std::string::npos) << f.logText();
    EXPECT_TRUE(delivered(token).clean());
}

// The databases, LOG/ and the log file hold mail: whatever the umask, the files that the
// tools and the program create are their owner's only.
TEST(ProgramHardRows, CreatedDataAndLogFilesAreTheOwnersOnly)
{
    const mode_t mask = ::umask(0);
    struct RestoreMask {
        mode_t mask;
        ~RestoreMask() { ::umask(mask); }
    } restore{mask};
    DeployedProgram f(testenv::PostfixLogin(testenv::saslPassword()));
    const std::string token = testenv::uniqueToken("modes");
    f.queue({"add", "--to", "modes-" + token + "@example.test", "--subject", "modes", "--body", "x"});
    runToTheEnd(f, 60000);
    EXPECT_EQ(modeOf(f.root / "LOG"), 0700u);
    ASSERT_FALSE(fs::is_empty(f.root / "LOG"));
    for (const auto& e : fs::directory_iterator(f.root / "LOG"))
        EXPECT_EQ(modeOf(e.path()), 0600u) << e.path();
    for (const auto& e : fs::directory_iterator(f.root / "ADAT"))
        EXPECT_EQ(modeOf(e.path()), 0600u) << e.path();
    EXPECT_TRUE(delivered(token).clean());
}
