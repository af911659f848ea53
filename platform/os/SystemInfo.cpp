// POSIX sources for the machine and clock facts.
#include "platform/os/SystemInfo.h"

#include <climits>
#include <ctime>
#include <filesystem>
#include <unistd.h>

namespace postrix {

std::string HostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    // The buffer starts zeroed and gethostname gets one byte less than its size, so the last byte
    // always stays a terminator even when a long name is cut short.
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

std::string GetLocalComputerName()
{
    constexpr std::size_t kMaxLength = 15;
    std::string name = HostName();
    // With no dot, find returns npos and the 15-character cap applies: "mailhost.example.org"
    // gives "mailhost", while a dotless 20-character name keeps its first 15.
    name = name.substr(0, std::min(name.find('.'), kMaxLength));
    for (char& c : name)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return name;
}

LocalTime ToLocalTime(std::chrono::system_clock::time_point t)
{
    using namespace std::chrono;
    const auto sinceEpoch = t.time_since_epoch();
    const std::time_t seconds = duration_cast<std::chrono::seconds>(sinceEpoch).count();
    std::tm tm{};
    ::localtime_r(&seconds, &tm);
    LocalTime lt;
    lt.year = tm.tm_year + 1900;
    lt.month = tm.tm_mon + 1;
    lt.day = tm.tm_mday;
    lt.hour = tm.tm_hour;
    lt.minute = tm.tm_min;
    lt.second = tm.tm_sec;
    lt.millisecond = static_cast<int>(duration_cast<milliseconds>(sinceEpoch).count() % 1000);
    lt.dayOfWeek = tm.tm_wday;
    // tm_gmtoff is in seconds, so 7200 becomes 120 minutes for UTC+2.
    lt.utcOffsetMinutes = static_cast<int>(tm.tm_gmtoff / 60);
    return lt;
}

LocalTime LocalNow() { return ToLocalTime(std::chrono::system_clock::now()); }

std::uint64_t TickCount()
{
    using namespace std::chrono;
    // Read from steady_clock, so changes to the wall clock do not move it.
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::string ExecutableFolder()
{
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Without /proc the result is relative to the working directory.
    if (ec)
        return "./";
    std::string folder = exe.parent_path().string();
    // A binary at "/prog" has the parent "/", which already ends with '/' and gets no second one.
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

} // namespace postrix
