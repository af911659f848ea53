// The address checks of postrix-send, made before anything is composed or connected.
//
// Promises: a value passes only when the client will read every address of it exactly as
// written. A recipient value is a list separated by ',' or ';' (split as RcptNameAdd
// splits it) whose every item is a bare address (local@domain) or "Name <local@domain>"
// (the name may be quoted); a sender is one such item. Anything else raises UsageError
// naming the option and the value, so "a@x b@x" is refused instead of becoming a mail to
// b@x only.
#pragma once

#include <string>
#include <string_view>

namespace postrix::sendtool {

// local@domain: a local part without blanks, control characters or specials (or one
// quoted string), and a domain of dot-separated labels or an address literal [..].
bool IsMailbox(std::string_view address);

void CheckRecipientList(const std::string& option, const std::string& value);
void CheckSender(const std::string& option, const std::string& value);

} // namespace postrix::sendtool
