// Runs one of the project's command-line tools (built into the build folder) as a child
// process, so tests see exactly what an operator sees: exit status, stdout and stderr;
// and a scratch folder for the files handed to it.
#pragma once

#include "support/ScratchDir.h"

#include <filesystem>
#include <string>
#include <utility>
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

// Where and how runProgram starts its child: the working folder (empty: this process's)
// and variables added to this process's environment.
// Every member has an initializer, so a designated initializer may leave any of them out.
struct ProgramSetup {
    std::filesystem::path workingDir{};
    std::vector<std::pair<std::string, std::string>> environment{};
    std::string input{};
    int timeoutMs = 60000;
};

// Any program (a path, or a name looked up in PATH), as runTool runs the tools.
ToolResult runProgram(const std::string& program, const std::vector<std::string>& args, const ProgramSetup& setup = {});

} // namespace postrix::testenv
