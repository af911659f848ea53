// Connection lifetime and the command runner.
#include "data/Connection.h"
#include "data/ConnectionString.h"

namespace postrix {

void TDbConnection::setConnectionString(std::string text)
{
    // Changing the text while open would leave backend_ built from a string other than the one
    // connectionString() reports.
    if (connected())
        throw DatabaseError("Operation is not allowed when the object is open.");
    connectionString_ = std::move(text);
}

std::string TDbConnection::maskedConnectionString() const { return MaskConnectionString(connectionString_); }

void TDbConnection::open()
{
    // A second open keeps the existing backend, so calling open again is harmless.
    if (connected())
        return;
    // The text is parsed anew on each open. The connect timeout follows setConnectionTimeout (15
    // by default), while the command timeout stays at 30.
    backend_ = OpenBackend(ConnectionString(connectionString_), {connectionTimeout_, kCommandTimeout});
}

DbBackend& TDbConnection::backend()
{
    // backend_ is null exactly when closed, the same test connected() makes.
    if (!backend_)
        throw DatabaseError("Operation is not allowed when the object is closed.");
    return *backend_;
}

std::string TDbConnection::identifier(const std::string& name) { return backend().identifier(name); }

std::int64_t TDbCommand::execute(const DbParams& params)
{
    if (!connection_)
        throw DatabaseError("Missing Connection or ConnectionString");
    // A closed connection is reopened here from its current text; an open one is left as it is.
    connection_->open();
    return connection_->backend().execute(commandText_, params);
}

} // namespace postrix
