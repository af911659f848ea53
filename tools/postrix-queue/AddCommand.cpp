// add: queues one mail (sent now, not processed) and prints its ID.
#include "tools/postrix-queue/QueueTool.h"

#include "data/Schema.h"
#include "platform/os/SystemInfo.h"

#include <cstdio>
#include <iostream>

namespace postrix::queuetool {
namespace {

// Formats the local time with zero-padded fields, 19 characters for a four-digit year, which fits
// the 32-byte buffer.
std::string nowText()
{
    const LocalTime n = LocalNow();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", n.year, n.month, n.day, n.hour, n.minute, n.second);
    return buf;
}

} // namespace

int runAdd(const Targets& t, const Options& o)
{
    if (!o.has("--to") || !o.has("--subject"))
        throw UsageError("add needs --to and --subject");
    if (o.has("--body") && o.has("--body-file"))
        throw UsageError("give --body or --body-file, not both");
    // The body file is read as raw bytes; with neither option the body is empty.
    const std::string body = o.has("--body-file") ? readWholeFile(*o.get("--body-file")) : o.get("--body").value_or("");
    std::string files;
    if (o.has("--attach"))
        for (const std::string& path : o.values.at("--attach"))
            files += (files.empty() ? "" : "\r\n") + path;

    TDbConnection cn;
    openSavedData(t, cn, false);
    const auto id = [&](const char* n) { return cn.identifier(n); };
    // Every name goes through cn.identifier and every value is bound as a parameter; the returning
    // clause hands back the new ID from the same statement.
    const std::string sql = "insert into " + id(kSentEmailTable) + " (" + id("ToAddr") + ", " + id("Uzenet") + ", " +
                            id("Subject") + ", " + id("SendTime") + ", " + id("Processed") + ", " + id("SentFiles") +
                            ") values (?, ?, ?, ?, ?, ?) returning " + id("ID");
    const ResultSet rs =
        cn.backend().query(sql, {*o.get("--to"), body, *o.get("--subject"), nowText(), std::int64_t{0}, files});
    if (rs.rows.empty() || !std::holds_alternative<std::int64_t>(rs.rows[0][0]))
        throw std::runtime_error("the new row's ID was not returned");
    std::cout << std::get<std::int64_t>(rs.rows[0][0]) << "\n";
    return 0;
}

} // namespace postrix::queuetool
