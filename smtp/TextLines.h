// Small text helpers the message composers share: Delphi-style trimming (blanks and
// control characters) and copying a line into a zero-terminated line buffer.
#pragma once

#include <string>
#include <string_view>

namespace postrix {

// The text without leading and trailing bytes 0 to 32.
std::string TrimBlanks(std::string_view text);

// Copies text into a buffer of `capacity` bytes, cut to capacity - 1, zero-terminated.
void StoreLine(char* buffer, int capacity, std::string_view text);

} // namespace postrix
