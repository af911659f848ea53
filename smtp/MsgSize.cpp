// Message size calculation and the stream send modes of the SMTP client.
// Placeholder until the size calculation lands: the requests report misuse.
#include "smtp/SmtpClient.h"

namespace postrix {

void TCustomSmtpClient::CalcMsgSize()
{
    throw SmtpException("not implemented yet");
}

void TCustomSmtpClient::SendToFile(const std::string&)
{
    throw SmtpException("not implemented yet");
}

void TCustomSmtpClient::WriteStreamLine(const char*, int) {}

void TCustomSmtpClient::EndStreamOutput() {}

void TSmtpCli::CalcMsgSizeSync()
{
    throw SmtpException("not implemented yet");
}

bool TSyncSmtpCli::SendToFileSync(const std::string&)
{
    return false;
}

} // namespace postrix
