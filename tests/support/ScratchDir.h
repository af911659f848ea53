// Temporary folders for tests, the one way a test makes one: a fresh private folder under
// the system's temporary folder, removed with everything in it (unless kept for a look
// after a failure), and the same folder made the process's working folder for the test's
// lifetime (the program finds its TLS files relative to the working folder).
#pragma once

#include <filesystem>
#include <string>

namespace postrix::testenv {

class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix = "postrix-test");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // Writes the bytes into the named file and returns its path.
    std::string write(const std::string& name, const std::string& bytes) const;
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    const std::filesystem::path& dir() const { return dir_; }
    // Leaves the folder in place at destruction (a failed test's evidence).
    void keep() { keep_ = true; }

private:
    std::filesystem::path dir_;
    bool keep_ = false;
};

// A scratch folder that is the working folder until destruction.
class ScratchWorkingDir : public ScratchDir {
public:
    explicit ScratchWorkingDir(const std::string& prefix = "postrix-test");
    ~ScratchWorkingDir();

private:
    std::filesystem::path previous_;
};

} // namespace postrix::testenv
