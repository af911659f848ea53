// The journal file, its one table, claims and outcomes. Times are Unix seconds; every
// change is one statement or one IMMEDIATE transaction, so two processes that share the
// file never interleave inside a claim.
#include "data/DeliveryJournal.h"

#include "data/QuendralConfig.h"
#include "platform/os/SystemInfo.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace postrix {
namespace {

namespace fs = std::filesystem;

// The column order is the index order entryFrom reads (0 to 12); claim appends claim_host,
// claim_pid and claim_started as 13 to 15.
constexpr const char* kColumns =
    "id, status, recorded, attempts, deferrals, first_attempt, last_attempt, next_attempt, last_code, last_reply, "
    "queue_id, claim_owner, claim_expires";

// The key (source, id) lets the rows of several saved-data stores share one journal file; only
// claim_owner and claim_expires are read into an entry, while the other claim columns serve the
// holder check in claim.
constexpr const char* kSchema =
    "create table if not exists delivery ("
    " source text not null,"
    " id integer not null,"
    " status text not null default 'pending',"
    " recorded integer not null default 0,"
    " attempts integer not null default 0,"
    " deferrals integer not null default 0,"
    " first_attempt integer, last_attempt integer, next_attempt integer,"
    " last_code integer, last_reply text, queue_id text,"
    " claim_owner text, claim_host text, claim_pid integer, claim_started integer, claim_expires integer,"
    " primary key (source, id))";

// Null, text or a double give nullopt, so a missing time or code stays empty.
std::optional<std::int64_t> optionalInt(const DbValue& v)
{
    if (const auto* i = std::get_if<std::int64_t>(&v))
        return *i;
    return std::nullopt;
}

std::string text(const DbValue& v)
{
    if (const auto* s = std::get_if<std::string>(&v))
        return *s;
    return {};
}

DbValue orNull(const std::optional<int>& v) { return v ? DbValue(std::int64_t{*v}) : DbValue(); }

// Any unknown or null status reads as Pending.
DeliveryStatus statusFrom(const std::string& name)
{
    if (name == "deferred")
        return DeliveryStatus::Deferred;
    if (name == "delivered")
        return DeliveryStatus::Delivered;
    if (name == "refused")
        return DeliveryStatus::Refused;
    return DeliveryStatus::Pending;
}

JournalEntry entryFrom(const std::vector<DbValue>& r)
{
    JournalEntry e;
    e.id = optionalInt(r[0]).value_or(0);
    e.status = statusFrom(text(r[1]));
    // recorded is stored as 0/1; null counts as not recorded.
    e.recorded = optionalInt(r[2]).value_or(0) != 0;
    e.attempts = static_cast<int>(optionalInt(r[3]).value_or(0));
    e.deferrals = static_cast<int>(optionalInt(r[4]).value_or(0));
    e.firstAttempt = optionalInt(r[5]);
    e.lastAttempt = optionalInt(r[6]);
    e.nextAttempt = optionalInt(r[7]);
    if (const auto code = optionalInt(r[8]))
        e.lastCode = static_cast<int>(*code);
    e.lastReply = text(r[9]);
    e.queueId = text(r[10]);
    e.claimOwner = text(r[11]);
    e.claimExpires = optionalInt(r[12]);
    return e;
}

// The start time of a process in clock ticks after boot (field 22 of /proc/<pid>/stat),
// or nullopt when no such process runs.
std::optional<std::int64_t> processStart(std::int64_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line))
        return std::nullopt;
    // The name in parentheses may hold blanks and ')': the fields follow the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // The first token after ')' is field 3, hence the count from 3: in "1234 (my prog) S 1 ...",
    // "S" is field 3, and the twentieth token is field 22.
    for (int n = 3; n <= 22 && fields >> field; ++n)
        if (n == 22)
            return std::stoll(field);
    return std::nullopt;
}

std::string programName()
{
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    // When /proc/self/comm cannot be read, the name falls back to "postrix".
    return name.empty() ? "postrix" : name;
}

// The file with its folder, owner-only; an existing file keeps its mode.
void createOwnerOnly(const std::string& file)
{
    const fs::path folder = fs::path(file).parent_path();
    std::error_code ec;
    // Only the last folder level is made, owner-only; EEXIST is accepted for a folder another
    // process made in the meantime.
    if (!folder.empty() && !fs::is_directory(folder, ec) && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw DatabaseError("cannot create the folder " + folder.string() + ": " + std::strerror(errno));
    // O_CREAT without O_TRUNC leaves an existing journal's contents as they are; 0600 applies only
    // to a newly made file.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw DatabaseError("cannot create " + file + ": " + std::strerror(errno));
    ::close(fd);
}

} // namespace

JournalPlace DeliveryJournalPlace(const QuendralConfig& config, const std::string& executableFolder)
{
    JournalPlace p;
    // executableFolder is joined as given, with no separator added.
    p.file = executableFolder + "LOG/postrix-journal.sqlite";
    // The source keys the rows of one saved-data store: the server and database name, or the data
    // file's absolute path.
    if (config.MsSqlServer) {
        p.source = "server:" + config.SqlServerName + "/" + config.MsSqlDbName;
    } else {
        std::error_code ec;
        const fs::path file = fs::path(config.DataPath + config.DataMdbName);
        // weakly_canonical resolves the existing part of the path, so the same file reached
        // through different relative paths or links gets one source; when the result is empty the
        // path is used as written.
        const fs::path absolute = fs::weakly_canonical(fs::absolute(file, ec), ec);
        p.source = "file:" + (absolute.empty() ? file : absolute).string();
    }
    return p;
}

std::string_view DeliveryStatusName(DeliveryStatus status)
{
    switch (status) {
    case DeliveryStatus::Pending: return "pending";
    case DeliveryStatus::Deferred: return "deferred";
    case DeliveryStatus::Delivered: return "delivered";
    case DeliveryStatus::Refused: return "refused";
    }
    return "pending";
}

JournalTime JournalNow()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string FormatIso8601(JournalTime t)
{
    // localtime_r gives local time, so %z carries the local offset.
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm local{};
    ::localtime_r(&tt, &local);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &local);
    std::string s(buf);
    if (s.size() >= 5)
        s.insert(s.size() - 2, ":"); // +0100 -> +01:00
    return s;
}

ProcessIdentity ProcessIdentity::current()
{
    ProcessIdentity p;
    p.host = HostName();
    p.pid = ::getpid();
    // started is 0 when the process's stat cannot be read; endedOnThisHost and the claim check
    // compare against this value.
    p.started = processStart(p.pid).value_or(0);
    p.program = programName();
    return p;
}

std::string ProcessIdentity::name() const { return program + "[" + std::to_string(pid) + "]@" + host; }

// A holder on another host cannot be checked, so it counts as running. On this host it has ended
// when its pid is gone or now belongs to a process with another start time, which catches a reused
// pid.
bool ProcessIdentity::endedOnThisHost() const
{
    if (host != HostName())
        return false;
    const auto start = processStart(pid);
    return !start || *start != started;
}

DeliveryJournal::DeliveryJournal(JournalPlace place, Mode mode, ProcessIdentity self)
    : place_(std::move(place)), self_(std::move(self))
{
    try {
        std::error_code ec;
        // ExistingOnly with no file leaves db_ empty: every later write then does nothing, claim
        // always grants, and the read methods return nothing.
        if (mode == Mode::ExistingOnly && !fs::exists(place_.file, ec))
            return;
        if (mode == Mode::CreateIfMissing)
            createOwnerOnly(place_.file);
        db_ = OpenSqliteBackend(place_.file, {kLockWaitSeconds, kLockWaitSeconds});
        // Readers (postrix-queue, a second copy) never wait for a writer.
        db_->query("pragma journal_mode=wal", {});
        db_->execute("pragma synchronous=normal", {});
        // The table is created only in CreateIfMissing mode; ExistingOnly expects a file that
        // already holds it.
        if (mode == Mode::CreateIfMissing)
            db_->execute(kSchema, {});
    } catch (const std::exception& e) {
        db_.reset();
        // fail rethrows as DatabaseError naming the file, so the constructor never returns with a
        // half-opened db_.
        fail(e);
    }
}

DeliveryJournal::~DeliveryJournal() = default;

void DeliveryJournal::fail(const std::exception& e) const
{
    const std::string what = e.what();
    if (what.find(place_.file) != std::string::npos)
        throw DatabaseError(what);
    throw DatabaseError(place_.file + ": " + what);
}

void DeliveryJournal::run(const std::string& sql, const DbParams& params)
{
    if (!db_)
        return;
    try {
        db_->execute(sql, params);
    } catch (const std::exception& e) {
        fail(e);
    }
}

Claim DeliveryJournal::claim(std::int64_t id, JournalTime now)
{
    // Without a journal the claim is granted with a fresh entry, so delivery goes on unrecorded.
    if (!db_) {
        JournalEntry e;
        e.id = id;
        return {ClaimResult::Claimed, e};
    }
    try {
        // begin immediate takes the write lock at once, so the insert, the holder check and the
        // update below form one step that no other process can enter midway.
        db_->execute("begin immediate", {});
        try {
            // The first claim of an id creates its row with the schema defaults; later claims
            // leave the row as it is.
            db_->execute("insert or ignore into delivery (source, id) values (?, ?)", {place_.source, id});
            const ResultSet rs = db_->query("select " + std::string(kColumns) +
                                                ", claim_host, claim_pid, claim_started from delivery"
                                                " where source = ? and id = ?",
                                            {place_.source, id});
            const auto& row = rs.rows.at(0);
            JournalEntry e = entryFrom(row);
            ProcessIdentity holder{text(row[13]), optionalInt(row[14]).value_or(0), optionalInt(row[15]).value_or(0),
                                   e.claimOwner};
            const bool mine = holder.host == self_.host && holder.pid == self_.pid && holder.started == self_.started;
            // A claim is held when it names another process, has not expired and its holder is not
            // known to have ended. A claim taken at 1000 expires at 1000 + kClaimSeconds, and a
            // second process asking at that very second no longer finds it held. A claim this same
            // process holds (host, pid and start all equal) is granted again.
            const bool held =
                !e.claimOwner.empty() && !mine && e.claimExpires.value_or(0) > now && !holder.endedOnThisHost();
            // A delivered row still held is being recorded by its holder.
            ClaimResult result = ClaimResult::Claimed;
            // Held is checked before Delivered, so a delivered row whose holder still has it
            // reports HeldElsewhere.
            if (held)
                result = ClaimResult::HeldElsewhere;
            else if (e.status == DeliveryStatus::Delivered)
                result = ClaimResult::AlreadyDelivered;
            else
                db_->execute("update delivery set claim_owner = ?, claim_host = ?, claim_pid = ?, claim_started = ?,"
                             " claim_expires = ?, attempts = attempts + 1, first_attempt = coalesce(first_attempt, ?),"
                             " last_attempt = ? where source = ? and id = ?",
                             {self_.name(), self_.host, self_.pid, self_.started, now + kClaimSeconds, now, now,
                              place_.source, id});
            db_->execute("commit", {});
            // The returned entry is brought in line with the update here instead of reading the
            // row again; AlreadyDelivered and HeldElsewhere return the row as read.
            if (result == ClaimResult::Claimed) {
                ++e.attempts;
                e.firstAttempt = e.firstAttempt.value_or(now);
                e.lastAttempt = now;
                e.claimOwner = self_.name();
                e.claimExpires = now + kClaimSeconds;
            }
            return {result, e};
        } catch (...) {
            try {
                // The original exception is rethrown whether or not rollback succeeds.
                db_->execute("rollback", {});
            } catch (...) {
                // the failure that brought us here is the one to report
            }
            throw;
        }
    } catch (const std::exception& e) {
        fail(e);
    }
}

void DeliveryJournal::renewClaim(std::int64_t id, JournalTime now)
{
    // Renewal and release match the holder by pid and host only, so they change nothing on a row
    // another process holds.
    run("update delivery set claim_expires = ? where source = ? and id = ? and claim_pid = ? and claim_host = ?",
        {now + kClaimSeconds, place_.source, id, self_.pid, self_.host});
}

void DeliveryJournal::release(std::int64_t id)
{
    run("update delivery set claim_owner = null, claim_host = null, claim_pid = null, claim_started = null,"
        " claim_expires = null where source = ? and id = ? and claim_pid = ? and claim_host = ?",
        {place_.source, id, self_.pid, self_.host});
}

void DeliveryJournal::delivered(std::int64_t id, int code, const std::string& reply, const std::string& queueId)
{
    // delivered and refused leave the claim in place; recorded later sets recorded to 1 and clears
    // it. An empty queue id is stored as null.
    run("update delivery set status = 'delivered', recorded = 0, last_code = ?, last_reply = ?, queue_id = ?,"
        " next_attempt = null where source = ? and id = ?",
        {std::int64_t{code}, reply, queueId.empty() ? DbValue() : DbValue(queueId), place_.source, id});
}

void DeliveryJournal::refused(std::int64_t id, std::optional<int> code, const std::string& reply)
{
    run("update delivery set status = 'refused', recorded = 0, last_code = ?, last_reply = ?, next_attempt = null"
        " where source = ? and id = ?",
        {orNull(code), reply, place_.source, id});
}

void DeliveryJournal::deferred(std::int64_t id, std::optional<int> code, const std::string& reply, JournalTime next)
{
    // A deferral gives up the claim at once, so any process may claim the row again.
    run("update delivery set status = 'deferred', recorded = 0, deferrals = deferrals + 1, last_code = ?,"
        " last_reply = ?, next_attempt = ?, claim_owner = null, claim_host = null, claim_pid = null,"
        " claim_started = null, claim_expires = null where source = ? and id = ?",
        {orNull(code), reply, next, place_.source, id});
}

void DeliveryJournal::recorded(std::int64_t id)
{
    run("update delivery set recorded = 1, claim_owner = null, claim_host = null, claim_pid = null,"
        " claim_started = null, claim_expires = null where source = ? and id = ?",
        {place_.source, id});
}

bool DeliveryJournal::requeue(std::int64_t id)
{
    if (!db_)
        return false;
    try {
        // The claim columns and attempts are left as they are.
        db_->execute("update delivery set status = 'pending', recorded = 0, deferrals = 0, next_attempt = null"
                     " where source = ? and id = ?",
                     {place_.source, id});
        // An update of an absent id changes nothing without error, so a select decides the result:
        // false when this source never had the id.
        return !db_->query("select 1 from delivery where source = ? and id = ?", {place_.source, id}).rows.empty();
    } catch (const std::exception& e) {
        fail(e);
    }
}

std::optional<JournalEntry> DeliveryJournal::entry(std::int64_t id)
{
    if (!db_)
        return std::nullopt;
    try {
        const ResultSet rs = db_->query(
            "select " + std::string(kColumns) + " from delivery where source = ? and id = ?", {place_.source, id});
        if (rs.rows.empty())
            return std::nullopt;
        return entryFrom(rs.rows[0]);
    } catch (const std::exception& e) {
        fail(e);
    }
}

std::map<std::int64_t, JournalEntry> DeliveryJournal::entries()
{
    std::map<std::int64_t, JournalEntry> all;
    if (!db_)
        return all;
    try {
        // Only this source's rows are read; ids are unique within a source by the primary key, so
        // emplace never drops one.
        const ResultSet rs =
            db_->query("select " + std::string(kColumns) + " from delivery where source = ?", {place_.source});
        for (const auto& row : rs.rows) {
            JournalEntry e = entryFrom(row);
            all.emplace(e.id, std::move(e));
        }
    } catch (const std::exception& e) {
        fail(e);
    }
    return all;
}

} // namespace postrix
