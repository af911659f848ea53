// One running copy of the program per user. The named mutex "POSTRIX MUTEX" is a lock
// file held with a shared flock by every copy that runs, so it exists while any copy holds
// it; a copy that finds it held is a second copy. Each running copy listens on a local
// socket of its own beside the lock file, through which a second copy asks it to bring
// its window to the front and activate it.
#pragma once

#include <functional>
#include <memory>
#include <string>

class QLocalServer;

namespace postrix {

class SingleInstance {
public:
    static constexpr const char* kMutexName = "POSTRIX MUTEX";

    // $XDG_RUNTIME_DIR when set, else the system's temporary folder.
    static std::string defaultFolder();

    // Joins the lock (creating it when no copy holds it). A lock that cannot be made at
    // all counts as held by another copy.
    explicit SingleInstance(std::string name = kMutexName, std::string folder = defaultFolder());
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when another copy held the lock when this one joined it.
    bool anotherCopyRunning() const { return anotherCopyRunning_; }

    // Accepts activation requests from later copies; `onActivate` runs later from the
    // event loop, after the request has been answered and its connection let go.
    // Needs a running Qt event loop to deliver them.
    void listen(std::function<void()> onActivate);

    // Asks a running copy (any that listens) to activate its window; waits at most
    // `timeoutMs` for each copy tried. True when a copy confirmed the request.
    bool askRunningCopyToActivate(int timeoutMs = 1000) const;

private:
    std::string base_; // folder + file stem, shared by the lock and the sockets
    int lockFd_ = -1;
    bool anotherCopyRunning_ = false;
    std::unique_ptr<QLocalServer> server_;
    std::function<void()> onActivate_;
};

// The start-up guard: returns the instance to keep for the whole run, or nullptr when this
// copy must end (exit code 0, no window). A second copy ends unless `firstArgument` is
// exactly "restart"; before it ends it asks the running copy to come to the front and
// waits 200 ms.
std::unique_ptr<SingleInstance> RunSingleInstanceGuard(const std::string& firstArgument,
                                                       std::string folder = SingleInstance::defaultFolder());

} // namespace postrix
