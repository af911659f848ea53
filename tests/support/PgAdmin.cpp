/*
 * Opens one connection to the test database server as the configured superuser and runs setup
 * statements on it: plain statements with parameters, creating or updating the role sa, and
 * checking and dropping databases. Every helper goes through the same connection cn_, which the
 * constructor opens. Each call after construction therefore needs that open to have succeeded.
 */
#include "support/PgAdmin.h"

#include "data/ConnectionString.h"
#include "data/DataSet.h"
#include "support/ServerEnv.h"

#include <unistd.h>

namespace postrix::testenv {

PgAdmin::PgAdmin(const std::string& database)
{
    std::string cs = "Provider=SQLOLEDB.1;User ID=" + ConnectionStringValue(pgUser()) +
                     ";Password=" + ConnectionStringValue(pgPassword()) + ";Data Source=" + pgHost() + "," +
                     std::to_string(pgPort());
    if (!database.empty())
        cs += ";Initial Catalog=" + ConnectionStringValue(database);
    cn_.setConnectionString(cs);
    cn_.open();
}

void PgAdmin::run(const std::string& sql, const DbParams& params)
{
    TDbCommand cmd;
    cmd.setConnection(&cn_);
    cmd.setCommandText(sql);
    cmd.execute(params);
}

void PgAdmin::ensureSaRole()
{
    // Six tries in all (attempts 0 to 5), 200 ms apart; the sixth DatabaseError is rethrown to the
    // caller.
    for (int attempt = 0;; ++attempt) {
        try {
            TDbQuery q;
            q.setConnection(&cn_);
            q.setSql("select 1 from pg_roles where rolname = 'sa'");
            q.open();
            // Creates the role when it is missing, otherwise resets it. The doubled apostrophe is
            // SQL string quoting, so the stored password equals kSaPassword.
            if (q.recordCount() == 0)
                run("create role sa login createdb password 'it;sa''pass'");
            else
                run("alter role sa login createdb password 'it;sa''pass'");
            return;
        } catch (const DatabaseError&) {
            if (attempt == 5)
                throw;
            usleep(200000);
        }
    }
}

bool PgAdmin::databaseExists(const std::string& name)
{
    TDbQuery q;
    q.setConnection(&cn_);
    q.setSql("select 1 from pg_database where datname = ?");
    q.setParameters({name});
    q.open();
    return q.recordCount() == 1;
}

// The name is double-quoted as an identifier, so its case is kept; "with (force)" ends other
// sessions on that database before it is dropped.
void PgAdmin::dropDatabase(const std::string& name) { run("drop database if exists \"" + name + "\" with (force)"); }

std::string SqlServerName() { return pgHost() + "\\SqlExpress," + std::to_string(pgPort()); }

} // namespace postrix::testenv
