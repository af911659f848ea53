// Text split into lines and joined again the way a string list does it: CR LF, LF or a
// lone CR ends a line, a line end at the very end adds no empty line, and joining puts
// CR LF after every line. Queue rows store their body and file lists in this form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace postrix {

std::vector<std::string> SplitTextLines(std::string_view text);
std::string JoinTextLines(const std::vector<std::string>& lines);

} // namespace postrix
