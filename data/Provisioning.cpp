// Connection strings with their values written so that none can add keywords, and the
// server database creation.
#include "data/Provisioning.h"
#include "data/ConnectionString.h"
#include "data/DataSet.h"

namespace postrix {

// Passing no catalog leaves out the Initial Catalog key altogether, so the backend that reads the
// string picks its own database; the PostgreSQL backend then connects to "postgres".
std::string ServerConnectionString(const std::string& saPwd, const std::string& serverName,
                                   const std::optional<std::string>& catalog)
{
    // Every value the caller supplies, password included, goes through ConnectionStringValue; only
    // the keys and the fixed values are written literally.
    std::string s = "Provider=SQLOLEDB.1;Password=" + ConnectionStringValue(saPwd) + ";" +
                    "Persist Security Info=True;" + "User ID=sa;";
    if (catalog)
        s += "Initial Catalog=" + ConnectionStringValue(*catalog) + ";";
    return s + "Data Source=" + ConnectionStringValue(serverName);
}

std::string SavedDataFileConnectionString(const std::string& file)
{
    return "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + ConnectionStringValue(file);
}

std::string ConfigurationConnectionString(const std::string& file, const std::string& password)
{
    return "Provider=Microsoft.ACE.OLEDB.12.0;Data Source=" + ConnectionStringValue(file) + ";Jet OLEDB:Engine Type=6" +
           ";Jet OLEDB:Database Password=" + ConnectionStringValue(password);
}

void CreateServerDatabaseIfMissing(TDbConnection& connection, TDbCommand& command, const std::string& name)
{
    connection.open();
    TDbQuery lookup("DatabaseLookup");
    lookup.setConnection(&connection);
    // The name travels as a bound value here, so quotes in it are only data to the lookup; the
    // create statement cannot bind a name, which is why it is quoted by hand below.
    lookup.setSql("select 1 from pg_database where datname = ?");
    lookup.setParameters({name});
    lookup.open();
    // Any returned row means the database exists, and nothing is created or changed.
    if (lookup.recordCount() > 0)
        return;
    // Database names are taken exactly as written (unlike table names), so no case folding.
    std::string quoted = "\"";
    // Doubling each '"' keeps the name one identifier: a"b becomes "a""b".
    for (char c : name)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    command.setConnection(&connection);
    // The opening quote is already in `quoted`; the closing one is added here.
    command.setCommandText("create database " + quoted + "\"");
    command.execute();
}

} // namespace postrix
