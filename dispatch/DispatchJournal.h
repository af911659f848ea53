// The dispatch's hold on the delivery journal (data/DeliveryJournal.h). A journal that
// cannot be opened or written never stops delivery: every call here returns normally,
// the first failure is written to the log once (with the file and the reason), and the
// journal is opened again at the next claim, so a journal that comes back is used again.
#pragma once

#include "data/DeliveryJournal.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace postrix {

class DispatchJournal {
public:
    // Without a place there is no journal (and nothing is reported).
    explicit DispatchJournal(std::optional<JournalPlace> place);
    ~DispatchJournal();

    // nullopt when the journal could not answer: the caller goes on as if claimed.
    std::optional<Claim> claim(std::int64_t id);
    // Extends this copy's claim at most once a minute, while a session runs.
    void renewIfDue(std::int64_t id);
    void delivered(std::int64_t id, int code, const std::string& reply, const std::string& queueId);
    void refused(std::int64_t id, std::optional<int> code, const std::string& reply);
    void deferred(std::int64_t id, std::optional<int> code, const std::string& reply, JournalTime next);
    void recorded(std::int64_t id);
    void release(std::int64_t id);

private:
    template <typename Op>
    void guarded(Op op);
    bool open();
    void report(const std::exception& e);

    std::optional<JournalPlace> place_;
    std::unique_ptr<DeliveryJournal> journal_;
    bool reported_ = false;
    std::chrono::steady_clock::time_point lastRenewal_{};
};

} // namespace postrix
