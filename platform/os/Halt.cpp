// Ending the process from anywhere, nested message pumps included.
#include "platform/os/Halt.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace postrix {
namespace {

std::vector<std::function<void()>>& finalizers()
{
    static std::vector<std::function<void()>> list;
    return list;
}

} // namespace

void AddFinalizer(std::function<void()> finalizer) { finalizers().push_back(std::move(finalizer)); }

void Halt(int exitCode)
{
    auto& list = finalizers();
    while (!list.empty()) {
        const auto finalizer = std::move(list.back());
        list.pop_back();
        try {
            finalizer();
        } catch (...) {
            // the process ends anyway; one failed clean-up must not skip the others
        }
    }
    std::fflush(nullptr);
    // Not std::exit: static destructors would run under the live window system and event
    // loops, and nothing they would do is needed: every file was closed after its write.
    std::_Exit(exitCode);
}

} // namespace postrix
