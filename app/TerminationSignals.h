// SIGTERM and SIGINT as events of the event loop, so a service manager (or Ctrl+C) ends
// the program in order: the signal handler only writes the signal's number to a pipe, and
// the loop calls `onSignal` with it, outside any signal context.
#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

namespace postrix {

class TerminationSignals {
public:
    // One instance per process. Until it is made, the signals end the process at once.
    explicit TerminationSignals(std::function<void(int signal)> onSignal);
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

private:
    std::function<void(int)> onSignal_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

// "SIGTERM", "SIGINT", ...
const char* SignalName(int signal);

} // namespace postrix
