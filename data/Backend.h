// The interface a storage engine offers to a connection: statements with bound
// parameters ('?' placeholders), result sets read whole (or up to a row limit), and identifier rendering that
// cannot be broken out of.
#pragma once

#include "data/DbTypes.h"
#include "data/FieldDef.h"

#include <memory>
#include <string>

namespace postrix {

class ConnectionString;

class DbBackend {
public:
    virtual ~DbBackend() = default;
    // Runs one statement; returns the number of rows it changed.
    virtual std::int64_t execute(const std::string& sql, const DbParams& params) = 0;
    // Reads the rows of a query; with maxRows > 0 it stops after that many.
    virtual ResultSet query(const std::string& sql, const DbParams& params, std::size_t maxRows = 0) = 0;
    // The name as a quoted identifier that finds what the same name would find unquoted.
    virtual std::string identifier(const std::string& name) const = 0;
    // The column type to write in a create-table statement for a declared field.
    virtual std::string columnDeclaration(const FieldDef& field) const = 0;
};

struct BackendTimeouts {
    int connectSeconds;
    int commandSeconds;
};

// Opens the storage that the connection string's Provider names; raises DatabaseError.
std::unique_ptr<DbBackend> OpenBackend(const ConnectionString& cs, BackendTimeouts timeouts);

// The providers that store in a SQLite file at "Data Source".
bool IsFileProvider(const std::string& provider);

// Opens an existing SQLite file (it is never created here); raises DatabaseError.
std::unique_ptr<DbBackend> OpenSqliteBackend(const std::string& path, BackendTimeouts timeouts);

} // namespace postrix
