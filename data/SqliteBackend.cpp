// SQLite storage for the file providers: one database file at "Data Source", never
// created by opening it (creating is the catalogue's job), checked on open so that a
// file that is no database, or one that another process holds locked for longer than a
// statement would wait, fails the open.
#include "data/Backend.h"

#include <sqlite3.h>

#include <cctype>
#include <memory>

namespace postrix {
namespace {

// Finalizes a prepared statement when its Statement owner goes away, so every throw after prepare
// still releases it.
struct StatementDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Maps a declared column type to a kind by case-insensitive substring. Null or empty declarations,
// as SQLite reports for an expression such as count(*), give Unknown. Boolean and date/time names
// are checked first, so BOOLEAN and DATETIME get their own kinds instead of falling through to
// Numeric.
ColumnKind kindFromDeclaration(const char* declared)
{
    if (!declared || !*declared)
        return ColumnKind::Unknown;
    std::string t(declared);
    for (char& c : t)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto has = [&](const char* part) { return t.find(part) != std::string::npos; };
    if (has("BOOL") || has("BIT") || has("YESNO"))
        return ColumnKind::Boolean;
    if (has("DATE") || has("TIME"))
        return ColumnKind::DateTime;
    // The remaining rules are SQLite's own column affinity rules, in its order.
    if (has("INT"))
        return ColumnKind::Integer;
    if (has("CHAR") || has("CLOB") || has("TEXT"))
        return ColumnKind::Text;
    if (has("BLOB"))
        return ColumnKind::Blob;
    if (has("REAL") || has("FLOA") || has("DOUB"))
        return ColumnKind::Float;
    return ColumnKind::Numeric;
}

class SqliteBackend final : public DbBackend {
public:
    SqliteBackend(const std::string& path, BackendTimeouts timeouts)
    {
        sqlite3* handle = nullptr;
        // READWRITE without CREATE: a missing file fails here instead of becoming a new, empty
        // database.
        const int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
        // Owned before the error check, so a handle that SQLite returns even on failure is closed
        // when the exception leaves the constructor.
        db_.reset(handle);
        if (rc != SQLITE_OK)
            throw DatabaseError(std::string(handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc)) + ": " + path);
        sqlite3_extended_result_codes(handle, 0);
        // A file has no connection to time out. Its producer may hold the file locked while
        // it writes, and the open waits for that lock as long as any statement would: a
        // shorter wait would end a start-up over a lock a statement would have outlasted.
        sqlite3_busy_timeout(handle, timeouts.commandSeconds * 1000);
        // Opening alone does not read the file. This first read fails the open when the file is no
        // database, or when it stays locked past the busy timeout.
        query("select count(*) from sqlite_master", {}, 0);
    }

    // Steps to the end, discarding any rows. The result is SQLite's change count for the
    // connection's most recent completed insert, update or delete.
    std::int64_t execute(const std::string& sql, const DbParams& params) override
    {
        Statement st = prepare(sql, params);
        while (step(st.get()) == SQLITE_ROW) {
        }
        return sqlite3_changes64(db_.get());
    }

    ResultSet query(const std::string& sql, const DbParams& params, std::size_t maxRows) override
    {
        Statement st = prepare(sql, params);
        ResultSet rs;
        const int columns = sqlite3_column_count(st.get());
        for (int c = 0; c < columns; ++c) {
            rs.columnNames.emplace_back(sqlite3_column_name(st.get(), c));
            rs.columnKinds.push_back(kindFromDeclaration(sqlite3_column_decltype(st.get(), c)));
        }
        // The limit is checked before stepping: with maxRows 1 exactly one row is read, and 0
        // reads every row. The statement is finalized on return even when rows remain.
        while ((maxRows == 0 || rs.rows.size() < maxRows) && step(st.get()) == SQLITE_ROW) {
            auto& row = rs.rows.emplace_back();
            row.reserve(static_cast<std::size_t>(columns));
            for (int c = 0; c < columns; ++c)
                row.push_back(cell(st.get(), c));
        }
        return rs;
    }

    // Wraps the name in double quotes and doubles each embedded quote: a"b becomes "a""b".
    std::string identifier(const std::string& name) const override
    {
        std::string out = "\"";
        for (char c : name)
            out += c == '"' ? std::string("\"\"") : std::string(1, c);
        return out + "\"";
    }

    // Each declaration maps back through kindFromDeclaration to the matching kind: VARCHAR,
    // NVARCHAR and NTEXT to Text, DOUBLE to Float, INTEGER to Integer. SQLite does not enforce the
    // VARCHAR length.
    std::string columnDeclaration(const FieldDef& f) const override
    {
        switch (f.type) {
        case FieldType::AutoInc: return "INTEGER PRIMARY KEY AUTOINCREMENT";
        case FieldType::Boolean: return "BOOLEAN";
        case FieldType::Integer: return "INTEGER";
        case FieldType::Float: return "DOUBLE";
        case FieldType::String: return "VARCHAR(" + std::to_string(f.size) + ")";
        case FieldType::WideString: return "NVARCHAR(" + std::to_string(f.size) + ")";
        case FieldType::Memo: return "TEXT";
        case FieldType::WideMemo: return "NTEXT";
        case FieldType::DateTime: return "DATETIME";
        }
        return "TEXT";
    }

private:
    struct Closer {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };
    std::unique_ptr<sqlite3, Closer> db_;

    [[noreturn]] void fail() const { throw DatabaseError(sqlite3_errmsg(db_.get())); }

    Statement prepare(const std::string& sql, const DbParams& params)
    {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(db_.get(), sql.c_str(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK)
            fail();
        Statement st(raw);
        // A null statement after a successful prepare means the text held no statement, for
        // example only whitespace.
        if (!st)
            throw DatabaseError("Command text was not set for the command object.");
        // Only blanks and semicolons may follow the first statement: "select 1;" passes, while
        // "select 1; select 2" throws.
        for (; *tail; ++tail)
            if (!std::isspace(static_cast<unsigned char>(*tail)) && *tail != ';')
                throw DatabaseError("Only one statement can be run at a time.");
        // SQLite counts up to the highest parameter index, so "?1 ... ?3" needs three values.
        if (static_cast<std::size_t>(sqlite3_bind_parameter_count(raw)) != params.size())
            throw DatabaseError("Wrong number of parameters for the statement.");
        for (std::size_t i = 0; i < params.size(); ++i) {
            const int at = static_cast<int>(i) + 1;
            const DbValue& p = params[i];
            int rc = SQLITE_OK;
            if (isNull(p))
                rc = sqlite3_bind_null(raw, at);
            else if (auto* n = std::get_if<std::int64_t>(&p))
                rc = sqlite3_bind_int64(raw, at, *n);
            else if (auto* d = std::get_if<double>(&p))
                rc = sqlite3_bind_double(raw, at, *d);
            else {
                const auto& s = std::get<std::string>(p);
                // SQLITE_TRANSIENT makes SQLite copy the text, so the binding does not depend on
                // params outliving this call.
                rc = sqlite3_bind_text64(raw, at, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            }
            if (rc != SQLITE_OK)
                fail();
        }
        return st;
    }

    int step(sqlite3_stmt* st)
    {
        const int rc = sqlite3_step(st);
        // SQLITE_BUSY, returned once the busy timeout has passed, ends here as an error like any
        // other failure.
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            fail();
        return rc;
    }

    // The kind follows the value stored in the cell, not the declared type; text and blob cells
    // both become a byte string.
    static DbValue cell(sqlite3_stmt* st, int c)
    {
        switch (sqlite3_column_type(st, c)) {
        case SQLITE_NULL: return std::monostate{};
        case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(st, c));
        case SQLITE_FLOAT: return sqlite3_column_double(st, c);
        default: {
            // The length is taken after the blob pointer so that it counts the returned bytes. A
            // zero-length value may give a null pointer, hence the empty fallback.
            const auto* bytes = static_cast<const char*>(sqlite3_column_blob(st, c));
            return std::string(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
        }
        }
    }
};

} // namespace

std::unique_ptr<DbBackend> OpenSqliteBackend(const std::string& path, BackendTimeouts timeouts)
{
    // Open errors, including those of the first read, reach the caller as DatabaseError.
    return std::make_unique<SqliteBackend>(path, timeouts);
}

} // namespace postrix
