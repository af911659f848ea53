// Texts of the queue statements. The list's date and the completion's id are formatted
// by the program itself (a date and an integer), so they cannot change the statement.
#include "data/MailStatements.h"

#include <cstdio>

namespace postrix {

std::string SentEmailListStatement(std::chrono::year_month_day from)
{
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(from.year()),
                  static_cast<unsigned>(from.month()), static_cast<unsigned>(from.day()));
    return std::string("select * from SentEmail where SendTime>= '") + date + "'";
}

std::string PendingMailStatement(bool msSqlServer)
{
    return std::string("select * from SentEmail where processed=") + "\r\n" + (msSqlServer ? "0" : "False");
}

std::string CompletionStatement(std::int64_t id)
{
    return "update SentEmail set processed=1 where id=" + std::to_string(id);
}

} // namespace postrix
