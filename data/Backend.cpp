// Chooses the storage engine from the connection string's Provider keyword.
#include "data/Backend.h"
#include "data/ConnectionString.h"
#include "platform/text/AsciiText.h"

namespace postrix {

// Declared here and not in Backend.h, for OpenBackend below to call.
std::unique_ptr<DbBackend> OpenPostgresBackend(const ConnectionString& cs, BackendTimeouts timeouts);

bool IsFileProvider(const std::string& provider)
{
    // The names compare without regard to case. TDbCatalog::create uses the same test to decide
    // whether it can make a file.
    return SameTextNoCase(provider, "Microsoft.Jet.OLEDB.4.0") || SameTextNoCase(provider, "Microsoft.ACE.OLEDB.12.0");
}

std::unique_ptr<DbBackend> OpenBackend(const ConnectionString& cs, BackendTimeouts timeouts)
{
    // A missing Provider reads as empty. That matches neither branch and ends at the DatabaseError
    // below.
    const std::string provider = cs.valueOr("Provider", "");
    if (IsFileProvider(provider))
        return OpenSqliteBackend(cs.valueOr("Data Source", ""), timeouts);
    // Both the bare and the versioned SQLOLEDB name choose PostgreSQL, which gets the whole
    // connection string rather than one path.
    if (SameTextNoCase(provider, "SQLOLEDB.1") || SameTextNoCase(provider, "SQLOLEDB"))
        return OpenPostgresBackend(cs, timeouts);
    throw DatabaseError("Provider cannot be found. It may not be properly installed.");
}

} // namespace postrix
