// The exact statements the program issues against SentEmail, and the value it writes
// into Settings when the local port is null. One place builds each text, so the list,
// the dispatch and the sequencer all send the same statement.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace postrix {

inline constexpr const char* kDefaultSmtpLocalPort = "2001";

// "select * from SentEmail where SendTime>= 'yyyy-mm-dd'"
std::string SentEmailListStatement(std::chrono::year_month_day from);
// "select * from SentEmail where processed=" + line break + "0" (server) or "False" (file)
std::string PendingMailStatement(bool msSqlServer);
// "update SentEmail set processed=1 where id=" + id in decimal
std::string CompletionStatement(std::int64_t id);

} // namespace postrix
