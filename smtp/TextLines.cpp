// Line-buffer copies for the composers.
#include "smtp/TextLines.h"

#include <algorithm>
#include <cstring>

namespace postrix {

void StoreLine(char* buffer, int capacity, std::string_view text)
{
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(capacity - 1));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

} // namespace postrix
