// The databases of Quendral.ini, found the way the program finds them (the same
// derivation, without its writes), and opening them.
#include "tools/postrix-queue/QueueTool.h"

#include "data/Catalog.h"
#include "data/DeliveryJournal.h"
#include "data/Provisioning.h"
#include "data/QuendralConfig.h"
#include "data/SqlSafeName.h"
#include "platform/os/SystemInfo.h"

#include <filesystem>

namespace postrix::queuetool {

// Builds the Targets from the ini file. QuendralConfig derives its values in memory without
// writing the ini back. The saved-data and configuration file paths are DataPath joined to the
// file names by plain string concatenation, with no separator inserted. The journal place is
// derived from the same configuration and the executable folder.
Targets readTargets(const std::string& iniFile)
{
    QuendralConfig cfg(iniFile, ExecutableFolder());
    cfg.DeriveWithoutWriting(SqlSafeName);
    Targets t;
    t.iniFile = iniFile;
    t.server = cfg.MsSqlServer;
    t.dataPath = cfg.DataPath;
    t.savedDataFile = cfg.DataPath + cfg.DataMdbName;
    t.configFile = cfg.DataPath + cfg.DataBaseName;
    t.configPassword = cfg.ConfigDbPassword();
    t.serverName = cfg.SqlServerName;
    t.saPwd = cfg.SaPwd;
    t.serverDatabase = cfg.MsSqlDbName;
    t.journal = DeliveryJournalPlace(cfg, ExecutableFolder());
    return t;
}

// Returns at once when the file exists, whatever its contents. Otherwise it creates every missing
// parent directory first, so that the catalog can create the database file there through the given
// connection string.
void ensureFile(const std::string& file, const std::string& connectionString)
{
    if (std::filesystem::exists(file))
        return;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    TDbCatalog().create(connectionString);
}

// Has two modes, chosen by t.server. File mode points the connection at the saved-data file and,
// when create is set, makes the file first. Server mode with create first connects to the server
// with no database (nullopt), creates the database if it is missing, and closes. Both server paths
// then reconnect naming the database, which must already exist by then. Without create, nothing
// missing is made, so open fails on an absent file or database.
void openSavedData(const Targets& t, TDbConnection& cn, bool create)
{
    if (!t.server) {
        cn.setConnectionString(SavedDataFileConnectionString(t.savedDataFile));
        if (create)
            ensureFile(t.savedDataFile, cn.connectionString());
    } else if (create) {
        cn.setConnectionString(ServerConnectionString(t.saPwd, t.serverName, std::nullopt));
        TDbCommand command;
        CreateServerDatabaseIfMissing(cn, command, t.serverDatabase);
        // The setup connection is closed before the connection string switches to the named
        // database and the connection is reopened.
        cn.close();
    }
    if (t.server)
        cn.setConnectionString(ServerConnectionString(t.saPwd, t.serverName, t.serverDatabase));
    cn.open();
}

} // namespace postrix::queuetool
