// Authentication of the SMTP client (AUTH with PLAIN, LOGIN, CRAM-MD5, CRAM-SHA1, NTLM,
// XOAUTH2, OAUTHBEARER and automatic selection).
// Placeholder until the authentication code lands: Auth reports misuse.
#include "smtp/SmtpClient.h"

namespace postrix {

void TCustomSmtpClient::Auth()
{
    throw SmtpException("not implemented yet");
}

} // namespace postrix
