// requeue ID: puts a row back into the queue (Processed 0) and clears its schedule in the
// delivery journal, so the program sends it at its next dispatch. The ID is bound as a
// parameter, never written into the statement.
#include "tools/postrix-queue/QueueTool.h"

#include "data/Schema.h"

#include <charconv>
#include <iostream>

namespace postrix::queuetool {

int runRequeue(const Targets& t, const Options& o)
{
    const std::string& text = o.arguments.at(0);
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw UsageError("requeue needs a row ID (a whole number), not \"" + text + "\"");

    TDbConnection cn;
    openSavedData(t, cn, false);
    const auto name = [&](const char* n) { return cn.identifier(n); };
    if (cn.backend()
            .query("select " + name("ID") + " from " + name(kSentEmailTable) + " where " + name("ID") + " = ?", {id})
            .rows.empty())
        throw std::runtime_error("there is no row with ID " + text);
    // The journal first: a row queued again while the journal still held it as delivered
    // would be recorded rather than sent.
    DeliveryJournal(t.journal, DeliveryJournal::Mode::ExistingOnly).requeue(id);
    cn.backend().execute("update " + name(kSentEmailTable) + " set " + name("Processed") + " = ? where " + name("ID") +
                             " = ?",
                         {std::int64_t{0}, id});
    std::cout << "Row " << id << " is queued again.\n";
    return 0;
}

} // namespace postrix::queuetool
