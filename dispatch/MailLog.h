// The mail activity log behind WriteMailLog: every text becomes a line of the status pane
// and a line "<COMPUTER> YYYY.MM.DD. HH:NN:SS <text>\r\n" in LOG/LOGMAIL<YYMM>.TXT beside
// the executable, in the system code page (the locale's codeset; characters it lacks get
// the nearest it has). The file is opened and closed for every line, so other programs can
// read it at any time and a new month simply starts a new file.
// The file keeps every text whole; the pane shows at most kShownLimit characters of one,
// so that a mail body of megabytes never has to be laid out in the window. The log
// holds mail, so the folder and the files this log creates are its owner's only (0700,
// 0600); existing ones keep their modes.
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
    // Characters of one text that the window shows (a status pane line, a cell of the
    // sent-mail list); a longer text is cut there and ends with kCutMark.
    static constexpr std::size_t kShownLimit = 2000;
    static constexpr const char* kCutMark = " [...]";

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
    // The text as the window shows it: whole, or its first kShownLimit characters (UTF-8
    // sequences are never split) followed by kCutMark. Laying out megabytes of text would
    // hold the window's thread, and with it the mail, for seconds or minutes.
    static std::string shownText(const std::string& text);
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
