// settings: shows the SMTP settings of the Settings row the program uses (the password
// masked) and sets those given. Every value is checked before anything is written, so a
// bad value changes nothing; the row is written the way the program writes it (TDbTable).
#include "tools/postrix-queue/QueueTool.h"

#include "data/DataSet.h"
#include "data/Provisioning.h"
#include "data/Schema.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iostream>

namespace postrix::queuetool {
namespace {

struct Setting {
    const char* option;
    const char* column;
    const char* label;
};

// The list is built once; its order sets both the order of the checks and the order of the printed
// lines.
const std::vector<Setting>& settings()
{
    static const std::vector<Setting> list{
        {"--server", "SmtpServer", "server"}, {"--port", "SmtpPort", "port"},
        {"--user", "SmtpUser", "user"},       {"--password-file", "SmtpPwd", "password"},
        {"--from", "SmtpHdrFrom", "from"},    {"--local-port", "SmtpLocalPort", "local port"},
    };
    return list;
}

// lowest is 1 for --port and 0 for --local-port; "25x" fails the end check and "70000" fails the
// range.
bool isPort(const std::string& text, int lowest)
{
    int value = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc{} && end == text.data() + text.size() && value >= lowest && value <= 65535;
}

// A column not found in SettingsFields gives 0, which turns the length check off.
int columnSize(const std::string& column)
{
    const auto fields = SettingsFields();
    const auto it = std::find_if(fields.begin(), fields.end(), [&](const FieldDef& f) { return f.name == column; });
    return it == fields.end() ? 0 : it->size;
}

// The new value of each option given, checked; raises before anything is written.
std::vector<std::pair<const Setting*, std::string>> checkedChanges(const Options& o)
{
    std::vector<std::pair<const Setting*, std::string>> changes;
    // The loop follows settings(), not the command line, so errors and changes come in that fixed
    // order.
    for (const Setting& s : settings()) {
        const auto given = o.get(s.option);
        if (!given)
            continue;
        const std::string option = s.option;
        std::string value = *given;
        if (option == "--port" && !isPort(value, 1))
            throw UsageError("--port: '" + value + "' is not a port number (1 to 65535); nothing changed");
        // An empty --local-port is kept as an empty value, but an empty --port fails isPort.
        if (option == "--local-port" && !value.empty() && !isPort(value, 0))
            throw UsageError("--local-port: '" + value +
                             "' is not a port number (0 to 65535, or empty for any); nothing changed");
        // The file's contents replace the path, so the length check below applies to the password
        // itself.
        if (option == "--password-file")
            value = readPasswordFile(value);
        const int size = columnSize(s.column);
        // With a column size of 50, a 60-byte value is rejected even if it holds fewer characters.
        if (size > 0 && static_cast<int>(value.size()) > size) // bytes: never fewer than characters
            throw UsageError(option + ": longer than the " + std::to_string(size) + " characters of " + s.column +
                             "; nothing changed");
        changes.emplace_back(&s, std::move(value));
    }
    return changes;
}

std::string shown(const Setting& s, const TDbField& field)
{
    // A NULL shows as "not set", while an empty string has its own wording, and the password is
    // never printed.
    if (field.isNull())
        return std::string(s.column) == "SmtpLocalPort" ? "(not set: the program writes 2001 before its first mail)"
                                                        : "(not set)";
    const std::string value = field.asString();
    if (std::string(s.column) == "SmtpPwd")
        return value.empty() ? "(empty)" : "******** (set)";
    if (value.empty())
        return std::string(s.column) == "SmtpLocalPort" ? "(empty: any port)" : "(empty)";
    return value;
}

} // namespace

int runSettings(const Targets& t, const Options& o)
{
    // All values are checked before the database is opened, so a bad value is reported even when
    // the file does not exist.
    const auto changes = checkedChanges(o);
    std::error_code ec;
    const std::string where = std::filesystem::weakly_canonical(t.configFile, ec).string();
    if (!std::filesystem::exists(t.configFile, ec))
        throw std::runtime_error("the configuration database " + where +
                                 " does not exist: postrix-queue init creates it");

    TDbConnection config;
    config.setConnectionString(ConfigurationConnectionString(t.configFile, t.configPassword));
    config.open();
    TDbTable table("SettingsT");
    table.setConnection(&config);
    table.setTableName(kSettingsTable);
    table.setFieldDefs(SettingsFields());
    try {
        table.open();
    } catch (const std::exception& e) {
        throw std::runtime_error("no table " + std::string(kSettingsTable) + " in " + where + " (" + e.what() +
                                 "): postrix-queue init creates it");
    }
    // The changes and the display use the first row the table opens on; an empty table is an
    // error.
    if (table.eof())
        throw std::runtime_error("the table " + std::string(kSettingsTable) + " in " + where +
                                 " has no row: postrix-queue init writes one");

    if (!changes.empty()) {
        // All changes go into one edit of that row and are written by a single post.
        table.edit();
        for (const auto& [setting, value] : changes)
            table.setFieldValue(setting->column, value);
        table.post();
        std::string names;
        for (const auto& [setting, value] : changes)
            names += (names.empty() ? "" : ", ") + std::string(setting->label);
        std::cout << "Changed: " << names << "\n";
    }
    std::cout << "SMTP settings in " << where << " (table " << kSettingsTable << "):\n";
    for (const Setting& s : settings()) {
        std::string label = s.label;
        // Labels are padded to 12 columns so the values line up; resize would cut a longer label.
        label.resize(12, ' ');
        std::cout << "  " << label << shown(s, table.fieldByName(s.column)) << "\n";
    }
    return 0;
}

} // namespace postrix::queuetool
