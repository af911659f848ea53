// Journal calls that never raise, and the one report of a journal that does not work.
#include "dispatch/DispatchJournal.h"

#include "platform/Reporting.h"

namespace postrix {

DispatchJournal::DispatchJournal(std::optional<JournalPlace> place) : place_(std::move(place)) { open(); }

DispatchJournal::~DispatchJournal() = default;

// True when a journal is held. Without a place it never tries and reports nothing. After a failed
// open, each call tries again, but the failure is logged only once.
bool DispatchJournal::open()
{
    if (journal_ || !place_)
        return journal_ != nullptr;
    try {
        journal_ = std::make_unique<DeliveryJournal>(*place_, DeliveryJournal::Mode::CreateIfMissing);
    } catch (const std::exception& e) {
        report(e);
    }
    return journal_ != nullptr;
}

// Only this object's first failure reaches the log; later failures, whether of opening or writing,
// are dropped.
void DispatchJournal::report(const std::exception& e)
{
    if (reported_)
        return;
    reported_ = true;
    WriteMailLog(std::string("The delivery journal cannot be used, delivery goes on without it: ") + e.what());
}

// Runs one journal operation only when a journal is held, and turns a std::exception into the
// single report, so such failures never reach the caller.
template <typename Op>
void DispatchJournal::guarded(Op op)
{
    if (!journal_)
        return;
    try {
        op(*journal_);
    } catch (const std::exception& e) {
        report(e);
    }
}

std::optional<Claim> DispatchJournal::claim(std::int64_t id)
{
    if (!open())
        return std::nullopt;
    std::optional<Claim> result;
    guarded([&](DeliveryJournal& j) { result = j.claim(id, JournalNow()); });
    // Set even when the claim failed, so the first renewal comes a minute after the claim.
    lastRenewal_ = std::chrono::steady_clock::now();
    return result;
}

void DispatchJournal::renewIfDue(std::int64_t id)
{
    const auto now = std::chrono::steady_clock::now();
    // With a claim at 0 s, a call at 30 s does nothing; a call at 61 s renews and starts the next
    // minute.
    if (now - lastRenewal_ < std::chrono::minutes(1))
        return;
    lastRenewal_ = now;
    guarded([&](DeliveryJournal& j) { j.renewClaim(id, JournalNow()); });
}

void DispatchJournal::delivered(std::int64_t id, int code, const std::string& reply, const std::string& queueId)
{
    guarded([&](DeliveryJournal& j) { j.delivered(id, code, reply, queueId); });
}

void DispatchJournal::refused(std::int64_t id, std::optional<int> code, const std::string& reply)
{
    guarded([&](DeliveryJournal& j) { j.refused(id, code, reply); });
}

void DispatchJournal::deferred(std::int64_t id, std::optional<int> code, const std::string& reply, JournalTime next)
{
    guarded([&](DeliveryJournal& j) { j.deferred(id, code, reply, next); });
}

void DispatchJournal::recorded(std::int64_t id)
{
    guarded([&](DeliveryJournal& j) { j.recorded(id); });
}

void DispatchJournal::release(std::int64_t id)
{
    guarded([&](DeliveryJournal& j) { j.release(id); });
}

} // namespace postrix
