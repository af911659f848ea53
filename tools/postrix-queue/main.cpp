// postrix-queue: does what Quendral does to the mail queue, for operators, demos and
// tests. It reads the same Quendral.ini as the program and reaches the same databases:
//   init   creates SentEmail and Settings (with one row of SMTP values) when missing
//   add    queues one mail (sent now, not processed) and prints its ID
//   list   prints the queue, or only the mails still waiting (--pending)
// It never writes to Quendral.ini. Exit codes: 0 done, 1 failed, 2 wrong usage.
#include "data/Catalog.h"
#include "data/Connection.h"
#include "data/DataSet.h"
#include "data/MailStatements.h"
#include "data/Provisioning.h"
#include "data/QuendralConfig.h"
#include "data/Schema.h"
#include "data/SqlSafeName.h"
#include "platform/os/SystemInfo.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace postrix {
namespace {

constexpr const char* kUsage =
    "usage: postrix-queue [--ini FILE] init [--smtp-host HOST] [--smtp-port PORT] [--smtp-user USER]\n"
    "                                       [--smtp-password-file FILE] [--local-port PORT] [--from ADDR]\n"
    "       postrix-queue [--ini FILE] add --to ADDR --subject TEXT [--body TEXT | --body-file FILE]\n"
    "                                      [--attach PATH]...\n"
    "       postrix-queue [--ini FILE] list [--pending]\n"
    "Without --ini, Quendral.ini is looked for beside this program, then at ../Quendral.ini.\n";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Options of one command: each name may appear once, except those listed as repeatable.
struct Options {
    std::map<std::string, std::vector<std::string>> values;
    std::optional<std::string> get(const std::string& name) const
    {
        const auto it = values.find(name);
        return it == values.end() ? std::nullopt : std::optional(it->second.front());
    }
    bool has(const std::string& name) const { return values.count(name) != 0; }
};

Options parseOptions(const std::vector<std::string>& args, std::size_t from, const std::vector<std::string>& withValue,
                     const std::vector<std::string>& flags, const std::vector<std::string>& repeatable = {})
{
    const auto listed = [](const std::vector<std::string>& l, const std::string& s) {
        return std::find(l.begin(), l.end(), s) != l.end();
    };
    Options o;
    for (std::size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (listed(flags, a)) {
            o.values[a].push_back("");
            continue;
        }
        if (!listed(withValue, a))
            throw UsageError("unknown argument: " + a);
        if (i + 1 >= args.size())
            throw UsageError(a + " needs a value");
        if (o.has(a) && !listed(repeatable, a))
            throw UsageError(a + " given twice");
        o.values[a].push_back(args[++i]);
    }
    return o;
}

std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Where the program's databases are, read from Quendral.ini as the program reads it.
struct Targets {
    bool server = false;
    std::string dataPath;
    std::string savedDataFile;
    std::string configFile;
    std::string configPassword;
    std::string saPwd;
    std::string serverName;
    std::string serverDatabase;
};

Targets readTargets(const std::string& iniFile)
{
    QuendralConfig cfg(iniFile, ExecutableFolder());
    const IniFile& ini = cfg.ini();
    const char* db = QuendralConfig::kDatabaseSection;
    Targets t;
    t.dataPath = ini.readString(db, "Path", ExecutableFolder() + "ADAT/");
    t.server = ini.readInteger(db, "MsSql adat szerver", 0) != 0;
    const std::string name = ini.readString(db, "Name", "Quendral.accdb");
    const std::string base = WithoutExtension(name);
    t.savedDataFile = t.dataPath + base + "Data.mdb";
    t.configFile = t.dataPath + name;
    t.configPassword = cfg.EmailSetting("ConfigDbPassword", kDefaultConfigDbPassword);
    t.serverDatabase = "OrvScadaData_" + SqlSafeName(base);
    t.serverName = ini.readString(db, "SqlServerName", "");
    t.saPwd = ini.readString(db, "SaPwd", "");
    if (t.serverName.empty()) {
        t.serverName = GetLocalComputerName() + "\\SqlExpress";
        t.saPwd = cfg.EmailSetting("SaDefaultPwd", "MirelTobanGo");
    }
    return t;
}

void ensureFile(const std::string& file, const std::string& connectionString)
{
    if (std::filesystem::exists(file))
        return;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    TDbCatalog().create(connectionString);
}

// Opens the saved-data database; with `create`, makes the file or server database first.
void openSavedData(const Targets& t, TDbConnection& cn, bool create)
{
    if (!t.server) {
        cn.setConnectionString(SavedDataFileConnectionString(t.savedDataFile));
        if (create)
            ensureFile(t.savedDataFile, cn.connectionString());
    } else if (create) {
        cn.setConnectionString(ServerConnectionString(t.saPwd, t.serverName, std::nullopt));
        TDbCommand command;
        CreateServerDatabaseIfMissing(cn, command, t.serverDatabase);
        cn.close();
    }
    if (t.server)
        cn.setConnectionString(ServerConnectionString(t.saPwd, t.serverName, t.serverDatabase));
    cn.open();
}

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

int init(const Targets& t, const Options& o)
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

std::string nowText()
{
    const LocalTime n = LocalNow();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", n.year, n.month, n.day, n.hour, n.minute, n.second);
    return buf;
}

int add(const Targets& t, const Options& o)
{
    if (!o.has("--to") || !o.has("--subject"))
        throw UsageError("add needs --to and --subject");
    if (o.has("--body") && o.has("--body-file"))
        throw UsageError("give --body or --body-file, not both");
    const std::string body = o.has("--body-file") ? readWholeFile(*o.get("--body-file")) : o.get("--body").value_or("");
    std::string files;
    if (o.has("--attach"))
        for (const std::string& path : o.values.at("--attach"))
            files += (files.empty() ? "" : "\r\n") + path;

    TDbConnection cn;
    openSavedData(t, cn, false);
    const auto id = [&](const char* n) { return cn.identifier(n); };
    const std::string sql = "insert into " + id(kSentEmailTable) + " (" + id("ToAddr") + ", " + id("Uzenet") + ", "
        + id("Subject") + ", " + id("SendTime") + ", " + id("Processed") + ", " + id("SentFiles")
        + ") values (?, ?, ?, ?, ?, ?) returning " + id("ID");
    const ResultSet rs = cn.backend().query(
        sql, {*o.get("--to"), body, *o.get("--subject"), nowText(), std::int64_t{0}, files});
    if (rs.rows.empty() || !std::holds_alternative<std::int64_t>(rs.rows[0][0]))
        throw std::runtime_error("the new row's ID was not returned");
    std::cout << std::get<std::int64_t>(rs.rows[0][0]) << "\n";
    return 0;
}

int list(const Targets& t, const Options& o)
{
    TDbConnection cn;
    openSavedData(t, cn, false);
    TDbQuery q("SentEmailQ");
    q.setConnection(&cn);
    q.setFieldDefs(SentEmailFields());
    q.setSql(o.has("--pending") ? PendingMailStatement(t.server)
                                : "select * from " + cn.identifier(kSentEmailTable) + " order by " + cn.identifier("ID"));
    q.open();
    std::cout << "ID\tProcessed\tSendTime\tToAddr\tSubject\tSentFiles\n";
    for (; !q.eof(); q.next()) {
        std::string files = q.fieldByName("SentFiles").asString();
        for (char& c : files)
            if (c == '\r' || c == '\n')
                c = ' ';
        std::cout << q.fieldByName("ID").asString() << '\t' << (q.fieldByName("Processed").asBoolean() ? 1 : 0) << '\t'
                  << q.fieldByName("SendTime").asString() << '\t' << q.fieldByName("ToAddr").asString() << '\t'
                  << q.fieldByName("Subject").asString() << '\t' << files << "\n";
    }
    return 0;
}

int run(const std::vector<std::string>& args)
{
    std::size_t i = 1;
    std::optional<std::string> iniFile;
    if (i < args.size() && args[i] == "--ini") {
        if (i + 1 >= args.size())
            throw UsageError("--ini needs a value");
        iniFile = args[i + 1];
        i += 2;
    }
    if (i >= args.size())
        throw UsageError("no command given");
    const std::string command = args[i++];
    Options o;
    if (command == "init")
        o = parseOptions(args, i,
                         {"--smtp-host", "--smtp-port", "--smtp-user", "--smtp-password-file", "--local-port", "--from"}, {});
    else if (command == "add")
        o = parseOptions(args, i, {"--to", "--subject", "--body", "--body-file", "--attach"}, {}, {"--attach"});
    else if (command == "list")
        o = parseOptions(args, i, {}, {"--pending"});
    else
        throw UsageError("unknown command: " + command);
    if (!iniFile)
        iniFile = LocateQuendralIni(ExecutableFolder());
    if (!iniFile || !std::filesystem::exists(*iniFile))
        throw std::runtime_error("Ini file not found");
    const Targets targets = readTargets(*iniFile);
    if (command == "init")
        return init(targets, o);
    if (command == "add")
        return add(targets, o);
    return list(targets, o);
}

} // namespace
} // namespace postrix

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv, argv + argc);
    try {
        return postrix::run(args);
    } catch (const postrix::UsageError& e) {
        std::cerr << "postrix-queue: " << e.what() << "\n" << postrix::kUsage;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "postrix-queue: " << e.what() << "\n";
        return 1;
    }
}
