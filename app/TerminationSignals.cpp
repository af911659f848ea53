// The self-pipe behind TerminationSignals.
#include "app/TerminationSignals.h"

#include <QSocketNotifier>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace postrix {
namespace {

// Kept at file scope because the signal handler cannot reach the instance. Index 0 is the read end
// and index 1 the write end. A value of -1 means no instance is installed, which the constructor
// checks.
int pipeFds[2] = {-1, -1};
constexpr int kSignals[] = {SIGTERM, SIGINT};

// Saves and restores errno because the write may change it under the interrupted code. It writes
// one byte holding the signal number and ignores the result: with O_NONBLOCK a full pipe drops the
// byte rather than blocking inside the handler.
extern "C" void onTerminationSignal(int signal)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], &byte, 1);
    errno = saved;
}

} // namespace

TerminationSignals::TerminationSignals(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal))
{
    if (pipeFds[0] >= 0)
        throw std::logic_error("TerminationSignals is installed already");
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    notifier_ = std::make_unique<QSocketNotifier>(pipeFds[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] {
        unsigned char byte = 0;
        // The non-blocking read end makes this loop stop on an empty pipe instead of stalling the
        // event loop. Several signals that arrive before one wake-up are each delivered.
        while (::read(pipeFds[0], &byte, 1) == 1)
            if (onSignal_)
                onSignal_(byte);
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets system calls that the signal interrupts resume rather than fail.
    action.sa_flags = SA_RESTART;
    for (int s : kSignals)
        ::sigaction(s, &action, nullptr);
}

TerminationSignals::~TerminationSignals()
{
    // Default handling comes back before the pipe closes, so a late signal never writes to a
    // closed descriptor. The -1 reset below lets a new instance be made.
    for (int s : kSignals)
        std::signal(s, SIG_DFL);
    notifier_.reset();
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    pipeFds[0] = pipeFds[1] = -1;
}

const char* SignalName(int signal)
{
    switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    default: return "signal";
    }
}

} // namespace postrix
