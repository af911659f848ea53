// The two tables the program works on, as it declares them: the mail queue SentEmail
// (seven columns) and Quendral's Settings (64 columns). Both belong to Quendral; the
// program itself never creates them (the queue tool does, for operators and tests).
#pragma once

#include "data/Connection.h"
#include "data/FieldDef.h"

#include <string>
#include <vector>

namespace postrix {

inline constexpr const char* kSentEmailTable = "SentEmail";
inline constexpr const char* kSettingsTable = "Settings";

const std::vector<FieldDef>& SentEmailFields();
const std::vector<FieldDef>& SettingsFields();

// "create table if not exists" with the declared columns in the connection's own types.
std::string CreateTableStatement(TDbConnection& connection, const std::string& table,
                                 const std::vector<FieldDef>& fields);

} // namespace postrix
