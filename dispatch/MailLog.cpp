// The monthly mail log file and the status-pane line of every WriteMailLog call.
#include "dispatch/MailLog.h"

#include "platform/text/CodePage.h"
#include "platform/MessageBox.h"
#include "platform/Reporting.h"

#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace postrix {
namespace {

// Owns one descriptor of the log file for the length of one line.
class LineFile {
public:
    explicit LineFile(int fd) : fd_(fd) {}
    ~LineFile()
    {
        if (fd_ >= 0)
            ::close(fd_); // a failing close loses nothing we could still save
    }
    LineFile(const LineFile&) = delete;
    LineFile& operator=(const LineFile&) = delete;
    bool isOpen() const { return fd_ >= 0; }
    void writeAll(const std::string& bytes) const
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return; // write errors are ignored: the pane has the line already
            done += static_cast<std::size_t>(n);
        }
    }

private:
    int fd_;
};

} // namespace

MailLog::MailLog(std::string baseFolder, Clock clock)
    : folder_(std::move(baseFolder) + "LOG/"), clock_(std::move(clock))
{
}

std::string MailLog::fileNameAt(const LocalTime& t) const
{
    char yymm[8];
    std::snprintf(yymm, sizeof yymm, "%02d%02d", t.year % 100, t.month);
    return folder_ + "LOGMAIL" + yymm + ".TXT";
}

std::string MailLog::shownText(const std::string& text)
{
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue; // a continuation byte belongs to the character before it
        if (characters++ == kShownLimit)
            return text.substr(0, i) + kCutMark;
    }
    return text;
}

std::string MailLog::formatLine(const std::string& computerName, const LocalTime& t, const std::string& text)
{
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, " %04d.%02d.%02d. %02d:%02d:%02d ", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return computerName + stamp + text + "\r\n";
}

void MailLog::write(const std::string& text)
{
    if (pane_)
        pane_(shownText(text));

    const LocalTime now = clock_();
    const std::string fileName = fileNameAt(now);
    if (QString::fromStdString(fileName).size() > kMaxPathLength)
        throw EInOutError(std::make_error_code(std::errc::no_such_file_or_directory), "I/O error on " + fileName);

    // A folder that cannot be made shows up as a file that cannot be created.
    std::error_code ignored;
    const std::filesystem::path logFolder = std::filesystem::path(folder_).parent_path(); // without the '/'
    std::filesystem::create_directories(logFolder.parent_path(), ignored);
    ::mkdir(logFolder.c_str(), 0700);

    const bool exists = ::access(fileName.c_str(), F_OK) == 0;
    const LineFile file(exists ? ::open(fileName.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)
                               : ::open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!file.isOpen()) {
        const std::string reason = std::strerror(errno);
        ShowMessageBox(
            {.text =
                 (exists ? "A log fájlt nem lehet megnyitni!\r\r" : "A log fájlt nem lehet létrehozni!\r\r") + reason,
             .icon = MsgBoxIcon::Error});
        return;
    }
    const std::string line = formatLine(GetLocalComputerName(), now, text);
    const std::uint32_t codePage = SystemCodePage();
    file.writeAll(codePage == kCodePageUtf8 ? line : Utf8ToCodePage(line, codePage));
}

MailLogInstallation::MailLogInstallation(MailLog& log)
    : previous_(setMailLogSink([&log](const std::string& text) { log.write(text); }))
{
}

MailLogInstallation::~MailLogInstallation() { setMailLogSink(std::move(previous_)); }

} // namespace postrix
