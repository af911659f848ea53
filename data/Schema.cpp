// Column declarations of SentEmail and Settings.
#include "data/Schema.h"

#include <initializer_list>

namespace postrix {
namespace {

// Appends one column per name, all with the same type and size; the default size 0 is kept for
// types whose declaration takes no length. The order of the calls is the order of the columns in
// the table.
void add(std::vector<FieldDef>& to, FieldType type, std::initializer_list<const char*> names, int size = 0)
{
    for (const char* n : names)
        to.push_back({n, type, size});
}

// Builds the Settings columns in table order, 64 in all: 1 ID, 6 SMTP text columns, 19 flags, 24
// integers, 2 floats and 12 more text or memo columns.
std::vector<FieldDef> settings()
{
    std::vector<FieldDef> f;
    add(f, FieldType::AutoInc, {"ID"});
    add(f, FieldType::String, {"SmtpServer", "SmtpPwd"}, 50);
    add(f, FieldType::String, {"SmtpPort", "SmtpLocalPort"}, 20);
    add(f, FieldType::String, {"SmtpUser"}, 100);
    add(f, FieldType::WideString, {"SmtpHdrFrom"}, 100);
    add(f, FieldType::Boolean,
        {"SpeechFunction", "PlcStatusPanel", "UserEnterNeed", "UsersEditUsers", "TreeSizing", "GrafTreeSizing",
         "AlarmsBelowTree", "GsmModemReset", "GsmModem", "GrafTreeEqualMap", "AlarmNino", "EventBeep",
         "EventsBelowTree", "NoCloseUnder90", "QuestionBeforeClose", "NotAlarmWindow", "AlarmWindowStayOnTop",
         "OnlyMapsAndGraphs", "NoMailInAdmin"});
    add(f, FieldType::Integer, {"SpeechSpeed",    "SpeechVolume",  "SpeechPitch",      "Zoom",
                                "Felbontas",      "MapPagesErth",  "SmtpTimeOut",      "Tree",
                                "TreeLeft",       "TreeTop",       "TreeWidth",        "TreeHeight",
                                "GrafTree",       "GrafTreeLeft",  "GrafTreeTop",      "GrafTreeWidth",
                                "GrafTreeHeight", "GrafPagesErth", "AlarmSoundRepeat", "EventSoundRepeat",
                                "GsmModemAudCh",  "SmsLength",     "Monitors",         "RestartHours"});
    add(f, FieldType::Float, {"ScanTimeSec", "PlcStatError"});
    add(f, FieldType::WideString, {"SpeechEngine"}, 50);
    add(f, FieldType::String, {"TreeFont", "MapPagesFont", "GrafTreeFont", "GrafPagesFont", "AlarmFont"}, 128);
    add(f, FieldType::String, {"GsmOff", "GsmOn", "GsmResetInit"}, 32);
    add(f, FieldType::String, {"AlarmSound", "EventSound"}, 255);
    add(f, FieldType::Memo, {"AcknoledgeEvent"});
    return f;
}

} // namespace

// Built once, on the first call, and shared by every later call. Only ToAddr passes true as its
// fourth value, so it alone is declared "not null".
const std::vector<FieldDef>& SentEmailFields()
{
    static const std::vector<FieldDef> fields{
        {"ID", FieldType::AutoInc},         {"ToAddr", FieldType::WideMemo, 0, true},
        {"Uzenet", FieldType::WideMemo},    {"Subject", FieldType::String, 200},
        {"SendTime", FieldType::DateTime},  {"Processed", FieldType::Boolean},
        {"SentFiles", FieldType::WideMemo},
    };
    return fields;
}

const std::vector<FieldDef>& SettingsFields()
{
    // Computed by settings() on the first call only; every later call returns the same vector.
    static const std::vector<FieldDef> fields = settings();
    return fields;
}

// Joins each column as its quoted name, the backend's declaration and, for required columns, "not
// null". With the SQLite backend, SentEmail starts: create table if not exists "SentEmail" ("ID"
// INTEGER PRIMARY KEY AUTOINCREMENT, "ToAddr" NTEXT not null, ... An empty field list gives "("
// followed directly by ")".
std::string CreateTableStatement(TDbConnection& connection, const std::string& table,
                                 const std::vector<FieldDef>& fields)
{
    DbBackend& db = connection.backend();
    std::string sql = "create table if not exists " + db.identifier(table) + " (";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i)
            sql += ", ";
        sql += db.identifier(fields[i].name) + " " + db.columnDeclaration(fields[i]);
        if (fields[i].required)
            sql += " not null";
    }
    return sql + ")";
}

} // namespace postrix
