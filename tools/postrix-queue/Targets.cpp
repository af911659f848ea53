// The databases of Quendral.ini, found the way the program finds them, and opening them.
#include "tools/postrix-queue/QueueTool.h"

#include "data/Catalog.h"
#include "data/Provisioning.h"
#include "data/QuendralConfig.h"
#include "data/SqlSafeName.h"
#include "platform/os/SystemInfo.h"

#include <filesystem>

namespace postrix::queuetool {

Targets readTargets(const std::string& iniFile)
{
    QuendralConfig cfg(iniFile, ExecutableFolder());
    const IniFile& ini = cfg.ini();
    const char* db = QuendralConfig::kDatabaseSection;
    Targets t;
    t.iniFile = iniFile;
    t.dataPath = ini.readString(db, "Path", ExecutableFolder() + "ADAT/");
    t.server = ini.readInteger(db, "MsSql adat szerver", 0) != 0;
    const std::string name = ini.readString(db, "Name", "Quendral.accdb");
    const std::string base = WithoutExtension(name);
    t.savedDataFile = t.dataPath + base + "Data.mdb";
    t.configFile = t.dataPath + name;
    t.configPassword = cfg.EmailSetting("ConfigDbPassword", kDefaultConfigDbPassword);
    t.serverDatabase = "OrvScadaData_" + SqlSafeName(base);
    t.serverName = ini.readString(db, "SqlServerName", "");
    t.saPwd = ini.readString(db, "SaPwd", "");
    if (t.serverName.empty()) {
        t.serverName = GetLocalComputerName() + "\\SqlExpress";
        t.saPwd = cfg.EmailSetting("SaDefaultPwd", "MirelTobanGo");
    }
    return t;
}

void ensureFile(const std::string& file, const std::string& connectionString)
{
    if (std::filesystem::exists(file))
        return;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    TDbCatalog().create(connectionString);
}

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
        cn.close();
    }
    if (t.server)
        cn.setConnectionString(ServerConnectionString(t.saPwd, t.serverName, t.serverDatabase));
    cn.open();
}

} // namespace postrix::queuetool
