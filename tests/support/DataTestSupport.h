// A program folder in a temporary directory (binary folder with Quendral.ini, data
// folder) and recorders for the banner, the log and message boxes, so a test can run
// the data module's start-up and see every report it made.
#pragma once

#include "data/Connection.h"
#include "platform/MessageBox.h"
#include "platform/Reporting.h"
#include "support/ScratchDir.h"

#include <QProcess>

#include <filesystem>
#include <string>
#include <vector>

namespace postrix::test {

struct Reports {
    std::vector<std::string> banners;
    std::vector<std::string> logs;
    std::vector<MessageBoxRequest> boxes;
    MsgBoxResult answer = MsgBoxResult::No; // for Yes/No boxes
};

class ProgramFolder {
    // First: the folder outlives everything below.
    testenv::ScratchDir scratch_{"postrix-data"};

public:
    // Writes Quendral.ini (the given text) beside a fake executable folder and opens the
    // run's configuration object on it; reports go to `reports` until destruction.
    explicit ProgramFolder(const std::string& iniText = "");
    ~ProgramFolder();
    ProgramFolder(const ProgramFolder&) = delete;
    ProgramFolder& operator=(const ProgramFolder&) = delete;

    std::string root;    // ends with '/'
    std::string exe;     // root + "bin/"
    std::string iniFile; // exe + "Quendral.ini"
    Reports reports;

    std::string iniText() const;
    void writeIni(const std::string& text);
    void reopenConfig();

private:
    TextSink oldLog_, oldBanner_;
    MessageBoxFunction oldBox_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// Runs statements on a fresh connection to the SQLite file (created if needed).
void RunSqlite(const std::string& file, const std::vector<std::string>& statements);
std::string JetString(const std::string& file);

// Another process holding the SQLite file locked (an exclusive transaction) for `seconds`,
// as a producer does while it writes. held() tells whether it got the lock; the destructor
// waits for the holder to end.
class SqliteLockHolder {
public:
    SqliteLockHolder(const std::string& file, int seconds);
    ~SqliteLockHolder();
    SqliteLockHolder(const SqliteLockHolder&) = delete;
    SqliteLockHolder& operator=(const SqliteLockHolder&) = delete;
    bool held() const { return held_; }

private:
    QProcess process_;
    bool held_ = false;
};

} // namespace postrix::test
