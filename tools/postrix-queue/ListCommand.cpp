// list: every row of SentEmail (or only those still waiting, --pending; only those that
// failed, --failed) with what the delivery journal knows of it: status, attempts, last
// reply, next attempt. As text (one row a line, tab-separated) or as one JSON array.
#include "tools/postrix-queue/QueueTool.h"

#include "data/DataSet.h"
#include "data/MailStatements.h"
#include "data/Schema.h"

#include <QString>

#include <cstdio>
#include <iostream>

namespace postrix::queuetool {
namespace {

struct ListedRow {
    std::int64_t id = 0;
    bool processed = false;
    std::string sendTime, to, subject, files;
    // From the journal (empty or zero when it has no entry for the row).
    std::string status;
    int attempts = 0;
    std::string lastCode; // decimal, or empty
    std::string lastReply;
    std::string nextAttempt; // ISO 8601, or empty when the row is not waiting
};

// What the row's state is, from Processed and the journal. Processed rows without a
// journal entry were recorded before the journal knew them (or by another program).
std::string statusOf(bool processed, const JournalEntry* e)
{
    if (!e)
        return processed ? "delivered" : "pending";
    if (processed)
        return e->status == DeliveryStatus::Refused ? "refused" : "delivered";
    return std::string(DeliveryStatusName(e->status));
}

void addJournal(ListedRow& r, const JournalEntry* e)
{
    r.status = statusOf(r.processed, e);
    if (!e)
        return;
    r.attempts = e->attempts;
    if (e->lastCode)
        r.lastCode = std::to_string(*e->lastCode);
    r.lastReply = e->lastReply;
    if (r.status == "deferred" && e->nextAttempt)
        r.nextAttempt = FormatIso8601(*e->nextAttempt);
}

std::string oneLine(std::string s)
{
    for (char& c : s)
        if (c == '\r' || c == '\n' || c == '\t')
            c = ' ';
    return s;
}

// A JSON string: valid UTF-8 (bad bytes become U+FFFD), with quotes, backslashes and
// control characters escaped.
std::string jsonString(const std::string& text)
{
    const QByteArray utf8 = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUtf8();
    std::string out = "\"";
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string jsonStringOrNull(const std::string& text) { return text.empty() ? "null" : jsonString(text); }

void printJson(const std::vector<ListedRow>& rows)
{
    std::cout << "[";
    const char* separator = "\n";
    for (const ListedRow& r : rows) {
        std::cout << separator << "  {\"id\": " << r.id << ", \"to\": " << jsonString(r.to)
                  << ", \"subject\": " << jsonString(r.subject)
                  << ", \"processed\": " << (r.processed ? "true" : "false") << ", \"status\": " << jsonString(r.status)
                  << ", \"attempts\": " << r.attempts
                  << ", \"last_code\": " << (r.lastCode.empty() ? "null" : r.lastCode)
                  << ", \"last_reply\": " << jsonStringOrNull(r.lastReply)
                  << ", \"next_attempt\": " << jsonStringOrNull(r.nextAttempt) << "}";
        separator = ",\n";
    }
    std::cout << (rows.empty() ? "]\n" : "\n]\n");
}

void printText(const std::vector<ListedRow>& rows)
{
    std::cout << "ID\tProcessed\tSendTime\tToAddr\tSubject\tSentFiles\tStatus\tAttempts\tLastReply\tNextAttempt\n";
    for (const ListedRow& r : rows) {
        const std::string reply = r.lastCode.empty() ? r.lastReply : r.lastCode + " " + r.lastReply;
        std::cout << r.id << '\t' << (r.processed ? 1 : 0) << '\t' << r.sendTime << '\t' << oneLine(r.to) << '\t'
                  << oneLine(r.subject) << '\t' << oneLine(r.files) << '\t' << r.status << '\t' << r.attempts << '\t'
                  << oneLine(reply) << '\t' << r.nextAttempt << "\n";
    }
}

} // namespace

int runList(const Targets& t, const Options& o)
{
    TDbConnection cn;
    openSavedData(t, cn, false);
    TDbQuery q("SentEmailQ");
    q.setConnection(&cn);
    q.setFieldDefs(SentEmailFields());
    q.setSql(o.has("--pending")
                 ? PendingMailStatement(t.server)
                 : "select * from " + cn.identifier(kSentEmailTable) + " order by " + cn.identifier("ID"));
    q.open();

    // A journal that cannot be read leaves the statuses to Processed alone.
    std::map<std::int64_t, JournalEntry> journal;
    try {
        journal = DeliveryJournal(t.journal, DeliveryJournal::Mode::ExistingOnly).entries();
    } catch (const std::exception& e) {
        std::cerr << "postrix-queue: the delivery journal cannot be read: " << e.what() << "\n";
    }

    std::vector<ListedRow> rows;
    for (; !q.eof(); q.next()) {
        ListedRow r;
        r.id = q.fieldByName("ID").asInteger();
        r.processed = q.fieldByName("Processed").asBoolean();
        r.sendTime = q.fieldByName("SendTime").asString();
        r.to = q.fieldByName("ToAddr").asString();
        r.subject = q.fieldByName("Subject").asString();
        r.files = q.fieldByName("SentFiles").asString();
        const auto it = journal.find(r.id);
        addJournal(r, it == journal.end() ? nullptr : &it->second);
        if (o.has("--failed") && r.status != "refused" && r.status != "deferred")
            continue;
        rows.push_back(std::move(r));
    }
    if (o.has("--json"))
        printJson(rows);
    else
        printText(rows);
    return 0;
}

} // namespace postrix::queuetool
