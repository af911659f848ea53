// Facts about the machine and the clock that the program stamps on its log lines, mail
// headers and default names: the computer name, the host name, local time with its
// offset from UTC, a monotonic millisecond tick count, and where the running binary lives.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace postrix {

// The host name up to its first dot, upper case, at most 15 characters (a NetBIOS-style
// name). Read anew on every call.
std::string GetLocalComputerName();

// The full host name as the system reports it.
std::string HostName();

struct LocalTime {
    int year = 0;
    int month = 0; // 1-12
    int day = 0;   // 1-31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    int dayOfWeek = 0;        // 0 = Sunday
    int utcOffsetMinutes = 0; // local time minus UTC (east of Greenwich is positive)
};

LocalTime ToLocalTime(std::chrono::system_clock::time_point t);
LocalTime LocalNow();

// Milliseconds from an arbitrary start; never goes backwards.
std::uint64_t TickCount();

// The folder that holds the running binary, ending with '/'.
std::string ExecutableFolder();

} // namespace postrix
