// Small text helpers the message composers share: Delphi-style trimming (TrimBlanks, from
// platform/text/AsciiText.h) and copying a line into a zero-terminated line buffer.
#pragma once

#include "platform/text/AsciiText.h"

#include <string_view>

namespace postrix {

// Copies text into a buffer of `capacity` bytes, cut to capacity - 1, zero-terminated.
void StoreLine(char* buffer, int capacity, std::string_view text);

} // namespace postrix
