// The delivery journal: what the program knows about a queued row beyond Quendral's
// Processed flag (attempts, outcome, last reply, next attempt, the server's queue id),
// in an SQLite file of the program's own in its LOG/ folder, keyed by the saved-data
// database the row came from and the row's ID. Quendral's tables are never touched here.
//
// Promises:
// - the file is created owner-only (0600), and only in the mode that may create it;
// - at most one live process holds the claim on a row: a claim names its process (host,
//   pid and the process's start time) and expires; the claim of a process that has ended
//   on this host is void at once, so a copy killed mid-session blocks nothing;
// - a row the journal holds as delivered is never claimed again until it is requeued,
//   so a mail whose final reply was 250 does not go out a second time;
// - every failure raises DatabaseError naming the file; nothing here retries or logs.
#pragma once

#include "data/Backend.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace postrix {

class QuendralConfig;

// Where the journal of a saved-data database lives, and the key its rows are filed under.
struct JournalPlace {
    std::string file;
    std::string source;
};

// The one derivation of both, for the program and for postrix-queue: the file is
// <executableFolder>LOG/postrix-journal.sqlite; the source names the saved-data file (its
// absolute path) or the server database (server and database name, no login).
JournalPlace DeliveryJournalPlace(const QuendralConfig& config, const std::string& executableFolder);

enum class DeliveryStatus { Pending, Deferred, Delivered, Refused };
std::string_view DeliveryStatusName(DeliveryStatus status);

// Seconds since the Unix epoch.
using JournalTime = std::int64_t;
JournalTime JournalNow();
// "2026-12-11T14:05:09+01:00", in local time.
std::string FormatIso8601(JournalTime t);

struct JournalEntry {
    std::int64_t id = 0;
    DeliveryStatus status = DeliveryStatus::Pending;
    bool recorded = false; // the completion statement ran for the outcome
    int attempts = 0;
    int deferrals = 0; // transient failures since the row was last requeued
    std::optional<JournalTime> firstAttempt;
    std::optional<JournalTime> lastAttempt;
    std::optional<JournalTime> nextAttempt;
    std::optional<int> lastCode;
    std::string lastReply;
    std::string queueId;
    std::string claimOwner; // empty when no process holds the row
    std::optional<JournalTime> claimExpires;
};

struct ProcessIdentity {
    std::string host;
    std::int64_t pid = 0;
    std::int64_t started = 0; // the process's start, in clock ticks after boot
    std::string program;

    static ProcessIdentity current();
    // "postrix[1234]@plant1"
    std::string name() const;
    // True only when it can be told: the process ran on this host and no process with
    // its pid and start time runs here any more.
    bool endedOnThisHost() const;
};

enum class ClaimResult { Claimed, HeldElsewhere, AlreadyDelivered };

struct Claim {
    ClaimResult result;
    JournalEntry entry; // as it stands after the claim
};

class DeliveryJournal {
public:
    enum class Mode { CreateIfMissing, ExistingOnly };
    // How long a claim holds without being renewed.
    static constexpr JournalTime kClaimSeconds = 300;
    // How long a statement waits for another process's lock on the file.
    static constexpr int kLockWaitSeconds = 2;

    // Opens the journal (creating the file, its folder and its table in CreateIfMissing
    // mode). In ExistingOnly mode a missing file is no error: the journal is then empty
    // and changes nothing. Raises DatabaseError.
    DeliveryJournal(JournalPlace place, Mode mode, ProcessIdentity self = ProcessIdentity::current());
    ~DeliveryJournal();
    DeliveryJournal(const DeliveryJournal&) = delete;
    DeliveryJournal& operator=(const DeliveryJournal&) = delete;

    const JournalPlace& place() const { return place_; }
    const ProcessIdentity& self() const { return self_; }
    bool present() const { return db_ != nullptr; }

    // A new attempt on the row: claims it for this process until now + kClaimSeconds and
    // counts the attempt. A row held by another live process, or held as delivered, is
    // left as it is.
    Claim claim(std::int64_t id, JournalTime now);
    void renewClaim(std::int64_t id, JournalTime now);
    void release(std::int64_t id);

    // The outcome of this process's attempt. `delivered` keeps the claim (the completion
    // statement follows); `deferred` counts a transient failure and releases the claim.
    void delivered(std::int64_t id, int code, const std::string& reply, const std::string& queueId);
    void refused(std::int64_t id, std::optional<int> code, const std::string& reply);
    void deferred(std::int64_t id, std::optional<int> code, const std::string& reply, JournalTime next);
    // The completion statement ran for the outcome: the row is done; the claim is released.
    void recorded(std::int64_t id);

    // Back to pending with no schedule (postrix-queue requeue). Returns whether the
    // journal held the row.
    bool requeue(std::int64_t id);

    std::optional<JournalEntry> entry(std::int64_t id);
    std::map<std::int64_t, JournalEntry> entries();

private:
    JournalPlace place_;
    ProcessIdentity self_;
    std::unique_ptr<DbBackend> db_;

    void run(const std::string& sql, const DbParams& params);
    [[noreturn]] void fail(const std::exception& e) const;
};

} // namespace postrix
