// DataModuleCreate and the queue helpers of the data module. The order of the steps is
// the order in which the program has always brought its databases up; the reads and
// writes of Quendral.ini happen between them exactly where shown.
#include "data/DataModule.h"
#include "data/Provisioning.h"
#include "data/MailStatements.h"
#include "data/QuendralConfig.h"
#include "data/Schema.h"
#include "data/SqlSafeName.h"
#include "platform/MessageBox.h"
#include "platform/Reporting.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace postrix {
namespace {

namespace fs = std::filesystem;

// Both helpers pass an error_code, so a missing or unreadable path reads as false instead of
// throwing.
bool isFolder(const std::string& path)
{
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool fileExists(const std::string& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

} // namespace

TDM::HaltFunction TDM::defaultHalt()
{
    return [] { std::exit(0); };
}

TDM::TDM(std::string executableFolder, HaltFunction halt)
    : executableFolder_(std::move(executableFolder)), halt_(std::move(halt))
{
    ConnectData.setConnectionTimeout(3);
    // The Settings table and the sent-mail query are bound to their connections before
    // DataModuleCreate runs, so SettingsT.open at the end of start-up finds Connection already
    // set.
    SettingsT.setConnection(&Connection);
    SettingsT.setTableName(kSettingsTable);
    SettingsT.setFieldDefs(SettingsFields());
    SentEmailQ.setConnection(&ConnectData);
    SentEmailQ.setFieldDefs(SentEmailFields());
    // The catch only shows e.what(); nothing opened before the throw is closed or undone.
    try {
        DataModuleCreate();
    } catch (const std::exception& e) {
        ShowMessage(e.what(), MsgBoxIcon::Error);
    }
}

void TDM::DataModuleCreate()
{
    // The ini reads are interleaved with the work: the data path is read and made to exist before
    // the storage choice and the database names are read, and SqlSafeName is handed to the name
    // read.
    QuendralConfig& config = IniConfig();
    config.ReadDataPath();
    ensureDataFolder(config);
    config.ReadStorageChoice();
    config.ReadDatabaseNames(SqlSafeName);
    // openServerStorage returns false only after halt_ has run; the default halt calls
    // std::exit(0) and never returns, so this early return matters only when another halt is
    // passed in.
    if (config.MsSqlServer) {
        if (!openServerStorage(config))
            return;
    } else {
        openFileStorage(config);
    }
    openConfigurationDatabase(config);
}

void TDM::ensureDataFolder(QuendralConfig& config)
{
    // An empty path is refused before any folder work, so the fallback below is reached only for a
    // non-empty path that could not be made.
    if (config.DataPath.empty())
        throw std::runtime_error("Unable to create directory");
    std::error_code ec;
    if (!isFolder(config.DataPath))
        fs::create_directories(config.DataPath, ec);
    // Checked again rather than trusting create_directories, which returns false for a folder that
    // already exists and on failure only sets ec.
    if (isFolder(config.DataPath))
        return;
    const std::string fallback = config.DefaultDataPath();
    ShowMessage("A quendral.ini fájlban megadott elérési utat nem lehet létrehozni.\r" + config.DataPath + "\r" +
                "Az elérési út a következ?re lesz átírva.\r" + fallback);
    // The fallback replaces DataPath in the configuration object, so every later step, file
    // storage and the configuration database, uses it.
    config.DataPath = fallback;
    fs::create_directories(fallback, ec);
}

bool TDM::openServerStorage(QuendralConfig& config)
{
    // When ReadSqlServerLogin returns true the user is asked first; Yes writes the configuration,
    // frees it and halts, while No falls through and tries the server with what was read.
    if (config.ReadSqlServerLogin()) {
        const MsgBoxResult answer =
            ShowMessageBox({"A mentett adatokat tartalmazó adatbázis nincs konfigurálva. Beállítja elõbb?", "",
                            MsgBoxIcon::Warning, MsgBoxButtons::YesNo, MsgBoxResult::Yes});
        if (answer == MsgBoxResult::Yes) {
            config.Flush();
            FreeIniConfig();
            halt_();
            return false;
        }
    }
    ConnectData.close();
    Command.setConnection(&ConnectData);
    // The first connection string carries no database name (nullopt), so it can reach the server
    // while the database may not exist yet; after creation the string is rebuilt with MsSqlDbName.
    ConnectData.setConnectionString(ServerConnectionString(config.SaPwd, config.SqlServerName, std::nullopt));
    try {
        CreateServerDatabaseIfMissing(ConnectData, Command, config.MsSqlDbName);
        ConnectData.close();
        ConnectData.setConnectionString(ServerConnectionString(config.SaPwd, config.SqlServerName, config.MsSqlDbName));
    } catch (const std::exception& e) {
        WErrorInfo(std::string("Az adatbázis nem hozható létre.\r\r") + e.what() + "\r\r" +
                   ConnectData.maskedConnectionString());
    }
    try {
        // A failure here is reported and the method still returns true, so start-up goes on to the
        // configuration database.
        ConnectData.open();
    } catch (const std::exception& e) {
        WErrorInfo(std::string("A mentett adatokat tartalmazó adatbázis nem nyitható meg!\r\r") + e.what() + "\r\r" +
                   ConnectData.maskedConnectionString());
    }
    return true;
}

void TDM::openFileStorage(QuendralConfig& config)
{
    const std::string file = config.DataPath + config.DataMdbName;
    ConnectData.setConnectionString(SavedDataFileConnectionString(file));
    if (!fileExists(file))
        ADOCatalog.create(ConnectData.connectionString());
    try {
        ConnectData.open();
    } catch (const std::exception&) {
        try {
            ConnectData.open(); // a file another program holds for a moment opens the second time
        } catch (const std::exception& e) {
            WErrorInfo(std::string("A mentett adatokat tartalmazó adatbázis nem nyitható meg!\r\r") + e.what() +
                       "\r\r" + ConnectData.maskedConnectionString());
        }
    }
}

void TDM::openConfigurationDatabase(QuendralConfig& config)
{
    const std::string file = config.DataPath + config.DataBaseName;
    const std::string password = config.ConfigDbPassword();
    Connection.setConnectionString(ConfigurationConnectionString(file, password));
    if (!fileExists(file)) {
        ShowMessage("A quendral.ini fájlban megadott adatbázis nem létezik.\r" + file + "\rLétrehozásra kerül.");
        ADOCatalog.create(Connection.connectionString());
    }
    // A failed open is reported, and SettingsT.open is still tried; that failure goes to the mail
    // log instead of WErrorInfo.
    try {
        Connection.open();
    } catch (const std::exception& e) {
        WErrorInfo(std::string("Az adatbázis nem nyitható meg!\r") + e.what());
    }
    try {
        SettingsT.open();
    } catch (const std::exception& e) {
        WriteMailLog(std::string("A beállításokat tartalmazó táblát nem sikerült megnyitni. ") + e.what());
    }
}

std::unique_ptr<TDbQuery> TDM::NewPendingMailQuery(std::size_t maxRows)
{
    // Each call builds a new query object; the statement is picked by the storage kind IniConfig
    // reports at the moment of the call.
    auto q = std::make_unique<TDbQuery>("Q");
    q->setConnection(&ConnectData);
    q->setSql(PendingMailStatement(IniConfig().MsSqlServer));
    // Only the first pending rows the dispatch can use are read; a backlog of thousands
    // would otherwise be read whole for every mail.
    q->setMaxRecords(maxRows);
    return q;
}

std::string TDM::PrepareCompletion(std::int64_t id)
{
    // Command is pointed at ConnectData again on every call, so the returned text and a following
    // Command.execute() both concern the saved-data connection.
    Command.setConnection(&ConnectData);
    Command.setCommandText(CompletionStatement(id));
    return Command.commandText();
}

bool TDM::ApplyLocalPortDefault()
{
    // fieldByName raises on a closed SettingsT and edit raises on an empty one, so only an open
    // table with a current row reaches the write.
    if (!SettingsT.fieldByName("SmtpLocalPort").isNull())
        return false;
    SettingsT.edit();
    try {
        SettingsT.setFieldValue("SmtpLocalPort", std::string(kDefaultSmtpLocalPort));
        SettingsT.post();
    } catch (...) {
        SettingsT.cancel();
        throw;
    }
    return true;
}

void TDM::OpenSentEmailList(std::chrono::year_month_day from)
{
    // Closing first is needed: open returns at once on an active dataset, so the new statement
    // would otherwise never be read.
    SentEmailQ.close();
    SentEmailQ.setSql(SentEmailListStatement(from));
    SentEmailQ.open();
}

} // namespace postrix
