// Finding Quendral.ini and the start-up reads/writes of its section "Database".
#include "data/QuendralConfig.h"
#include "platform/os/SystemInfo.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace postrix;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the file's bytes exact for the whole-file comparisons.
std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the steps in the data module's order, as far as the storage needs them.
struct StartUp {
    bool askedQuestion = false;
    // Calls the four steps in the data module's order. The name wrapper marks which string
    // ReadDatabaseNames applied it to: "OrvScadaData_<Quendral>" shows that it received the base
    // name without its extension.
    explicit StartUp(QuendralConfig& c)
    {
        c.ReadDataPath();
        c.ReadStorageChoice();
        c.ReadDatabaseNames([](const std::string& s) { return "<" + s + ">"; });
        // Holds what ReadSqlServerLogin returned; the tests expect true only for server storage
        // started without a configured server name.
        askedQuestion = c.ReadSqlServerLogin();
    }
};

class QuendralConfigTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Ends with a slash; the default DataPath is this folder plus "ADAT/".
    std::string exeFolder() const { return dir.path().toStdString() + "/bin/"; }
    std::string ini() const { return exeFolder() + "Quendral.ini"; }
    void SetUp() override { fs::create_directories(exeFolder()); }
    // Writes in binary mode so the file's bytes are known exactly for later comparison with
    // readAll.
    void put(const std::string& text) const { std::ofstream(ini(), std::ios::binary) << text; }
};

// An empty file gains just the storage key set to 0, and every name and path falls back to its
// default.
TEST_F(QuendralConfigTest, FreshFileGainsOnlyTheStorageKey)
{
    put("");
    QuendralConfig c(ini(), exeFolder());
    const StartUp s(c);
    EXPECT_EQ(readAll(ini()), "[Database]\nMsSql adat szerver=0\n");
    EXPECT_EQ(c.DataPath, exeFolder() + "ADAT/");
    EXPECT_FALSE(c.MsSqlServer);
    EXPECT_EQ(c.DataBaseName, "Quendral.accdb");
    EXPECT_EQ(c.DataMdbName, "QuendralData.mdb");
    EXPECT_EQ(c.MsSqlDbName, "OrvScadaData_<Quendral>");
    EXPECT_FALSE(s.askedQuestion);
    EXPECT_EQ(c.SqlServerName, "");
}

TEST_F(QuendralConfigTest, StorageChoiceAndNames)
{
    const struct {
        const char* file;
        bool msSql;
        const char* dataPath;
        const char* mdb;
        const char* sqlDb;
    } cases[] = {
        // a word is no number: file storage, and the key is left as it is
        {"[Database]\nMsSql adat szerver=yes\n", false, "<exe>ADAT/", "QuendralData.mdb", "OrvScadaData_<Quendral>"},
        {"[Database]\nMsSql adat szerver=0x0\nName=Plant 2.accdb\n", false, "<exe>ADAT/", "Plant 2Data.mdb",
         "OrvScadaData_<Plant 2>"},
        {"[Database]\nMsSql adat szerver=0\nName=Plant\nPath=/srv/q\n", false, "/srv/q", "PlantData.mdb",
         "OrvScadaData_<Plant>"},
        {"[Database]\nMsSql adat szerver=0x10\nName=a.b.c\nSqlServerName=S\n", true, "<exe>ADAT/", "a.bData.mdb",
         "OrvScadaData_<a.b>"},
    };
    // Each case overwrites the file and builds a new config, so no case sees another's values.
    for (const auto& k : cases) {
        put(k.file);
        QuendralConfig c(ini(), exeFolder());
        const StartUp s(c);
        std::string dataPath = k.dataPath;
        // "<exe>" stands for the temporary executable folder, which is only known at run time.
        if (dataPath.starts_with("<exe>"))
            dataPath = exeFolder() + dataPath.substr(5);
        // From the cases: "yes" is no number, so file storage results; "0x0" counts as zero;
        // "0x10" counts as nonzero and selects server storage.
        EXPECT_EQ(c.MsSqlServer, k.msSql) << k.file;
        EXPECT_EQ(c.DataPath, dataPath) << k.file;
        // The data file name is the base name without its last extension plus "Data.mdb", so
        // "a.b.c" gives "a.bData.mdb".
        EXPECT_EQ(c.DataMdbName, k.mdb) << k.file;
        EXPECT_EQ(c.MsSqlDbName, k.sqlDb) << k.file;
        // Only file-storage cases check that the file is unchanged, because server storage may add
        // login keys.
        if (!k.msSql) {
            EXPECT_EQ(readAll(ini()), k.file) << "file storage with the key present writes nothing";
        }
    }
}

TEST_F(QuendralConfigTest, ServerStorageWithoutServerNameWritesDefaultsAndAsks)
{
    put("[Database]\nMsSql adat szerver=1\nSaPwd=old\n");
    QuendralConfig c(ini(), exeFolder());
    const StartUp s(c);
    // The expected instance is built from this machine's short name, so the check holds on any
    // host.
    const std::string instance = GetLocalComputerName() + "\\SqlExpress";
    EXPECT_TRUE(s.askedQuestion);
    EXPECT_EQ(c.SqlServerName, instance);
    EXPECT_EQ(c.SaPwd, "MirelTobanGo");
    // SaPwd is replaced where it stands, and ConnectionStr then SqlServerName are appended after
    // it, in that order.
    EXPECT_EQ(readAll(ini()), "[Database]\nMsSql adat szerver=1\nSaPwd=MirelTobanGo\n"
                              "ConnectionStr=Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False;"
                              "Data Source=" +
                                  instance + "\nSqlServerName=" + instance + "\n");
}

TEST_F(QuendralConfigTest, ServerStorageKeepsConfiguredLoginAndDefaultPasswordIsASetting)
{
    // With every login key present, nothing is asked and the file stays byte for byte as written.
    put("[Database]\nMsSql adat szerver=1\nConnectionStr=keep\nSqlServerName=db\\X\nSaPwd=pw\n");
    QuendralConfig configured(ini(), exeFolder());
    EXPECT_FALSE(StartUp(configured).askedQuestion);
    EXPECT_EQ(configured.SqlServerName, "db\\X");
    EXPECT_EQ(configured.SaPwd, "pw");
    EXPECT_EQ(readAll(ini()), "[Database]\nMsSql adat szerver=1\nConnectionStr=keep\nSqlServerName=db\\X\nSaPwd=pw\n");

    // With no SaPwd in [Database], the password is taken from SaDefaultPwd in the [Email] section.
    put("[Email]\nSaDefaultPwd=site secret\n[Database]\nMsSql adat szerver=1\n");
    QuendralConfig fresh(ini(), exeFolder());
    EXPECT_TRUE(StartUp(fresh).askedQuestion);
    EXPECT_EQ(fresh.SaPwd, "site secret");
    EXPECT_EQ(fresh.EmailSetting("SaDefaultPwd", ""), "site secret");
    // EmailSetting returns the given default when the key is missing.
    EXPECT_EQ(fresh.EmailSetting("Missing", "dflt"), "dflt");
}

TEST_F(QuendralConfigTest, UnwritableFileRaisesFromTheWritingStep)
{
    // The file's folder does not exist, so any step that writes must fail.
    const std::string nowhere = dir.path().toStdString() + "/missing/Quendral.ini";
    QuendralConfig c(nowhere, exeFolder());
    c.ReadDataPath(); // reads never fail
    // ReadStorageChoice writes the storage key when it is missing, and that write throws
    // EIniFileException.
    EXPECT_THROW(c.ReadStorageChoice(), EIniFileException);
}

TEST_F(QuendralConfigTest, LocatesBesideExecutableFirstThenParentOfCurrentDirectory)
{
    // The current directory is process-wide, so it is saved here and restored at the end.
    const fs::path saved = fs::current_path();
    const fs::path work = dir.path().toStdString() + "/run/cwd";
    fs::create_directories(work);
    fs::current_path(work);

    // When neither location has the file, no path is returned.
    EXPECT_EQ(LocateQuendralIni(exeFolder()), std::nullopt);
    std::ofstream(work.parent_path() / "Quendral.ini") << "";
    // The copy found in the parent of the current directory is returned as the relative
    // "../Quendral.ini".
    EXPECT_EQ(LocateQuendralIni(exeFolder()), std::optional<std::string>("../Quendral.ini"));
    put("");
    // The file beside the executable wins even though the parent's copy still exists.
    EXPECT_EQ(LocateQuendralIni(exeFolder()), std::optional<std::string>(ini()));

    fs::current_path(saved);
}

TEST(QuendralConfigModule, OneObjectPerRun)
{
    // Frees first so the result does not depend on earlier tests; IniConfig() throws
    // std::logic_error while no object exists.
    FreeIniConfig();
    EXPECT_FALSE(HasIniConfig());
    EXPECT_THROW(IniConfig(), std::logic_error);
    // Creating the object does not require the file to exist.
    CreateIniConfig("/nonexistent/Quendral.ini", "/opt/q/");
    EXPECT_EQ(IniConfig().fileName(), "/nonexistent/Quendral.ini");
    FreeIniConfig();
    EXPECT_FALSE(HasIniConfig());
}

TEST(WithoutExtension, CutsOnlyTheLastComponentsExtension)
{
    // Only a dot in the last path component starts an extension, and only the last dot counts.
    EXPECT_EQ(WithoutExtension("Quendral.accdb"), "Quendral");
    EXPECT_EQ(WithoutExtension("Plant"), "Plant");
    EXPECT_EQ(WithoutExtension("dir.d/Plant"), "dir.d/Plant");
    EXPECT_EQ(WithoutExtension("a.b.c"), "a.b");
}

} // namespace
