// How the program's mail text is encoded, chosen in section "Email" of Quendral.ini:
// MailCharSet (the charset of the subject and body, default iso-8859-1) and EncodeHeaders
// (1: non-ASCII header text as RFC 2047 encoded words and a 7-bit body, through the
// client's Allow8bitChars off; default 0 keeps the raw 8-bit text).
//
// Promises: the client always ends up with a charset it can convert to; an unknown name
// is logged once, naming the value, and the default is used instead.
#pragma once

#include <string>

namespace postrix {

class TCustomSmtpClient;

inline constexpr const char* kDefaultMailCharSet = "iso-8859-1";

void ApplyMailTextSettings(TCustomSmtpClient& client, const std::string& mailCharSet, bool encodeHeaders);

} // namespace postrix
