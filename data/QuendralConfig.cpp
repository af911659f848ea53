// Reads and writes of Quendral.ini's section "Database", one function per start-up step,
// so the data module can interleave them with its own work.
#include "data/QuendralConfig.h"

#include "data/Provisioning.h"

#include "platform/os/SystemInfo.h"

#include <filesystem>
#include <memory>
#include <stdexcept>

namespace postrix {
namespace {

constexpr const char* kDb = QuendralConfig::kDatabaseSection;

// A function-local static holds the one shared configuration; CreateIniConfig replaces it and
// FreeIniConfig empties it, so any reference taken from an earlier call must not be used after
// either.
std::unique_ptr<QuendralConfig>& theConfig()
{
    static std::unique_ptr<QuendralConfig> config;
    return config;
}

// The host name followed by \SqlExpress, for example PLANT1\SqlExpress.
std::string defaultSqlInstance() { return GetLocalComputerName() + "\\SqlExpress"; }

} // namespace

// `executableFolder` must end with a separator, as the file name is appended directly; the
// fallback "../Quendral.ini" is relative to the working directory, not to the executable. Errors
// from exists() land in `ec` and count as not found.
std::optional<std::string> LocateQuendralIni(const std::string& executableFolder)
{
    std::error_code ec;
    std::string besideExecutable = executableFolder + "Quendral.ini";
    if (std::filesystem::exists(besideExecutable, ec))
        return besideExecutable;
    std::string inParent = "../Quendral.ini";
    if (std::filesystem::exists(inParent, ec))
        return inParent;
    return std::nullopt;
}

std::string WithoutExtension(const std::string& fileName)
{
    // Only a dot after the last '/' counts: "a/b.mdb" gives "a/b", while "dir.v2/data" comes back
    // unchanged.
    const auto slash = fileName.rfind('/');
    const auto dot = fileName.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return fileName;
    return fileName.substr(0, dot);
}

QuendralConfig::QuendralConfig(std::string iniFileName, std::string executableFolder)
    : ini_(std::move(iniFileName)), executableFolder_(std::move(executableFolder))
{
}

void QuendralConfig::ReadDataPath() { DataPath = ini_.readString(kDb, "Path", DefaultDataPath()); }

void QuendralConfig::ReadStorageChoice()
{
    // An empty or absent choice is written back as "0" and means file storage; only a present
    // value is read as a number.
    if (ini_.readString(kDb, "MsSql adat szerver", "").empty()) {
        ini_.writeString(kDb, "MsSql adat szerver", "0");
        MsSqlServer = false;
        return;
    }
    MsSqlServer = ini_.readInteger(kDb, "MsSql adat szerver", 0) != 0;
    // A ConnectionStr already set is kept; only a missing one gets the integrated-login default
    // naming the local instance.
    if (MsSqlServer && ini_.readString(kDb, "ConnectionStr", "").empty())
        ini_.writeString(kDb, "ConnectionStr",
                         "Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False;Data Source=" +
                             defaultSqlInstance());
}

void QuendralConfig::ReadDatabaseNames(const std::function<std::string(const std::string&)>& sqlSafeName)
{
    DataBaseName = ini_.readString(kDb, "Name", kDefaultDatabaseName);
    // For example, Name "Plant.mdb" gives DataMdbName "PlantData.mdb" and MsSqlDbName
    // "OrvScadaData_" followed by sqlSafeName("Plant").
    const std::string base = WithoutExtension(DataBaseName);
    DataMdbName = base + "Data.mdb";
    MsSqlDbName = "OrvScadaData_" + sqlSafeName(base);
}

bool QuendralConfig::deriveSqlServerLogin()
{
    SqlServerName = ini_.readString(kDb, "SqlServerName", "");
    SaPwd = ini_.readString(kDb, "SaPwd", "");
    // Returns true only when it filled in defaults; a named server keeps its SaPwd as read, even
    // when that is empty.
    if (!SqlServerName.empty())
        return false;
    SqlServerName = defaultSqlInstance();
    SaPwd = EmailSetting("SaDefaultPwd", "MirelTobanGo");
    return true;
}

bool QuendralConfig::ReadSqlServerLogin()
{
    // Writes happen only for server storage with derived defaults, so values already in the ini
    // are never rewritten.
    if (!MsSqlServer || !deriveSqlServerLogin())
        return false;
    ini_.writeString(kDb, "SqlServerName", SqlServerName);
    ini_.writeString(kDb, "SaPwd", SaPwd);
    return true;
}

void QuendralConfig::DeriveWithoutWriting(const std::function<std::string(const std::string&)>& sqlSafeName)
{
    ReadDataPath();
    // An empty or missing choice reads as file storage, as ReadStorageChoice decides it.
    MsSqlServer = ini_.readInteger(kDb, "MsSql adat szerver", 0) != 0;
    ReadDatabaseNames(sqlSafeName);
    // The login is derived even for file storage; nothing is written to the ini.
    deriveSqlServerLogin();
}

std::string QuendralConfig::EmailSetting(const std::string& key, const std::string& defaultValue) const
{
    return ini_.readString(kEmailSection, key, defaultValue);
}

std::string QuendralConfig::ConfigDbPassword() const
{
    return EmailSetting("ConfigDbPassword", kDefaultConfigDbPassword);
}

QuendralConfig& CreateIniConfig(std::string iniFileName, std::string executableFolder)
{
    theConfig() = std::make_unique<QuendralConfig>(std::move(iniFileName), std::move(executableFolder));
    return *theConfig();
}

QuendralConfig& IniConfig()
{
    // Calling it before CreateIniConfig or after FreeIniConfig raises logic_error.
    if (!theConfig())
        throw std::logic_error("The configuration file has not been opened");
    return *theConfig();
}

bool HasIniConfig() { return theConfig() != nullptr; }

void FreeIniConfig() { theConfig().reset(); }

} // namespace postrix
