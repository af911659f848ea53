// The address checks of postrix-send (see Addresses.h).
#include "tools/postrix-send/Addresses.h"

#include "smtp/SmtpClient.h"
#include "tools/postrix-send/Options.h"

#include <algorithm>

namespace postrix::sendtool {
namespace {

// Every byte up to and including space, plus DEL, counts. Taking unsigned char keeps bytes from
// 0x80 upwards out of this set, so UTF-8 passes.
bool isControlOrBlank(unsigned char c) { return c <= ' ' || c == 0x7f; }

// There are two accepted forms. A quoted local part needs at least two bytes with a quote at each
// end; its interior may hold spaces but no control bytes, DEL or further quotes. For example, "a
// b" passes and "" (empty quotes) passes. An unquoted part must be non-empty, must not start or
// end with '.', must not contain "..", and must not contain any blank, control byte or special.
bool isLocalPart(std::string_view local)
{
    if (local.size() >= 2 && local.front() == '"' && local.back() == '"')
        return std::none_of(local.begin() + 1, local.end() - 1,
                            [](unsigned char c) { return c < ' ' || c == 0x7f || c == '"'; });
    if (local.empty() || local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos)
        return false;
    constexpr std::string_view specials = "<>()[]\\,;:@\"";
    return std::none_of(local.begin(), local.end(), [&](unsigned char c) {
        return isControlOrBlank(c) || specials.find(static_cast<char>(c)) != std::string_view::npos;
    });
}

// A bracketed literal passes when its interior has no blank, control byte, bracket or backslash;
// even [] passes. Otherwise the domain is split at each '.' and every label is checked in turn.
// For "mail.ex-ample" the labels are "mail" and "ex-ample", so it passes. For "a..b" or "a." an
// empty label is reached, so it fails.
bool isDomain(std::string_view domain)
{
    if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']')
        return std::none_of(domain.begin() + 1, domain.end() - 1,
                            [](unsigned char c) { return isControlOrBlank(c) || c == '[' || c == ']' || c == '\\'; });
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = domain.find('.', start);
        // When no further dot is found, npos as the length takes the rest of the string, which is
        // the last label.
        const std::string_view label = domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // Letters, digits and '-', or the bytes of an internationalised name.
        const bool ok = !label.empty() && label.front() != '-' && label.back() != '-' &&
                        std::all_of(label.begin(), label.end(), [](unsigned char c) {
                            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                   c == '-' || c >= 0x80;
                        });
        if (!ok)
            return false;
        if (dot == std::string_view::npos)
            return true;
        start = dot + 1;
    }
}

// One item: a bare address, or a display name (quoted or not) followed by <address>.
bool isAddressItem(std::string_view item)
{
    // Only the first '<' is used. The first '>' after it must be the item's last byte, so text
    // after "<...>" is refused. The display name may hold no quotes, or exactly two with the first
    // being its first non-space byte. So ` "Ann" <a@x>` passes and `Ann "B" <a@x>` fails.
    const auto lt = item.find('<');
    if (lt == std::string_view::npos)
        return IsMailbox(item);
    const auto gt = item.find('>', lt);
    if (gt == std::string_view::npos || gt + 1 != item.size())
        return false;
    const std::string_view name = item.substr(0, lt);
    const bool nameOk = name.find('"') == std::string_view::npos || (std::count(name.begin(), name.end(), '"') == 2 &&
                                                                     name.find_first_not_of(' ') == name.find('"'));
    return nameOk && IsMailbox(item.substr(lt + 1, gt - lt - 1));
}

[[noreturn]] void refuse(const std::string& option, const std::string& value, const char* expected)
{
    throw UsageError(option + ": '" + value + "' is not " + expected);
}

} // namespace

// Splitting at the last '@' lets a quoted local part contain '@'. In "\"a@b\"@x", the local part
// is "\"a@b\"" and the domain is "x".
bool IsMailbox(std::string_view address)
{
    const auto at = address.rfind('@');
    return at != std::string_view::npos && isLocalPart(address.substr(0, at)) && isDomain(address.substr(at + 1));
}

// An empty split result is refused as "an address". One bad item refuses the whole value; nothing
// is passed on partially.
void CheckRecipientList(const std::string& option, const std::string& value)
{
    const std::vector<std::string> items = SplitRecipientList(value);
    if (items.empty())
        refuse(option, value, "an address");
    for (const std::string& item : items)
        if (!isAddressItem(item))
            refuse(option, value,
                   "a list of addresses separated by ',' or ';', each local@domain or Name <local@domain>");
}

void CheckSender(const std::string& option, const std::string& value)
{
    if (!isAddressItem(value))
        refuse(option, value, "one address, local@domain or Name <local@domain>");
}

} // namespace postrix::sendtool
