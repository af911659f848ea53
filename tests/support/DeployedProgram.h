// The program deployed as an operator would: a folder of its own with the binary, the
// queue tool, Quendral.ini, the databases (made by `postrix-queue init`) and the PEM
// folder, and a single-instance lock of its own (XDG_RUNTIME_DIR = <root>/run), so runs
// in parallel never meet. Tests start the program as a process, offscreen, and read what
// it leaves: the log, the queue, the journal through `postrix-queue list --json`.
#pragma once

#include "support/ScratchDir.h"
#include "support/ServerEnv.h"
#include "support/ToolProcess.h"

#include <QJsonArray>
#include <QProcess>
#include <QStringList>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace postrix::testenv {

struct ProgramOptions {
    int smtpPort = 0;
    std::string user;
    std::string password;
    // Becomes PEM/TrustedCABundle.pem (peer verification stays on).
    std::filesystem::path ca;
    // Lines of section "Email" besides VerifyPeer=1 (RetryDelaySeconds=1 ...).
    std::string email;
    // Lines of section "Database"; empty: file storage in the program's ADAT folder.
    std::string database;
};

class DeployedProgram {
    // First: the folder outlives everything below.
    ScratchDir scratch_{"postrix-run"};

public:
    explicit DeployedProgram(const ProgramOptions& options);
    // The folder is removed unless the test failed (then it is kept and its path printed).
    ~DeployedProgram();
    DeployedProgram(const DeployedProgram&) = delete;
    DeployedProgram& operator=(const DeployedProgram&) = delete;

    const std::filesystem::path root = scratch_.dir();

    // postrix-queue in the folder; `queue` expects exit code 0 and returns the output.
    ToolResult queueTool(const std::vector<std::string>& args) const;
    std::string queue(const std::vector<std::string>& args) const;
    // Queues a mail to <token>@example.test with the token as subject; returns its ID.
    std::int64_t add(const std::string& token) const;

    std::unique_ptr<QProcess> start(const QStringList& args = {}) const;
    std::string logText() const;
    // Waits until the log holds `text` at least `count` times.
    bool waitForLog(const std::string& text, int timeoutMs, int count = 1) const;
    // Processed flag per row (postrix-queue list).
    std::map<std::int64_t, int> processed() const;
    // postrix-queue list --json
    QJsonArray listJson() const;
    std::filesystem::path runFolder() const { return root / "run"; }
    // The saved-data database file (file storage).
    std::filesystem::path savedData() const { return root / "ADAT/QuendralData.mdb"; }
};

// The test Postfix's STARTTLS port and CA with the test login (`password` may be a wrong
// one), or the `port` and `ca` of another server; `emailKeys` go to section "Email".
ProgramOptions PostfixLogin(const std::string& password, int port = smtpPortStartTls(),
                            const std::filesystem::path& ca = caFile(), const std::string& emailKeys = "");

void WriteBytes(const std::filesystem::path& file, const std::string& bytes);

} // namespace postrix::testenv
