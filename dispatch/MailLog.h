// The mail activity log behind WriteMailLog: every text becomes a line of the status pane
// and a line "<COMPUTER> YYYY.MM.DD. HH:NN:SS <text>\r\n" in LOG/LOGMAIL<YYMM>.TXT beside
// the executable, in the system code page (the locale's codeset; characters it lacks get
// the nearest it has). The file is opened and closed for every line, so other programs can
// read it at any time and a new month simply starts a new file.
#pragma once

#include "platform/os/SystemInfo.h"

#include <functional>
#include <string>

namespace postrix {

class MailLog {
public:
    using Clock = std::function<LocalTime()>;
    using StatusPane = std::function<void(const std::string&)>;

    // Longest full path of a log file, in characters.
    static constexpr int kMaxPathLength = 259;

    // `baseFolder` ends with '/': the log folder is baseFolder + "LOG/".
    explicit MailLog(std::string baseFolder = ExecutableFolder(), Clock clock = LocalNow);

    void setStatusPane(StatusPane pane) { pane_ = std::move(pane); }

    // Adds the text to the status pane, then appends the stamped line to the month's file.
    // A file that cannot be opened or created is reported in a message box ("A log fájlt
    // nem lehet megnyitni!" / "... létrehozni!" + the system's error text); write and close
    // errors are ignored. Throws EInOutError, without a box, when the file's path would be
    // longer than kMaxPathLength.
    void write(const std::string& text);

    std::string fileNameAt(const LocalTime& t) const;
    static std::string formatLine(const std::string& computerName, const LocalTime& t, const std::string& text);

private:
    std::string folder_;
    Clock clock_;
    StatusPane pane_;
};

// Makes `log` the destination of WriteMailLog (platform/Reporting.h) for as long as it lives;
// the returned guard puts the previous destination back.
class MailLogInstallation {
public:
    explicit MailLogInstallation(MailLog& log);
    ~MailLogInstallation();
    MailLogInstallation(const MailLogInstallation&) = delete;
    MailLogInstallation& operator=(const MailLogInstallation&) = delete;

private:
    std::function<void(const std::string&)> previous_;
};

} // namespace postrix
