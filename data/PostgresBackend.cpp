// PostgreSQL storage for the server provider, through libpq. "Data Source" names the
// host ("host\instance" keeps the host, "host,port" gives the port), "User ID" and
// "Password" the login, "Initial Catalog" the database; without one the connection
// goes to the maintenance database "postgres", where the server's catalogue lives.
#include "data/Backend.h"
#include "data/ConnectionString.h"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <memory>
#include <vector>

namespace postrix {
namespace {

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

std::string trimmedMessage(const char* text)
{
    std::string s = text ? text : "";
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    return s;
}

// Type OIDs of the built-in types, from the server's pg_type catalogue (stable).
ColumnKind kindFromOid(Oid oid)
{
    switch (oid) {
    case 16: return ColumnKind::Boolean;
    case 20:
    case 21:
    case 23:
    case 26: return ColumnKind::Integer;
    case 700:
    case 701: return ColumnKind::Float;
    case 1700: return ColumnKind::Numeric;
    case 18:
    case 19:
    case 25:
    case 1042:
    case 1043: return ColumnKind::Text;
    case 1082:
    case 1083:
    case 1114:
    case 1184: return ColumnKind::DateTime;
    case 17: return ColumnKind::Blob;
    default: return ColumnKind::Unknown;
    }
}

DbValue cellValue(const PGresult* r, int row, int col, ColumnKind kind)
{
    if (PQgetisnull(r, row, col))
        return std::monostate{};
    std::string text(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col)));
    try {
        switch (kind) {
        case ColumnKind::Boolean: return std::int64_t{text == "t" ? 1 : 0};
        case ColumnKind::Integer: return static_cast<std::int64_t>(std::stoll(text));
        case ColumnKind::Float:
        case ColumnKind::Numeric: return std::stod(text);
        default: return text;
        }
    } catch (const std::exception&) {
        return text; // "NaN", "Infinity" and out-of-range numbers stay readable as text
    }
}

// Turns the '?' placeholders outside quoted literals and identifiers into $1, $2 ...
std::string numberPlaceholders(const std::string& sql)
{
    std::string out;
    char quote = 0;
    int n = 0;
    for (char c : sql) {
        if (quote) {
            if (c == quote)
                quote = 0;
            out += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            out += c;
        } else if (c == '?') {
            out += '$' + std::to_string(++n);
        } else {
            out += c;
        }
    }
    return out;
}

struct ServerAddress {
    std::string host;
    std::string port;
};

ServerAddress parseDataSource(std::string source)
{
    ServerAddress a;
    if (const auto comma = source.find(','); comma != std::string::npos) {
        a.port = source.substr(comma + 1);
        source.resize(comma);
    }
    if (const auto slash = source.find('\\'); slash != std::string::npos)
        source.resize(slash);
    a.host = source;
    return a;
}

// The parameters as libpq takes them: text, or a null pointer for NULL.
class BoundParams {
public:
    explicit BoundParams(const DbParams& params) : texts_(params.size()), values_(params.size(), nullptr)
    {
        for (std::size_t i = 0; i < params.size(); ++i) {
            const DbValue& p = params[i];
            if (isNull(p))
                continue;
            if (auto* n = std::get_if<std::int64_t>(&p))
                texts_[i] = std::to_string(*n);
            else if (auto* d = std::get_if<double>(&p)) {
                char buf[32];
                std::snprintf(buf, sizeof buf, "%.17g", *d);
                texts_[i] = buf;
            } else
                texts_[i] = std::get<std::string>(p);
            values_[i] = texts_[i].c_str();
        }
    }
    BoundParams(const BoundParams&) = delete; // values_ points into texts_
    BoundParams& operator=(const BoundParams&) = delete;
    int count() const { return static_cast<int>(values_.size()); }
    const char* const* values() const { return values_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<const char*> values_;
};

class PostgresBackend final : public DbBackend {
public:
    PostgresBackend(const ConnectionString& cs, BackendTimeouts timeouts)
    {
        const ServerAddress address = parseDataSource(cs.valueOr("Data Source", ""));
        const std::string user = cs.valueOr("User ID", "");
        const std::string password = cs.valueOr("Password", "");
        const std::string database = cs.valueOr("Initial Catalog", "postgres");
        const std::string timeout = std::to_string(timeouts.connectSeconds);
        const std::string options = "-c statement_timeout=" + std::to_string(timeouts.commandSeconds * 1000);
        std::array<const char*, 10> keys{"host",
                                         "port",
                                         "user",
                                         "password",
                                         "dbname",
                                         "connect_timeout",
                                         "client_encoding",
                                         "options",
                                         "application_name",
                                         nullptr};
        std::array<const char*, 10> values{address.host.c_str(),
                                           address.port.empty() ? nullptr : address.port.c_str(),
                                           user.c_str(),
                                           password.c_str(),
                                           database.c_str(),
                                           timeout.c_str(),
                                           "UTF8",
                                           options.c_str(),
                                           "postrix",
                                           nullptr};
        conn_.reset(PQconnectdbParams(keys.data(), values.data(), 0));
        if (!conn_)
            throw DatabaseError("out of memory");
        if (PQstatus(conn_.get()) != CONNECTION_OK)
            throw DatabaseError(trimmedMessage(PQerrorMessage(conn_.get())));
        // Notices ("already exists, skipping") are no failures and have no reader here.
        PQsetNoticeProcessor(
            conn_.get(), [](void*, const char*) {}, nullptr);
    }

    std::int64_t execute(const std::string& sql, const DbParams& params) override
    {
        Result r = run(sql, params);
        const char* count = PQcmdTuples(r.get());
        return count && *count ? std::stoll(count) : 0;
    }

    // With a row limit the rows come one at a time and the statement is cancelled once the
    // limit is reached: a backlog of large rows is neither sent nor held whole for the few
    // rows the caller reads.
    ResultSet query(const std::string& sql, const DbParams& params, std::size_t maxRows) override
    {
        if (maxRows == 0)
            return allRows(run(sql, params));
        const BoundParams bound(params);
        if (!PQsendQueryParams(conn_.get(), numberPlaceholders(sql).c_str(), bound.count(), nullptr, bound.values(),
                               nullptr, nullptr, 0) ||
            !PQsetSingleRowMode(conn_.get())) {
            const std::string error = trimmedMessage(PQerrorMessage(conn_.get()));
            drain();
            throw DatabaseError(error);
        }
        ResultSet rs;
        while (Result r{PQgetResult(conn_.get())}) {
            const ExecStatusType status = PQresultStatus(r.get());
            if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK) {
                const std::string error = errorText(r.get());
                drain();
                throw DatabaseError(error);
            }
            if (rs.columnNames.empty())
                describeColumns(r.get(), rs);
            if (status == PGRES_TUPLES_OK)
                continue; // the end of the rows; the next result is null
            appendRow(r.get(), 0, rs);
            if (rs.rows.size() == maxRows) {
                cancelRunning();
                drain();
                break;
            }
        }
        return rs;
    }

    // Unquoted names fold to lower case on this server; the quoted form keeps that meaning.
    std::string identifier(const std::string& name) const override
    {
        std::string out = "\"";
        for (char c : name) {
            if (c == '"')
                out += "\"\"";
            else
                out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return out + "\"";
    }

    // Flags are integers here, so that "processed=0" and "processed=1" read as written.
    // Keys are 64-bit, as the producer's ids are.
    std::string columnDeclaration(const FieldDef& f) const override
    {
        switch (f.type) {
        case FieldType::AutoInc: return "bigserial primary key";
        case FieldType::Boolean:
        case FieldType::Integer: return "integer";
        case FieldType::Float: return "double precision";
        case FieldType::String:
        case FieldType::WideString: return "varchar(" + std::to_string(f.size) + ")";
        case FieldType::Memo:
        case FieldType::WideMemo: return "text";
        case FieldType::DateTime: return "timestamp";
        }
        return "text";
    }

private:
    struct Closer {
        void operator()(PGconn* c) const { PQfinish(c); }
    };
    std::unique_ptr<PGconn, Closer> conn_;

    std::string errorText(const PGresult* r) const
    {
        if (const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr)
            return primary;
        return trimmedMessage(PQerrorMessage(conn_.get()));
    }

    Result run(const std::string& sql, const DbParams& params)
    {
        const BoundParams bound(params);
        Result r(PQexecParams(conn_.get(), numberPlaceholders(sql).c_str(), bound.count(), nullptr, bound.values(),
                              nullptr, nullptr, 0));
        const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            throw DatabaseError(errorText(r.get()));
        return r;
    }

    static void describeColumns(const PGresult* r, ResultSet& rs)
    {
        const int columns = PQnfields(r);
        for (int c = 0; c < columns; ++c) {
            rs.columnNames.emplace_back(PQfname(r, c));
            rs.columnKinds.push_back(kindFromOid(PQftype(r, c)));
        }
    }

    static void appendRow(const PGresult* r, int row, ResultSet& rs)
    {
        auto& out = rs.rows.emplace_back();
        for (int c = 0; c < static_cast<int>(rs.columnKinds.size()); ++c)
            out.push_back(cellValue(r, row, c, rs.columnKinds[static_cast<std::size_t>(c)]));
    }

    static ResultSet allRows(const Result& r)
    {
        ResultSet rs;
        describeColumns(r.get(), rs);
        for (int row = 0; row < PQntuples(r.get()); ++row)
            appendRow(r.get(), row, rs);
        return rs;
    }

    // Asks the server to stop the running statement; the rows already on their way are
    // read and dropped by drain().
    void cancelRunning()
    {
        if (PGcancel* cancel = PQgetCancel(conn_.get())) {
            std::array<char, 256> error{};
            PQcancel(cancel, error.data(), static_cast<int>(error.size()));
            PQfreeCancel(cancel);
        }
    }

    // Reads whatever the last statement still has to say, so the connection is ready for
    // the next one (a cancelled statement ends with an error result, which is expected).
    void drain()
    {
        while (Result r{PQgetResult(conn_.get())}) {
        }
    }
};

} // namespace

std::unique_ptr<DbBackend> OpenPostgresBackend(const ConnectionString& cs, BackendTimeouts timeouts)
{
    return std::make_unique<PostgresBackend>(cs, timeouts);
}

} // namespace postrix
