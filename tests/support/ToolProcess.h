// Runs one of the project's command-line tools (built into the build folder) as a child
// process, so tests see exactly what an operator sees: exit status, stdout and stderr;
// and a scratch folder for the files handed to it.
#pragma once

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

// A fresh folder under the temporary directory, removed with everything in it.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // Writes the bytes into the named file and returns its path.
    std::string write(const std::string& name, const std::string& bytes) const;
    std::string path(const std::string& name) const { return (FDir / name).string(); }
    const std::filesystem::path& dir() const { return FDir; }

private:
    std::filesystem::path FDir;
};

} // namespace postrix::testenv
