// The per-message stamps of the header block: the date line, the time-zone text, the
// message identifier with its random groups, and the X-Mailer text. The clock and the
// random generator are process-wide and can be pinned, so that a composed message can
// be reproduced byte for byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace postrix {

using MailClock = std::function<std::chrono::system_clock::time_point()>;

// Installs the clock that every composed message reads its moments from; an empty
// function restores the system clock. Returns the clock that was in force.
MailClock SetMailClock(MailClock clock);
std::chrono::system_clock::time_point MailNow();

// "Fri, 9 Dec 2022 14:05:09 +0100": English names whatever the locale, local time.
std::string FormatMailDate(std::chrono::system_clock::time_point moment);
// "+0100", "-0500": the local zone's offset from UTC at that moment, daylight saving
// included. Without an argument, at MailNow().
std::string TimeZoneText(std::chrono::system_clock::time_point moment);
std::string TimeZoneText();

// Below n, from a 32-bit xorshift shared by the process; seeded on first use from an MD5
// of the high-resolution counter and eight bytes of system randomness.
std::uint32_t RandomBelow(std::uint32_t n);
// Puts the generator in a known state; 0 makes the next call seed it afresh.
void SetRandomState(std::uint32_t state);

// 17 digits of UTC time, ".", four random hex groups, "@" + the local host name.
// Raises SmtpException "Winsock Get Host Name failed" when the host name cannot be read.
std::string NewMessageID();

// The client's version as it appears in X-Mailer.
inline constexpr const char* SmtpCliVersion = "8.68";
// Every "%VER%" (any case) of the template replaced by the client version.
std::string ExpandXMailer(const std::string& xmailerTemplate);

} // namespace postrix
