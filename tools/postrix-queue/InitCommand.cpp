// init: creates SentEmail and Settings (with one row of SMTP values) when missing.
#include "QueueTool.h"

#include "data/DataSet.h"
#include "data/Provisioning.h"
#include "data/Schema.h"

#include <iostream>

namespace postrix::queuetool {
namespace {

std::int64_t rowCount(TDbConnection& cn, const std::string& table)
{
    TDbQuery q;
    q.setConnection(&cn);
    q.setSql("select count(*) as n from " + cn.identifier(table));
    q.open();
    return q.fieldByName("n").asInteger();
}

void createTable(TDbConnection& cn, const std::string& table, const std::vector<FieldDef>& fields)
{
    TDbCommand cmd;
    cmd.setConnection(&cn);
    cmd.setCommandText(CreateTableStatement(cn, table, fields));
    cmd.execute();
}

} // namespace

int runInit(const Targets& t, const Options& o)
{
    TDbConnection saved;
    openSavedData(t, saved, true);
    createTable(saved, kSentEmailTable, SentEmailFields());
    std::cout << "SentEmail ready: " << saved.maskedConnectionString() << "\n";

    TDbConnection config;
    config.setConnectionString(ConfigurationConnectionString(t.configFile, t.configPassword));
    ensureFile(t.configFile, config.connectionString());
    config.open();
    createTable(config, kSettingsTable, SettingsFields());
    if (rowCount(config, kSettingsTable) == 0) {
        std::vector<std::pair<std::string, DbValue>> given;
        for (const auto& [option, column] : std::vector<std::pair<std::string, std::string>>{
                 {"--smtp-host", "SmtpServer"}, {"--smtp-port", "SmtpPort"}, {"--smtp-user", "SmtpUser"},
                 {"--local-port", "SmtpLocalPort"}, {"--from", "SmtpHdrFrom"}})
            if (auto v = o.get(option))
                given.emplace_back(column, *v);
        if (auto f = o.get("--smtp-password-file")) {
            std::string pwd = readWholeFile(*f);
            while (!pwd.empty() && (pwd.back() == '\n' || pwd.back() == '\r'))
                pwd.pop_back();
            given.emplace_back("SmtpPwd", pwd);
        }
        std::string sql = "insert into " + config.identifier(kSettingsTable);
        DbParams params;
        if (given.empty()) {
            sql += " default values";
        } else {
            std::string columns, marks;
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
        std::cout << "Settings row written: " << t.configFile << "\n";
    } else {
        std::cout << "Settings already has a row: " << t.configFile << "\n";
    }
    return 0;
}

} // namespace postrix::queuetool
