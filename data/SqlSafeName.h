// Turns a database base name into a name that is safe as a server database name:
// only ASCII digits, ASCII capitals and underscores, one character per character of
// the input (as counted in UTF-16), so the result never needs quoting to be read back.
#pragma once

#include <string>

namespace postrix {

// Upper-cases with the current locale's rules (LC_CTYPE), then replaces every
// character outside 0-9 and A-Z by "_". Input is UTF-8; bytes that are not valid
// UTF-8 each count as one character.
std::string SqlSafeName(const std::string& text);

} // namespace postrix
