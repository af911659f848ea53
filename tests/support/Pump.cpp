// See Pump.h.
#include "support/Pump.h"

#include "platform/MessageWindow.h"

#include <chrono>

namespace postrix::test {

bool pumpUntil(const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // done() is checked before the deadline, so a condition that already holds returns true even
    // with a zero timeout.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        waitAndProcessMessages(5);
    }
    return true;
}

void pumpFor(int ms)
{
    // done never holds, so this always runs the full time.
    pumpUntil([] { return false; }, ms);
}

} // namespace postrix::test
