// The configuration shared with Quendral: where Quendral.ini is, the configuration
// object on it, and the values derived from its section "Database" once per run.
// Data-module start-up calls the read/write steps one by one, in this order, between its
// own work:
//   ReadDataPath()        -> DataPath         (then the data folder is made sure of)
//   ReadStorageChoice()   -> MsSqlServer      (may write "MsSql adat szerver" / "ConnectionStr")
//   ReadDatabaseNames(f)  -> DataBaseName, DataMdbName, MsSqlDbName (f is SqlSafeName)
//   ReadSqlServerLogin()  -> SqlServerName, SaPwd (server storage only; true = ask the
//                            "not configured" question; on Yes: Flush(), FreeIniConfig(), halt)
// Writes raise EIniFileException ("Unable to write to <file>") and are not caught here.
#pragma once

#include "platform/text/IniFile.h"

#include <functional>
#include <optional>
#include <string>

namespace postrix {

// Quendral.ini beside the executable (full path), else "../Quendral.ini" relative to the
// current directory (that text as it stands); nullopt when neither exists.
std::optional<std::string> LocateQuendralIni(const std::string& executableFolder);

class QuendralConfig {
public:
    static constexpr const char* kDatabaseSection = "Database";
    static constexpr const char* kEmailSection = "Email";

    // `executableFolder` ends with '/'; it gives the default data folder.
    QuendralConfig(std::string iniFileName, std::string executableFolder);

    IniFile& ini() { return ini_; }
    const std::string& fileName() const { return ini_.fileName(); }

    void ReadDataPath();
    void ReadStorageChoice();
    void ReadDatabaseNames(const std::function<std::string(const std::string&)>& sqlSafeName);
    // Server storage only (otherwise nothing happens and the result is false). Returns
    // true when "SqlServerName" was empty and the defaults have just been written: the
    // computer name + "\SqlExpress", and the password of the "Email" key "SaDefaultPwd"
    // (built-in default "MirelTobanGo").
    bool ReadSqlServerLogin();
    void Flush() const { ini_.flush(); }

    // Derives every value below the way the steps above do, without writing anything to
    // the file: the tools use it, so they reach the databases the program opens.
    void DeriveWithoutWriting(const std::function<std::string(const std::string&)>& sqlSafeName);

    // A value of the program's own section "Email" (missing key -> `defaultValue`).
    std::string EmailSetting(const std::string& key, const std::string& defaultValue) const;

    // The data folder when "Path" is missing, and the one used when "Path" cannot be created.
    std::string DefaultDataPath() const { return executableFolder_ + "ADAT/"; }
    // The configuration database's password ("Email" / "ConfigDbPassword", else the built-in one).
    std::string ConfigDbPassword() const;

    // "Name" when the file has none.
    static constexpr const char* kDefaultDatabaseName = "Quendral.accdb";

    // Values derived by the steps above; read by the data store and the dispatch.
    std::string DataPath;
    bool MsSqlServer = false;
    std::string DataBaseName;
    std::string DataMdbName;
    std::string MsSqlDbName;
    std::string SqlServerName;
    std::string SaPwd;

private:
    IniFile ini_;
    std::string executableFolder_;

    // SqlServerName and SaPwd from the file; true when the name was empty and the
    // defaults were taken instead.
    bool deriveSqlServerLogin();
};

// The file name without its extension (the last '.' of the last path component and
// what follows it); "Plant 2.accdb" -> "Plant 2".
std::string WithoutExtension(const std::string& fileName);

// The run's one configuration object: created by the main window's FormCreate, freed
// only on the halt path of ReadSqlServerLogin. IniConfig() throws std::logic_error when
// there is none.
QuendralConfig& CreateIniConfig(std::string iniFileName, std::string executableFolder);
QuendralConfig& IniConfig();
bool HasIniConfig();
void FreeIniConfig();

} // namespace postrix
