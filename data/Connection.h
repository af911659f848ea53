// A database connection opened from an ADO-style connection string, and the statement
// runner that executes on one. The provider keyword chooses the storage (SQLite file or
// PostgreSQL server). A connection is opened explicitly and stays open until closed;
// only a command reopens a closed connection, the way an ADO command does.
#pragma once

#include "data/Backend.h"
#include "data/DbTypes.h"

#include <memory>
#include <string>

namespace postrix {

class TDbConnection {
public:
    TDbConnection() = default;
    TDbConnection(const TDbConnection&) = delete;
    TDbConnection& operator=(const TDbConnection&) = delete;

    // Raises when the connection is open: close it first.
    void setConnectionString(std::string text);
    const std::string& connectionString() const { return connectionString_; }
    // The connection string with its passwords masked, for banners and logs.
    std::string maskedConnectionString() const;

    void setConnectionTimeout(int seconds) { connectionTimeout_ = seconds; }

    // Raises DatabaseError with the storage's text; an open connection stays as it is.
    void open();
    void close() noexcept { backend_.reset(); }
    bool connected() const { return backend_ != nullptr; }

    // The open storage; raises when the connection is closed.
    DbBackend& backend();
    std::string identifier(const std::string& name);

private:
    std::string connectionString_;
    int connectionTimeout_ = 15;
    static constexpr int kCommandTimeout = 30; // seconds, as ADO's default
    std::unique_ptr<DbBackend> backend_;
};

class TDbCommand {
public:
    void setConnection(TDbConnection* connection) { connection_ = connection; }
    TDbConnection* connection() const { return connection_; }
    void setCommandText(std::string text) { commandText_ = std::move(text); }
    const std::string& commandText() const { return commandText_; }

    // Opens the connection when it is closed, then runs the text with the given values
    // for its '?' placeholders. Returns the number of rows changed.
    std::int64_t execute(const DbParams& params = {});

private:
    TDbConnection* connection_ = nullptr;
    std::string commandText_;
};

} // namespace postrix
