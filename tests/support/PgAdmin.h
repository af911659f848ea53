// A superuser connection to the test PostgreSQL (fixture `postgres`) for setting up and
// cleaning up what the server-storage tests need: the login role "sa" the program uses,
// databases, and statements of their own.
#pragma once

#include "data/Connection.h"
#include "data/DbTypes.h"

#include <string>

namespace postrix::testenv {

// The password of role "sa"; it needs quoting inside a connection string.
inline constexpr const char* kSaPassword = "it;sa'pass";

class PgAdmin {
public:
    // Connected to `database` on the test server.
    explicit PgAdmin(const std::string& database = "");
    void run(const std::string& sql, const DbParams& params = {});
    // Role "sa" with kSaPassword, allowed to log in and create databases. Tests run in
    // parallel and concurrent role changes may collide, so each step is retried.
    void ensureSaRole();
    bool databaseExists(const std::string& name);
    void dropDatabase(const std::string& name);
    // For statements a test reads back itself.
    TDbConnection& connection() { return cn_; }

private:
    TDbConnection cn_;
};

// "127.0.0.1\SqlExpress,55432": the server name as Quendral.ini gives it.
std::string SqlServerName();

} // namespace postrix::testenv
