// The program's one way to end at once: runs the registered finalizers (newest first) and
// ends the process with the given exit code, without returning to any caller and without
// unwinding nested event loops. Used for the end-program message, for a second copy and
// for the configuration problems that end the start.
#pragma once

#include <functional>

namespace postrix {

// Registers clean-up that must run before the process ends (closing the single-instance
// lock, for example).
void AddFinalizer(std::function<void()> finalizer);

[[noreturn]] void Halt(int exitCode = 0);

} // namespace postrix
