// A deployed program folder for the tests that run the real program as a process:
// the binary and the queue tool, Quendral.ini, the databases (Settings pointing at a
// given SMTP port with the test login), the PEM folder, and a single-instance lock of
// its own so that runs in parallel do not meet. The folder is removed after a passing
// test and kept (its path printed) after a failing one.
#pragma once

#include "support/ServerEnv.h"

#include <QProcess>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace postrix::runtest {

void writeFile(const std::filesystem::path& p, const std::string& bytes);

struct ProgramFolder {
    // Settings point at `port` on localhost; PEM/TrustedCABundle.pem is `ca`; `emailKeys`
    // are added to section [Email] of Quendral.ini.
    explicit ProgramFolder(const std::string& password, int port = testenv::smtpPortStartTls(),
                           const std::filesystem::path& ca = testenv::caFile(), const std::string& emailKeys = "");
    ~ProgramFolder();

    // Runs postrix-queue in the folder; returns its standard output.
    std::string queue(const std::vector<std::string>& args);
    // Starts the program offscreen in the folder.
    std::unique_ptr<QProcess> start();
    // Every log file's text.
    std::string logText() const;
    // Processed flag per row, from the queue tool's list.
    std::map<int, int> processed();
    // The saved-data database file (SQLite).
    std::filesystem::path savedData() const { return root / "ADAT/QuendralData.mdb"; }

    std::filesystem::path root;
};

// Whether the log holds `text` within `ms` milliseconds.
bool waitForLog(const ProgramFolder& f, const std::string& text, int ms);

} // namespace postrix::runtest
