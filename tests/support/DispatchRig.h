// A program folder for the dispatch in this process: Quendral.ini, the two SQLite
// databases with Settings (one row pointing at a given SMTP port) and SentEmail, the PEM
// folder, the data module, a windowless view and the dispatcher. The working folder is
// the program folder while the rig lives (the TLS files are found relative to it).
#pragma once

#include "data/DataModule.h"
#include "dispatch/MailDispatcher.h"
#include "platform/MessageWindow.h"
#include "platform/Reporting.h"
#include "support/ProgramSession.h"
#include "support/ScratchDir.h"

#include <QTimer>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace postrix::test {

// The window as the dispatch sees it, recording what happens to it.
class HeadlessView final : public DispatchView, public MessageWindow {
public:
    HeadlessView();
    std::function<void()> sendNextEmail; // WM_USER + 1 lands here, from the event loop
    bool ended = false;
    int beeps = 0;
    int sendNextPosted = 0;
    std::int64_t progressMax = 0;
    QTimer watchdog;

    void ClearStatus() override {}
    void ShowStatus() override {}
    void HideSession() override {}
    void SetProgressPosition(std::int64_t p) override { progress_ = p; }
    std::int64_t ProgressPosition() const override { return progress_; }
    void SetProgressMax(std::int64_t m) override { progressMax = m; }
    void ShowProgress() override {}
    void Beep() override { ++beeps; }
    QTimer& EmailTimeOut() override { return watchdog; }
    void PostSendNextEmail() override;
    void EndProgram() override { ended = true; }

protected:
    void handleMessage(unsigned msg, std::intptr_t, std::intptr_t) override;

private:
    std::int64_t progress_ = 0;
};

struct QueuedMail {
    std::string to = "operator@example.test";
    std::string subject = "Test";
    std::string body = "Hello";
    std::string files; // SentFiles, lines separated by CR LF
};

struct SmtpSettings {
    std::string host = "127.0.0.1";
    std::string port;
    std::string user = "quendral";
    std::string password = "secret";
    std::optional<std::string> localPort = std::string(); // empty: any port
    std::optional<std::string> hdrFrom = std::string("Quendral <quendral@example.test>");
};

// The default settings, pointed at the fake server.
inline SmtpSettings At(const FakePeer& peer)
{
    SmtpSettings s;
    s.port = peer.port();
    return s;
}

class DispatchRig {
    // First: the folder outlives everything below and is the working folder meanwhile.
    testenv::ScratchWorkingDir scratch_{"postrix-dispatch"};

public:
    // The dispatch settings start as the program's defaults, except: no pause before the
    // completion, the test PKI's pass phrase, and the journal in <root>/LOG/.
    using Tweak = std::function<void(DispatchSettings&)>;
    explicit DispatchRig(const SmtpSettings& smtp, int watchdogMs = 10000, int pauseMs = 0, const Tweak& tweak = {});
    ~DispatchRig();

    const std::filesystem::path root = scratch_.dir();
    std::vector<std::string> log; // every WriteMailLog line
    std::vector<std::string> banners;
    // Sees every log line as it is written (before it is added to `log`).
    std::function<void(const std::string&)> onLog;
    HeadlessView view;
    std::unique_ptr<TDM> dm;
    DispatchSettings settings;
    std::unique_ptr<TMailDispatcher> dispatcher;

    // A new dispatcher with the same settings, as a new start of the program would have.
    void restartDispatcher();
    // The journal as another process would read it.
    std::optional<JournalEntry> journalEntry(std::int64_t id) const;

    // Queues a mail; with an id, the row gets that ID.
    std::int64_t addMail(const QueuedMail& mail, std::optional<std::int64_t> id = std::nullopt);
    // Lines starting with the prefix.
    int countLog(const std::string& prefix) const;
    // Processed flag of the row (0/1).
    int processed(std::int64_t id);
    void setSetting(const std::string& column, const std::optional<std::string>& value);
    std::optional<std::string> setting(const std::string& column);

    // Calls SendNextEmail and runs the event loop until `until` holds or the time is up.
    bool run(const std::function<bool()>& until, int timeoutMs = 20000);
    // Runs until a log line starts with `prefix`.
    bool runUntilLog(const std::string& prefix, int timeoutMs = 20000);
    bool logged(const std::string& prefix) const;
    // Index of the first log line starting with prefix at or after `from`, or -1.
    int findLog(const std::string& prefix, std::size_t from = 0) const;

private:
    TextSink oldLog_, oldBanner_;
};

} // namespace postrix::test
