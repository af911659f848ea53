// The program's charset and header-encoding settings on the client (see MailText.h).
#include "dispatch/MailText.h"

#include "platform/Reporting.h"
#include "smtp/SmtpClient.h"

namespace postrix {

void ApplyMailTextSettings(TCustomSmtpClient& client, const std::string& mailCharSet, bool encodeHeaders)
{
    try {
        // An empty setting counts as missing and takes the default without a log line; any other
        // name goes to the client as it is.
        client.SetCharSet(mailCharSet.empty() ? kDefaultMailCharSet : mailCharSet);
    } catch (const SmtpException& e) {
        // The refused name and the client's reason are logged, then the default is set; that
        // second SetCharSet is outside the try.
        WriteMailLog("Quendral.ini [Email] MailCharSet=" + mailCharSet + " is not a charset this program knows (" +
                     e.what() + "); " + kDefaultMailCharSet + " is used");
        client.SetCharSet(kDefaultMailCharSet);
    }
    client.Allow8bitChars = !encodeHeaders;
}

} // namespace postrix
