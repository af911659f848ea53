// Chooses the storage engine from the connection string's Provider keyword.
#include "data/Backend.h"
#include "data/ConnectionString.h"

#include <algorithm>
#include <cctype>

namespace postrix {

std::unique_ptr<DbBackend> OpenPostgresBackend(const ConnectionString& cs, BackendTimeouts timeouts);

namespace {
bool sameProvider(const std::string& a, const char* b)
{
    const std::string_view bv(b);
    return a.size() == bv.size() && std::equal(a.begin(), a.end(), bv.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}
} // namespace

bool IsFileProvider(const std::string& provider)
{
    return sameProvider(provider, "Microsoft.Jet.OLEDB.4.0") || sameProvider(provider, "Microsoft.ACE.OLEDB.12.0");
}

std::unique_ptr<DbBackend> OpenBackend(const ConnectionString& cs, BackendTimeouts timeouts)
{
    const std::string provider = cs.valueOr("Provider", "");
    if (IsFileProvider(provider))
        return OpenSqliteBackend(cs.valueOr("Data Source", ""), timeouts);
    if (sameProvider(provider, "SQLOLEDB.1") || sameProvider(provider, "SQLOLEDB"))
        return OpenPostgresBackend(cs, timeouts);
    throw DatabaseError("Provider cannot be found. It may not be properly installed.");
}

} // namespace postrix
