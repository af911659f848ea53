// Running the test thread's event loop while a test waits: the client, its socket and the
// servers' replies all arrive as events, so a test that waits must keep the loop turning.
#pragma once

#include <functional>

namespace postrix::test {

// Turns the loop until done() holds (true) or timeoutMs has passed (false).
bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 5000);
// Turns the loop for ms milliseconds, e.g. to show that nothing more arrives.
void pumpFor(int ms);

} // namespace postrix::test
