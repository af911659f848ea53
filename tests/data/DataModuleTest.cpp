// Start-up of the data module on SQLite files: fresh folders, the two creation paths,
// Settings bound by name, damaged or foreign files, a locked file, a read-only folder,
// and the queue statements the dispatch relies on.
#include "support/DataTestSupport.h"

#include "data/DataModule.h"
#include "data/QuendralConfig.h"
#include "data/Schema.h"

#include <QProcess>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace postrix;
using namespace postrix::test;

namespace {

// Builds the [Database] section the module reads, with Path as the data folder and Name as the
// settings file. Path is joined as given, so callers pass it with its trailing slash. For example,
// dataIni("/t/d/") gives "[Database]\nPath=/t/d/\nName=Quendral.accdb\n", which names the same
// file that provision creates.
std::string dataIni(const std::string& dataPath, const std::string& name = "Quendral.accdb")
{
    return "[Database]\nPath=" + dataPath + "\nName=" + name + "\n";
}

// A Settings table with every declared column and one row, and a SentEmail table.
void provision(const std::string& folder, const std::string& settingsRow = "(SmtpServer) values ('smtp.example')")
{
    // One connection serves both files. Each round closes it and points it at the next file, so
    // each table lands in its own file.
    TDbConnection cn;
    // Each pair ties a file to its table and that table's declared field list: the saved-data file
    // gets SentEmail and the settings file gets Settings. Both tables therefore carry every column
    // the module binds.
    for (const auto& [file, table, defs] :
         {std::tuple{folder + "QuendralData.mdb", kSentEmailTable, &SentEmailFields()},
          std::tuple{folder + "Quendral.accdb", kSettingsTable, &SettingsFields()}}) {
        RunSqlite(file, {});
        cn.close();
        cn.setConnectionString(JetString(file));
        cn.open();
        TDbCommand cmd;
        cmd.setConnection(&cn);
        // The statement is built from the declared fields rather than written out, so the table
        // follows the same list the module binds by name.
        cmd.setCommandText(CreateTableStatement(cn, table, *defs));
        cmd.execute();
    }
    // The Settings row is inserted only after the loop has created the table. settingsRow is the
    // column list plus values clause, so each test picks which columns are set, empty or null. The
    // default sets only SmtpServer.
    RunSqlite(folder + "Quendral.accdb", {std::string("insert into Settings ") + settingsRow});
}

} // namespace

// The data folder is two levels deep and does not exist yet, and the name holds a space. The
// saved-data file takes "Data" before ".mdb" in place of the settings extension, so "Plant
// 2.accdb" gives "Plant 2Data.mdb".
TEST(DataModule, FreshFolderCreatesBothFilesAndLogsThatSettingsCannotOpen)
{
    ProgramFolder f;
    const std::string data = f.root + "data/deeper/";
    f.writeIni(dataIni(data, "Plant 2.accdb"));
    TDM dm(f.exe);

    EXPECT_TRUE(std::filesystem::is_directory(data));
    EXPECT_TRUE(std::filesystem::exists(data + "Plant 2Data.mdb"));
    ASSERT_EQ(f.reports.boxes.size(), 1u); // the .mdb is created without a word
    EXPECT_EQ(f.reports.boxes[0].text,
              "A quendral.ini fájlban megadott adatbázis nem létezik.\r" + data + "Plant 2.accdb\rLétrehozásra kerül.");
    // Both new files must carry owner-only read and write (0600), checked on the permission bits
    // masked with 0777.
    for (const char* name : {"Plant 2.accdb", "Plant 2Data.mdb"}) {
        struct stat st {};
        ASSERT_EQ(::stat((data + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }

    // Both connections open on the new empty files, but the Settings table stays closed. The
    // missing table is reported only in the log, with the SQLite error text after the module's own
    // message.
    EXPECT_TRUE(dm.ConnectData.connected());
    EXPECT_TRUE(dm.Connection.connected());
    EXPECT_FALSE(dm.SettingsT.active());
    EXPECT_TRUE(f.reports.banners.empty());
    ASSERT_EQ(f.reports.logs.size(), 1u);
    EXPECT_EQ(f.reports.logs[0], "A beállításokat tartalmazó táblát nem sikerült megnyitni. no such table: Settings");
    // The ini now holds the server switch set to 0, although dataIni never wrote that key.
    EXPECT_NE(f.iniText().find("MsSql adat szerver=0"), std::string::npos);

    // With no tables the first dispatch cannot read the queue.
    auto q = dm.NewPendingMailQuery();
    EXPECT_THROW(q->open(), DatabaseError);
}

// A regular file in the middle of the path makes creating the folder impossible, because no
// directory can be made below a file.
TEST(DataModule, DataPathThatCannotBeCreatedFallsBackToTheExecutableFolder)
{
    ProgramFolder f;
    WriteFile(f.root + "plainfile", "x");
    const std::string bad = f.root + "plainfile/sub/";
    f.writeIni(dataIni(bad));
    TDM dm(f.exe);
    // Two boxes are expected, and only the first is checked by text: it names the bad path and its
    // replacement, ADAT/ under the executable's folder.
    ASSERT_EQ(f.reports.boxes.size(), 2u);
    EXPECT_EQ(f.reports.boxes[0].text, "A quendral.ini fájlban megadott elérési utat nem lehet létrehozni.\r" + bad +
                                           "\rAz elérési út a következ?re lesz átírva.\r" + f.exe + "ADAT/");
    // The replacement lives only in the loaded config. IniConfig() returns the ADAT path while the
    // ini file keeps the bad one.
    EXPECT_EQ(IniConfig().DataPath, f.exe + "ADAT/");
    EXPECT_NE(f.iniText().find("Path=" + bad), std::string::npos); // the file keeps its value
    // The saved-data file is then created in the replacement folder under the default name.
    EXPECT_TRUE(std::filesystem::exists(f.exe + "ADAT/QuendralData.mdb"));
    EXPECT_TRUE(dm.ConnectData.connected());
}

// The row covers four cases: a value, a number given as text, an explicit null and an empty
// string. The reads show that null and empty stay distinct, and that fieldByName ignores case
// ("smtpserver").
TEST(DataModule, ProvisionedDatabasesOpenAndSettingsReadsNullApartFromEmpty)
{
    ProgramFolder f;
    const std::string data = f.root + "data/";
    std::filesystem::create_directories(data);
    provision(data, "(SmtpServer, SmtpPort, SmtpLocalPort, SmtpHdrFrom) values ('smtp.example', '587', null, '')");
    f.writeIni(dataIni(data));
    TDM dm(f.exe);
    EXPECT_TRUE(f.reports.boxes.empty());
    EXPECT_TRUE(f.reports.banners.empty());
    EXPECT_TRUE(f.reports.logs.empty());
    ASSERT_TRUE(dm.SettingsT.active());
    EXPECT_EQ(dm.SettingsT.fieldByName("smtpserver").asString(), "smtp.example");
    EXPECT_TRUE(dm.SettingsT.fieldByName("SmtpLocalPort").isNull());
    EXPECT_FALSE(dm.SettingsT.fieldByName("SmtpHdrFrom").isNull());
    EXPECT_EQ(dm.SettingsT.fieldByName("SmtpHdrFrom").asString(), "");
    // SmtpUser is absent from the insert, so it reads as null just like the explicit null.
    EXPECT_TRUE(dm.SettingsT.fieldByName("SmtpUser").isNull());

    // The first call fills the null SmtpLocalPort with 2001 and returns true. The second call
    // finds a value already there and returns false.
    EXPECT_TRUE(dm.ApplyLocalPortDefault());
    EXPECT_EQ(dm.SettingsT.fieldByName("SmtpLocalPort").asString(), "2001");
    EXPECT_FALSE(dm.ApplyLocalPortDefault());
    // A separate query on the settings connection reads the file itself. It shows the default was
    // written through, and that the empty SmtpHdrFrom survived the write as empty rather than
    // null.
    TDbQuery q;
    q.setConnection(&dm.Connection);
    q.setSql("select SmtpLocalPort, SmtpHdrFrom from Settings");
    q.open();
    EXPECT_EQ(q.fieldByName("SmtpLocalPort").asString(), "2001");
    EXPECT_FALSE(q.fieldByName("SmtpHdrFrom").isNull());
}

// This is the counterpart of the previous test: an empty SmtpLocalPort counts as set, so no
// default is applied, and a null SmtpHdrFrom stays null.
TEST(DataModule, EmptyLocalPortIsLeftAlone)
{
    ProgramFolder f;
    const std::string data = f.root + "data/";
    std::filesystem::create_directories(data);
    provision(data, "(SmtpLocalPort, SmtpHdrFrom) values ('', null)");
    f.writeIni(dataIni(data));
    TDM dm(f.exe);
    ASSERT_TRUE(dm.SettingsT.active());
    EXPECT_FALSE(dm.ApplyLocalPortDefault());
    EXPECT_EQ(dm.SettingsT.fieldByName("SmtpLocalPort").asString(), "");
    EXPECT_TRUE(dm.SettingsT.fieldByName("SmtpHdrFrom").isNull());
}

TEST(DataModule, QueueStatementsFindPendingRowsAndRecordCompletion)
{
    ProgramFolder f;
    const std::string data = f.root + "data/";
    std::filesystem::create_directories(data);
    provision(data);
    // The third row is already processed, so only the first two are pending. The first is earliest
    // by both ID and SendTime, so this data cannot tell which of the two orders the queue uses.
    RunSqlite(data + "QuendralData.mdb",
              {"insert into SentEmail (ToAddr, Subject, SendTime, Processed) values "
               "('a@x', 'első', '2026-12-01 10:00:00', 0), ('b@x', 'második', '2026-12-09 10:00:00', 0), "
               "('c@x', 'kész', '2026-12-10 10:00:00', 1)"});
    f.writeIni(dataIni(data));
    TDM dm(f.exe);

    auto q = dm.NewPendingMailQuery();
    q->open();
    ASSERT_EQ(q->recordCount(), 1u) << "only the first pending row is read";
    const std::int64_t id = q->fieldByName("ID").asInteger();
    EXPECT_EQ(q->fieldByName("Subject").asString(), "első");
    // PrepareCompletion returns the update text for that ID. The next line relies on it having
    // loaded dm.Command with that text, which then reports one changed row.
    EXPECT_EQ(dm.PrepareCompletion(id), "update SentEmail set processed=1 where id=" + std::to_string(id));
    EXPECT_EQ(dm.Command.execute(), 1);
    // A fresh query is taken after the update, and now the second pending row is the one it reads.
    auto again = dm.NewPendingMailQuery();
    again->open();
    ASSERT_EQ(again->recordCount(), 1u);
    EXPECT_EQ(again->fieldByName("toaddr").asString(), "b@x");

    using namespace std::chrono;
    // The list for 9 December holds two of the three rows. Its first row reads Processed as the
    // word "False", not as 0.
    dm.OpenSentEmailList(year{2026} / December / 9);
    EXPECT_EQ(dm.SentEmailQ.recordCount(), 2u);
    EXPECT_EQ(dm.SentEmailQ.fieldByName("Processed").asString(), "False");
}

// Files filled with a single repeated letter are not SQLite databases. Each file raises its own
// banner, and the settings table then fails because its connection is closed.
TEST(DataModule, DamagedOrForeignFilesAreReportedAndStartUpGoesOn)
{
    ProgramFolder f;
    const std::string data = f.root + "data/";
    std::filesystem::create_directories(data);
    WriteFile(data + "QuendralData.mdb", std::string(2048, 'M'));
    WriteFile(data + "Quendral.accdb", std::string(2048, 'A'));
    f.writeIni(dataIni(data));
    TDM dm(f.exe);
    // The saved-data banner comes first and also shows the Jet connection string with the file
    // path. The settings banner carries only the error text.
    ASSERT_EQ(f.reports.banners.size(), 2u);
    EXPECT_EQ(f.reports.banners[0],
              "A mentett adatokat tartalmazó adatbázis nem nyitható meg!\r\rfile is not a database\r\r"
              "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" +
                  data + "QuendralData.mdb");
    EXPECT_EQ(f.reports.banners[1], "Az adatbázis nem nyitható meg!\rfile is not a database");
    ASSERT_EQ(f.reports.logs.size(), 1u);
    EXPECT_EQ(f.reports.logs[0], "A beállításokat tartalmazó táblát nem sikerült megnyitni. "
                                 "Operation is not allowed when the object is closed.");
    // No message box appears, because both files exist and nothing is created. The byte checks
    // below show both files were left unwritten.
    EXPECT_TRUE(f.reports.boxes.empty());
    EXPECT_FALSE(dm.ConnectData.connected());
    EXPECT_EQ(ReadFile(data + "QuendralData.mdb"), std::string(2048, 'M')); // nothing written to them
    EXPECT_EQ(ReadFile(data + "Quendral.accdb"), std::string(2048, 'A'));
}

TEST(DataModule, BadSchemasFailTheirOpenWithTheFieldNamed)
{
    ProgramFolder f;
    const std::string data = f.root + "data/";
    std::filesystem::create_directories(data);
    // Each table lacks one declared column. Opening then fails with the dataset's name and the
    // missing field's name: Settings lacks SmtpPwd, and SentEmail lacks SentFiles.
    RunSqlite(data + "Quendral.accdb", {"create table Settings (ID integer primary key, SmtpServer varchar(50))"});
    RunSqlite(data + "QuendralData.mdb", {"create table SentEmail (ID integer primary key, ToAddr text, Uzenet text, "
                                          "Subject varchar(200), SendTime datetime, Processed boolean)"});
    f.writeIni(dataIni(data));
    TDM dm(f.exe);
    ASSERT_EQ(f.reports.logs.size(), 1u);
    EXPECT_EQ(f.reports.logs[0],
              "A beállításokat tartalmazó táblát nem sikerült megnyitni. SettingsT: Field 'SmtpPwd' not found");
    using namespace std::chrono;
    // The list raises DatabaseError to the caller instead of logging it. Reaching FAIL would mean
    // the list opened despite the missing column.
    try {
        dm.OpenSentEmailList(year{2026} / 1 / 1);
        FAIL() << "the list opened without SentFiles";
    } catch (const DatabaseError& e) {
        EXPECT_STREQ(e.what(), "SentEmailQ: Field 'SentFiles' not found");
    }
}

// The producer may hold its file locked while it writes. The open waits for the lock as
// long as a statement would (30 s), so a lock of 8 s (longer than two waits of the 3 s
// connection time-out) delays the start and nothing more.
TEST(DataModule, SavedDataLockedByAnotherProcessForSecondsOpensSilently)
{
    ProgramFolder f;
    const std::string data = f.root + "data/";
    std::filesystem::create_directories(data);
    provision(data);
    f.writeIni(dataIni(data));
    // The lock is taken before TDM is built, so the module's first open meets it. held() is
    // asserted so the test cannot pass without a lock ever being taken.
    const SqliteLockHolder holder(data + "QuendralData.mdb", 8);
    ASSERT_TRUE(holder.held());
    TDM dm(f.exe);
    // The connection opens with no banner, box or log line: waiting out the lock leaves no trace.
    EXPECT_TRUE(dm.ConnectData.connected());
    EXPECT_TRUE(f.reports.banners.empty());
    EXPECT_TRUE(f.reports.boxes.empty());
    EXPECT_TRUE(f.reports.logs.empty());
}

TEST(DataModule, ReadOnlyDataFolderShowsTheCreationErrorAndWritesNothing)
{
    ProgramFolder f;
    // As root permissions do not stop a write, so a folder of /proc stands in there.
    std::string data = f.root + "ro/";
    std::filesystem::create_directories(data);
    ::chmod(data.c_str(), 0555);
    if (::geteuid() == 0)
        data = "/proc/self/";
    f.writeIni(dataIni(data));
    TDM dm(f.exe);
    // Exactly one Error box is shown, carrying the creation error with the full file path. On
    // failure, the whole text is printed.
    ASSERT_EQ(f.reports.boxes.size(), 1u);
    EXPECT_EQ(f.reports.boxes[0].icon, MsgBoxIcon::Error);
    EXPECT_NE(f.reports.boxes[0].text.find("Could not create the database " + data + "QuendralData.mdb"),
              std::string::npos)
        << f.reports.boxes[0].text;
    // Unlike the damaged-file case, no banner appears: start-up stops at the failed creation.
    EXPECT_FALSE(dm.ConnectData.connected());
    EXPECT_FALSE(dm.Connection.connected());
    EXPECT_TRUE(dm.Connection.connectionString().empty()); // the rest of start-up was skipped
    EXPECT_TRUE(f.reports.banners.empty());
}

TEST(DataModule, UnconfiguredServerAsksAndEndsOnYes)
{
    // The ini turns the server switch on while no server is configured, and the preset answer is
    // Yes. The callback passed to TDM records the halt instead of ending the test process.
    ProgramFolder f("[Database]\nMsSql adat szerver=1\n[Email]\nSaDefaultPwd=FromTheIni\n");
    f.reports.answer = MsgBoxResult::Yes;
    bool halted = false;
    TDM dm(f.exe, [&] { halted = true; });
    EXPECT_TRUE(halted);
    ASSERT_EQ(f.reports.boxes.size(), 1u);
    // The question is a Yes/No box with Yes as its default.
    EXPECT_EQ(f.reports.boxes[0].text, "A mentett adatokat tartalmazó adatbázis nincs konfigurálva. Beállítja elõbb?");
    EXPECT_EQ(f.reports.boxes[0].buttons, MsgBoxButtons::YesNo);
    EXPECT_EQ(f.reports.boxes[0].defaultButton, MsgBoxResult::Yes);
    // After Yes no config is loaded, and the value given as SaDefaultPwd is written back into the
    // ini as SaPwd.
    EXPECT_FALSE(HasIniConfig());
    EXPECT_NE(f.iniText().find("SaPwd=FromTheIni"), std::string::npos);
    EXPECT_EQ(dm.ConnectData.connectionString(), "");
}
