// The private-profile behaviour Quendral.ini relies on: defaults, empty values, integer
// reading, in-place writes that keep everything else, and failed writes.
#include "platform/text/IniFile.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace postrix;

namespace {

// Each test gets its own temporary folder, which is removed afterwards, so files never carry over
// between tests.
class IniFileTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::string path() const { return dir.filePath("Quendral.ini").toStdString(); }
    // Binary mode writes the text byte for byte, keeping CRLF line ends exact for the comparisons.
    void put(const std::string& text) const { std::ofstream(path(), std::ios::binary) << text; }
    std::string contents() const
    {
        std::ifstream in(path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// The sample mixes CRLF lines, comments, a blank line, padded and quoted values, a non-ASCII
// value, a commented-out Path and a second Path in another section.
const char* const kSample = "; written by Quendral\r\n"
                            "[General]\r\n"
                            "Lang=hu\r\n"
                            "\r\n"
                            "[Database]\r\n"
                            "Path=/opt/quendral/ADAT/\r\n"
                            "Empty=\r\n"
                            "  Spaced Key  =   padded value  \r\n"
                            "Quoted=\"  kept inside  \"\r\n"
                            "NAME=Üzem 2.accdb\r\n"
                            "; Path=commented out\r\n"
                            "[Other]\r\n"
                            "Path=other section\r\n";

struct ReadCase {
    const char* section;
    const char* key;
    const char* expected;
};

// Section and key names ignore case, and blanks around keys and values are trimmed. Enclosing
// double quotes are removed while the spaces inside them stay. A present but empty value wins over
// the default.
TEST_F(IniFileTest, ReadsStringsAsPrivateProfileDoes)
{
    put(kSample);
    const IniFile ini(path());
    const ReadCase cases[] = {
        {"Database", "Path", "/opt/quendral/ADAT/"},
        {"database", "path", "/opt/quendral/ADAT/"}, // names ignore case
        {"Database", "Empty", ""},                   // present but empty: not the default
        {"Database", "Missing", "<default>"},
        {"Nowhere", "Path", "<default>"},
        {"Database", "Spaced Key", "padded value"},
        {"Database", "Quoted", "  kept inside  "},
        {"Database", "name", "Üzem 2.accdb"},
        {"Other", "Path", "other section"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ini.readString(c.section, c.key, "<default>"), c.expected) << c.section << "/" << c.key;
}

TEST_F(IniFileTest, MissingFileGivesDefaults)
{
    const IniFile ini(path());
    EXPECT_EQ(ini.readString("Database", "Name", "Quendral.accdb"), "Quendral.accdb");
    EXPECT_EQ(ini.readInteger("Database", "MsSql adat szerver", 7), 7);
}

// The limit counts UTF-16 units. 2100 two-byte "ő" characters come back as 2047 characters, which
// is 4094 bytes, and a value of exactly 2047 stays whole.
TEST_F(IniFileTest, ValuesAreCutAt2047Characters)
{
    const std::string longAscii(3000, 'a');
    std::string longWide;
    for (int i = 0; i < 2100; ++i)
        longWide += "ő"; // one UTF-16 unit, two UTF-8 bytes
    put("[S]\nA=" + longAscii + "\nW=" + longWide + "\nE=" + std::string(2047, 'e') + "\n");
    const IniFile ini(path());
    EXPECT_EQ(ini.readString("S", "A", ""), std::string(2047, 'a'));
    EXPECT_EQ(ini.readString("S", "W", "").size(), 2047u * 2);
    EXPECT_EQ(ini.readString("S", "E", ""), std::string(2047, 'e'));
}

// Decimal values may carry a sign, and hex values need a 0x or 0X prefix. 0xFFFFFFFF comes back as
// -1 in 32 bits. Trailing text, a bare prefix, an empty value, other prefixes or out-of-range
// numbers give the default.
TEST_F(IniFileTest, ReadsIntegersDecimalOrHex)
{
    const struct {
        const char* text;
        int expected;
    } cases[] = {
        {"0", 0},
        {"1", 1},
        {"-12", -12},
        {"+5", 5},
        {"0x1F", 31},
        {"0X10", 16},
        {"0xFFFFFFFF", -1},
        {"0x", -99},
        {"yes", -99},
        {"12abc", -99},
        {"1 2", -99},
        {"0x1G", -99},
        {"99999999999", -99},
        {"0x123456789", -99},
        {"", -99},
        {"$10", -99},
    };
    for (const auto& c : cases) {
        put(std::string("[Database]\nMsSql adat szerver=") + c.text + "\n");
        EXPECT_EQ(IniFile(path()).readInteger("Database", "MsSql adat szerver", -99), c.expected) << c.text;
    }
}

// Replacing keeps the file's own spelling of the section and key, and changes only the value. A
// new key goes after the section's last key line, ahead of the comment. A new section is appended
// after a blank line, and all of it uses the file's CRLF.
TEST_F(IniFileTest, WriteReplacesOnlyItsLineAndKeepsTheRest)
{
    put(kSample);
    IniFile ini(path());
    ini.writeString("database", "path", "/srv/data/");
    ini.writeString("Database", "MsSql adat szerver", "0");
    ini.writeString("Email", "SaDefaultPwd", "x");
    const std::string expected = "; written by Quendral\r\n"
                                 "[General]\r\n"
                                 "Lang=hu\r\n"
                                 "\r\n"
                                 "[Database]\r\n"
                                 "Path=/srv/data/\r\n"
                                 "Empty=\r\n"
                                 "  Spaced Key  =   padded value  \r\n"
                                 "Quoted=\"  kept inside  \"\r\n"
                                 "NAME=Üzem 2.accdb\r\n"
                                 "MsSql adat szerver=0\r\n"
                                 "; Path=commented out\r\n"
                                 "[Other]\r\n"
                                 "Path=other section\r\n"
                                 "\r\n"
                                 "[Email]\r\n"
                                 "SaDefaultPwd=x\r\n";
    EXPECT_EQ(contents(), expected);
    // Each write is in the file when the call returns: a second reader sees it.
    EXPECT_EQ(IniFile(path()).readString("Database", "Path", ""), "/srv/data/");
}

// A newly created file uses LF line ends. An empty value written reads back as empty, not as the
// default.
TEST_F(IniFileTest, WriteCreatesFileSectionAndKey)
{
    IniFile ini(path());
    ini.writeString("Database", "MsSql adat szerver", "0");
    ini.writeString("Database", "SaPwd", "");
    EXPECT_EQ(contents(), "[Database]\nMsSql adat szerver=0\nSaPwd=\n");
    EXPECT_EQ(ini.readString("Database", "SaPwd", "d"), "");
    ini.flush();
}

// The byte order mark is not taken as part of the first section name, and it is written back
// unchanged.
TEST_F(IniFileTest, ByteOrderMarkIsReadAndKept)
{
    put("\xEF\xBB\xBF[Database]\nName=a.accdb\n");
    IniFile ini(path());
    EXPECT_EQ(ini.readString("Database", "Name", ""), "a.accdb");
    ini.writeString("Database", "Name", "b.accdb");
    EXPECT_EQ(contents(), "\xEF\xBB\xBF[Database]\nName=b.accdb\n");
}

// Both a path under missing folders and a path that is a folder raise EIniFileException naming the
// path.
TEST_F(IniFileTest, FailedWriteRaisesUnableToWrite)
{
    const std::string inMissingFolder = dir.filePath("no/such/folder/Quendral.ini").toStdString();
    const std::string aFolder = dir.path().toStdString();
    for (const auto& name : {inMissingFolder, aFolder}) {
        IniFile ini(name);
        try {
            ini.writeString("Database", "MsSql adat szerver", "0");
            ADD_FAILURE() << "no error for " << name;
        } catch (const EIniFileException& e) {
            EXPECT_EQ(std::string(e.what()), "Unable to write to " + name);
        }
    }
}

TEST_F(IniFileTest, ReadOnlyFileRaisesAndStaysUnchanged)
{
    // The test is skipped for root, since root can write files marked read-only.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes read-only files";
    put("[Database]\nName=a\n");
    std::filesystem::permissions(path(), std::filesystem::perms::owner_read);
    IniFile ini(path());
    EXPECT_THROW(ini.writeString("Database", "Name", "b"), EIniFileException);
    // After the failed write the value still reads as "a".
    EXPECT_EQ(ini.readString("Database", "Name", ""), "a");
}

// A line break in a value, "]" in a section or "=" in a key throws invalid_argument before any
// file is created.
TEST_F(IniFileTest, TextThatWouldBreakTheLineIsRefused)
{
    IniFile ini(path());
    EXPECT_THROW(ini.writeString("Database", "Key", "two\nlines"), std::invalid_argument);
    EXPECT_THROW(ini.writeString("Data]base", "Key", "v"), std::invalid_argument);
    EXPECT_THROW(ini.writeString("Database", "K=ey", "v"), std::invalid_argument);
    EXPECT_FALSE(std::filesystem::exists(path()));
}

} // namespace
