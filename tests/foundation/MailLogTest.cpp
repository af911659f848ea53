// The monthly log: exact line bytes, the month's file name, failures shown in boxes.
#include "dispatch/MailLog.h"
#include "platform/text/CodePage.h"
#include "platform/MessageBox.h"
#include "platform/Reporting.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <vector>

using namespace postrix;
namespace fs = std::filesystem;

namespace {

// Sets only the date and clock fields, which are the ones the log line and the monthly file name
// are expected to show. For example, at(2026, 12, 11, 14, 5, 9) gives the stamp "2026.12.11.
// 14:05:09" and the file LOGMAIL2612.TXT.
LocalTime at(int y, int mo, int d, int h, int mi, int s)
{
    LocalTime t;
    t.year = y;
    t.month = mo;
    t.day = d;
    t.hour = h;
    t.minute = mi;
    t.second = s;
    return t;
}

// Reads in binary mode so that every \r and \n byte the log wrote reaches the comparison
// unchanged.
std::string readAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test gets a fresh temporary folder as the log's base and a clock it moves by assigning
// `now`. It also gets recorders for the status pane and for every message box raised.
class MailLogTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // This is the default moment for every test, so writes land in the file for "2612" unless a
    // test moves the clock.
    LocalTime now = at(2026, 12, 11, 14, 5, 9);
    std::vector<std::string> pane;
    std::vector<std::string> boxes;
    MessageBoxFunction previousBox;
    // `log` is declared after `dir` and `now`, and members are initialised in declaration order,
    // so both already exist when base() and the clock lambda are set up. The lambda reads `now` at
    // each write, so later assignments take effect.
    MailLog log{base(), [this] { return now; }};

    // Ends with a slash because the log is given a folder prefix, and logFile appends "LOG/..."
    // directly to it.
    std::string base() const { return dir.path().toStdString() + "/"; }
    // `yymm` is the two-digit year followed by the month, e.g. "2612" for December 2026 and "2701"
    // for January 2027.
    std::string logFile(const char* yymm) const { return base() + "LOG/LOGMAIL" + yymm + ".TXT"; }
    void SetUp() override
    {
        log.setStatusPane([this](const std::string& t) { pane.push_back(t); });
        // The box function is process-wide, so the one it replaces is kept and restored in
        // TearDown. The recorder, which captures `this`, must not outlive the fixture. It answers
        // each box with the request's own default button.
        previousBox = setMessageBoxFunction([this](const MessageBoxRequest& r) {
            boxes.push_back(r.text);
            return r.defaultButton;
        });
    }
    void TearDown() override { setMessageBoxFunction(previousBox); }
};

// Each line is the computer name, a blank, the stamp, a blank and the text as given. A final \r\n
// is added even when the text is empty or already ends in a line break.
TEST_F(MailLogTest, LinesCarryNameAndTimeThenTheTextUnchanged)
{
    const std::string pc = GetLocalComputerName();
    log.write("Done!");
    now = at(2026, 12, 11, 9, 0, 0);
    log.write("first\r\nsecond\rthird\n");
    log.write("");
    log.write("Árvíztűrő");
    EXPECT_EQ(readAll(logFile("2612")), pc + " 2026.12.11. 14:05:09 Done!\r\n" + pc +
                                            " 2026.12.11. 09:00:00 first\r\nsecond\rthird\n\r\n" + pc +
                                            " 2026.12.11. 09:00:00 \r\n" + pc + " 2026.12.11. 09:00:00 Árvíztűrő\r\n");
    // The pane receives the bare text, with neither name nor stamp.
    EXPECT_EQ(pane, (std::vector<std::string>{"Done!", "first\r\nsecond\rthird\n", "", "Árvíztűrő"}));
    EXPECT_TRUE(boxes.empty());
}

// A mail body of megabytes goes into the log whole; the pane gets its first 2,000
// characters (whole UTF-8 sequences) and a mark that it was cut.
TEST_F(MailLogTest, PaneShowsAtMostTwoThousandCharactersTheFileEverything)
{
    std::string exact;
    for (int i = 0; i < 1000; ++i)
        exact += "ő\n"; // 2,000 characters, 3,000 bytes
    // "Message: " adds 9 characters in front of the exact 2,000, so this text passes the pane
    // limit by far.
    const std::string longer = "Message: " + exact + std::string(5'000'000, 'x');
    log.write(exact);
    log.write(longer);
    ASSERT_EQ(pane.size(), 2u);
    // A text of exactly 2,000 characters reaches the pane uncut and without the mark, so the limit
    // is inclusive.
    EXPECT_EQ(pane[0], exact);
    EXPECT_EQ(pane[1], longer.substr(0, 9 + 2'987) + " [...]") << "9 + 1,991 characters: 995 pairs and one ő";
    const std::string file = readAll(logFile("2612"));
    // The file holds all five million x's followed by the line end.
    EXPECT_NE(file.find(longer + "\r\n"), std::string::npos);
}

TEST_F(MailLogTest, FolderAndFileAreTheOwnersOnlyExistingOnesKeepTheirModes)
{
    // Clears the umask so the observed modes are the ones the log asks for, not ones narrowed by
    // the runner's mask; it is restored after the second write.
    const mode_t mask = ::umask(0);
    log.write("one");
    struct stat st {};
    ASSERT_EQ(::stat((base() + "LOG").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(logFile("2612").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An operator who opened them up to a group keeps that.
    fs::permissions(base() + "LOG", fs::perms(0750));
    fs::permissions(logFile("2612"), fs::perms(0640));
    // The second write finds the folder and file already there, and must leave their widened modes
    // as they are.
    log.write("two");
    ::umask(mask);
    ASSERT_EQ(::stat((base() + "LOG").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    ASSERT_EQ(::stat(logFile("2612").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(MailLogTest, LineIsWrittenInTheSystemCodePage)
{
    // Pins the code page used for the file's bytes; std::nullopt removes the pin again before the
    // checks.
    PinSystemCodePage(1250);
    log.write("Árvíztűrő");
    PinSystemCodePage(28591); // Latin-1 lacks ő and ű: they lose their accents
    log.write("ő ű");
    PinSystemCodePage(std::nullopt);
    const std::string pc = GetLocalComputerName();
    EXPECT_EQ(readAll(logFile("2612")),
              pc + " 2026.12.11. 14:05:09 \xC1rv\xEDzt\xFBr\xF5\r\n" + pc + " 2026.12.11. 14:05:09 o u\r\n");
    // Only the file is converted; the pane line is still the UTF-8 text given to write.
    EXPECT_EQ(pane.front(), "Árvíztűrő") << "the pane keeps the text itself";
}

// The file is chosen from the clock at each write, so 23:59:59 on 31 December goes to "2612" and
// midnight on 1 January goes to "2701".
TEST_F(MailLogTest, MonthRollsOverAtMidnight)
{
    now = at(2026, 12, 31, 23, 59, 59);
    log.write("last of December");
    now = at(2027, 1, 1, 0, 0, 0);
    log.write("first of January");
    EXPECT_NE(readAll(logFile("2612")).find("2026.12.31. 23:59:59 last of December\r\n"), std::string::npos);
    EXPECT_NE(readAll(logFile("2701")).find("2027.01.01. 00:00:00 first of January\r\n"), std::string::npos);
    EXPECT_EQ(readAll(logFile("2701")).find("December"), std::string::npos);
}

TEST_F(MailLogTest, FileThatCannotBeCreatedOrOpenedIsReportedInABoxEachTime)
{
    // LOG is a plain file: the folder cannot be made, so neither can the log file.
    std::ofstream(base() + "LOG") << "";
    log.write("one");
    log.write("two");
    // Two writes give two boxes: a failure is reported again on each attempt and is not
    // remembered.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_TRUE(boxes[0].starts_with("A log fájlt nem lehet létrehozni!\r\r")) << boxes[0];
    EXPECT_GT(boxes[0].size(), std::string("A log fájlt nem lehet létrehozni!\r\r").size())
        << "the system's reason follows";
    // The pane still gets each text, so the pane is fed even when the file cannot be written.
    EXPECT_EQ(pane, (std::vector<std::string>{"one", "two"}));

    // The month's file exists but cannot be opened for appending.
    fs::remove(base() + "LOG");
    // A directory at the log file's own path makes the file exist but fail to open for appending.
    fs::create_directories(logFile("2612"));
    boxes.clear();
    log.write("three");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].starts_with("A log fájlt nem lehet megnyitni!\r\r")) << boxes[0];
    EXPECT_EQ(pane.back(), "three");
}

TEST_F(MailLogTest, OverlongPathRaisesAfterThePaneLineWithoutABox)
{
    // 259 characters is still allowed, 260 is not.
    const std::string tail = "LOG/LOGMAIL2612.TXT";
    const auto logWithPathLength = [&](std::size_t length) {
        // Pads the folder with 'd's so the whole log path is `length` characters long. With a
        // 20-character base and the 19-character tail, length 259 gives 259 − 20 − 19 − 1 = 219
        // 'd's, and 20 + 219 + 1 + 19 = 259.
        const std::string folder = base() + std::string(length - base().size() - tail.size() - 1, 'd') + "/";
        return MailLog(folder, [this] { return now; });
    };
    auto fits = logWithPathLength(259);
    EXPECT_NO_THROW(fits.write("fits"));
    EXPECT_TRUE(boxes.empty());

    auto tooLong = logWithPathLength(260);
    // Only this log gets a pane recorder, so the check below shows the pane line came before the
    // throw.
    tooLong.setStatusPane([this](const std::string& t) { pane.push_back(t); });
    // An overlong path raises EInOutError to the caller instead of showing a box.
    EXPECT_THROW(tooLong.write("too long"), EInOutError);
    EXPECT_EQ(pane.back(), "too long");
    EXPECT_TRUE(boxes.empty());
}

TEST_F(MailLogTest, InstalledLogReceivesWriteMailLogAndPassesOnlyThePathError)
{
    {
        // While this object lives, WriteMailLog forwards its text to `log`.
        const MailLogInstallation installed(log);
        WriteMailLog("through the forwarder");
        EXPECT_EQ(pane.back(), "through the forwarder");

        // 300 'x's push the path past the 259-character limit, so a write through this log throws.
        MailLog deep(base() + std::string(300, 'x') + "/", [this] { return now; });
        const MailLogInstallation overlong(deep);
        // The nested installation routes WriteMailLog to `deep`, and its path error reaches
        // WriteMailLog's caller.
        EXPECT_THROW(WriteMailLog("x"), EInOutError);
    }
    // Removed again: the text no longer reaches this log.
    WriteMailLog("after");
    // After both installations are gone, "after" reaches neither the pane nor this log.
    EXPECT_EQ(pane.back(), "through the forwarder");
    EXPECT_NE(readAll(logFile("2612")).find("through the forwarder"), std::string::npos);
}

} // namespace
