// The connection strings of the saved-data and configuration databases, and the
// creation of a missing server database: shared by the data module and the queue tool
// so that both reach the same databases the same way.
#pragma once

#include "data/Connection.h"

#include <optional>
#include <string>

namespace postrix {

// Built-in default of the configuration database's password; ini section "Email", key
// "ConfigDbPassword" overrides it. SQLite keeps no password: see the README.
inline constexpr const char* kDefaultConfigDbPassword = "Borsóvirágzat";

// "Provider=SQLOLEDB.1;Password=...;Persist Security Info=True;User ID=sa;"
// ["Initial Catalog=...;"] "Data Source=..."
std::string ServerConnectionString(const std::string& saPwd, const std::string& serverName,
                                   const std::optional<std::string>& catalog);
// "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + file
std::string SavedDataFileConnectionString(const std::string& file);
// "Provider=Microsoft.ACE.OLEDB.12.0;Data Source=" + file + ";Jet OLEDB:Engine Type=6"
// + ";Jet OLEDB:Database Password=" + password
std::string ConfigurationConnectionString(const std::string& file, const std::string& password);

// Asks the server's catalogue whether the database exists (the name as a bound value)
// and creates it when it does not (the name quoted). Opens `connection` when closed and
// leaves it open; the creation runs through `command` on that connection.
void CreateServerDatabaseIfMissing(TDbConnection& connection, TDbCommand& command, const std::string& name);

} // namespace postrix
