// Runs one of the project's command-line tools (built into the build folder) as a child
// process, so tests see exactly what an operator sees: exit status, stdout and stderr;
// and a scratch folder for the files handed to it.
#pragma once

#include "support/ScratchDir.h"

#include <filesystem>
#include <string>
#include <vector>

namespace postrix::testenv {

struct ToolResult {
    int exitCode = -1; // -1 when the tool did not start, crashed or hung
    std::string out;
    std::string err;
};

// Feeds `input` to the tool's standard input and waits for it (at most timeoutMs).
ToolResult runTool(const std::string& tool, const std::vector<std::string>& args, const std::string& input = {},
                   int timeoutMs = 60000);

} // namespace postrix::testenv
