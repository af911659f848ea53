// init: creates SentEmail and Settings (with one row of SMTP values) when missing, says
// what it created or found, and what to do next (NextSteps.cpp).
#include "tools/postrix-queue/QueueTool.h"

#include "data/DataSet.h"
#include "data/Provisioning.h"
#include "data/Schema.h"

#include <filesystem>
#include <iostream>

namespace postrix::queuetool {
namespace {

// The rows of the table, or nullopt when there is no such table.
std::optional<std::int64_t> rowCount(TDbConnection& cn, const std::string& table)
{
    // Any exception from the count, not only a missing table, makes the result nullopt, and
    // ensureTable then tries to create the table.
    try {
        TDbQuery q;
        q.setConnection(&cn);
        q.setSql("select count(*) as n from " + cn.identifier(table));
        q.open();
        return q.fieldByName("n").asInteger();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void createTable(TDbConnection& cn, const std::string& table, const std::vector<FieldDef>& fields)
{
    TDbCommand cmd;
    cmd.setConnection(&cn);
    cmd.setCommandText(CreateTableStatement(cn, table, fields));
    cmd.execute();
}

std::string shownPath(const std::string& file)
{
    std::error_code ec;
    return std::filesystem::weakly_canonical(file, ec).string();
}

// Makes the table when it is missing and says which it was.
void ensureTable(TDbConnection& cn, const std::string& table, const std::vector<FieldDef>& fields)
{
    // A table holding one row prints "found, 1 row"; any other count, zero included, prints
    // "rows".
    if (const auto rows = rowCount(cn, table)) {
        std::cout << "  table " << table << ": found, " << *rows << (*rows == 1 ? " row" : " rows") << "\n";
        return;
    }
    createTable(cn, table, fields);
    std::cout << "  table " << table << ": created\n";
}

// The Settings values given on the command line, read before anything is created.
std::vector<std::pair<std::string, DbValue>> givenSettings(const Options& o)
{
    // Only the options given become columns, so the table's defaults fill the rest.
    std::vector<std::pair<std::string, DbValue>> given;
    for (const auto& [option, column] :
         std::vector<std::pair<std::string, std::string>>{{"--smtp-host", "SmtpServer"},
                                                          {"--smtp-port", "SmtpPort"},
                                                          {"--smtp-user", "SmtpUser"},
                                                          {"--local-port", "SmtpLocalPort"},
                                                          {"--from", "SmtpHdrFrom"}})
        if (auto v = o.get(option))
            given.emplace_back(column, *v);
    // The password file is read here, when runInit calls this before any database is opened, so an
    // unreadable file stops init before anything is created.
    if (auto f = o.get("--smtp-password-file"))
        given.emplace_back("SmtpPwd", readPasswordFile(*f));
    return given;
}

void insertSettingsRow(TDbConnection& config, std::vector<std::pair<std::string, DbValue>> given)
{
    std::string sql = "insert into " + config.identifier(kSettingsTable);
    DbParams params;
    // With no values the statement is "insert into <Settings> default values", which still writes
    // one row.
    if (given.empty()) {
        sql += " default values";
    } else {
        std::string columns, marks;
        // Given --smtp-host and --smtp-port, this builds "(SmtpServer, SmtpPort) values (?, ?)"
        // with the names quoted, and params keeps the same order.
        for (auto& [column, value] : given) {
            columns += (columns.empty() ? "" : ", ") + config.identifier(column);
            marks += marks.empty() ? "?" : ", ?";
            params.push_back(std::move(value));
        }
        sql += " (" + columns + ") values (" + marks + ")";
    }
    TDbCommand cmd;
    cmd.setConnection(&config);
    cmd.setCommandText(sql);
    cmd.execute(params);
}

} // namespace

int runInit(const Targets& t, const Options& o)
{
    auto given = givenSettings(o);

    TDbConnection saved;
    // Existence is checked before openSavedData creates the file, or it would always read as
    // found; a server target has no file.
    const bool savedFileExisted = !t.server && std::filesystem::exists(t.savedDataFile);
    openSavedData(t, saved, true);
    if (t.server)
        std::cout << "Saved-data database " << t.serverDatabase << " on " << t.serverName << ": ready\n";
    else
        std::cout << "Saved-data database " << shownPath(t.savedDataFile) << ": "
                  << (savedFileExisted ? "found" : "created") << "\n";
    ensureTable(saved, kSentEmailTable, SentEmailFields());

    TDbConnection config;
    config.setConnectionString(ConfigurationConnectionString(t.configFile, t.configPassword));
    // Checked before ensureFile makes the file, for the same reason as the saved-data file.
    const bool configExisted = std::filesystem::exists(t.configFile);
    ensureFile(t.configFile, config.connectionString());
    config.open();
    std::cout << "Configuration database " << shownPath(t.configFile) << ": "
              << (configExisted ? "found" : "created, readable by its owner only (it holds the SMTP password)") << "\n";
    ensureTable(config, kSettingsTable, SettingsFields());
    // A count that cannot be read counts as zero, so a row is inserted.
    if (rowCount(config, kSettingsTable).value_or(0) == 0) {
        insertSettingsRow(config, std::move(given));
        std::cout << "  one row of SMTP settings written\n";
    } else if (!given.empty()) {
        std::cout << "  its row was left as it is: change it with postrix-queue settings\n";
    }
    printNextSteps(t);
    return 0;
}

} // namespace postrix::queuetool
