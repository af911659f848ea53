// Writing a message into a file instead of sending it: the request SendToFile and its
// blocking form. The file is created or truncated and written through a 64 KiB buffer;
// a write error ends the request with 500.
#include "smtp/SmtpClient.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

namespace postrix {
namespace {

class BufferedFileOutStream : public std::ofstream {
public:
    explicit BufferedFileOutStream(const std::string& fileName) : FBuffer(std::make_unique<char[]>(kBufferSize))
    {
        rdbuf()->pubsetbuf(FBuffer.get(), kBufferSize);
        open(fileName, std::ios_base::out | std::ios_base::trunc | std::ios_base::binary);
        if (!is_open())
            throw std::runtime_error("Cannot create file \"" + fileName + "\". " + std::strerror(errno));
    }
    // The file is closed (and its last bytes written) while the buffer still exists.
    ~BufferedFileOutStream() override { close(); }
    BufferedFileOutStream(const BufferedFileOutStream&) = delete;
    BufferedFileOutStream& operator=(const BufferedFileOutStream&) = delete;

private:
    static constexpr std::streamsize kBufferSize = 64 * 1024;
    std::unique_ptr<char[]> FBuffer;
};

// Unlike the other requests, file output refuses smtpInternalReady too.
void requireReadyForFile(TSmtpState state)
{
    if (state != TSmtpState::smtpReady)
        throw SmtpException("SMTP component not ready");
}

void requireFileName(const std::string& fileName)
{
    if (fileName.empty())
        throw SmtpException("File name not specified");
}

} // namespace

void TCustomSmtpClient::StartFileOutput(const std::string& FileName)
{
    OutStream.reset();
    OutStream = std::make_unique<BufferedFileOutStream>(FileName);
    FHighLevelFlag = false; // file output reports itself, whatever ran before
    BeginRequest(TSmtpRequest::smtpToFile);
    FOkResponses = {200, 0};
    FLastResponse.clear();
    FStatusCode = 0;
    FMsgSizeFlag = false;
    SetState(TSmtpState::smtpInternalBusy);
    TriggerCommand("SendToFile");
    TriggerDisplay("> SendToFile");
}

void TCustomSmtpClient::SendToFile(const std::string& FileName)
{
    requireReadyForFile(FState);
    if (SendMode != TSmtpSendMode::smtpToStream)
        throw SmtpException("SendToFile requires SendMode smtpToStream");
    requireFileName(FileName);
    StartFileOutput(FileName);
    try {
        Data();
    } catch (...) {
        // Composition failed before any line: close the file and leave the client usable.
        OutStream.reset();
        SetState(TSmtpState::smtpReady);
        throw;
    }
}

bool TSyncSmtpCli::SendToFileSync(const std::string& FileName)
{
    requireReadyForFile(FState);
    requireFileName(FileName);
    const TSmtpSendMode oldMode = SendMode;
    struct Restore {
        TSyncSmtpCli& cli;
        TSmtpSendMode mode;
        ~Restore()
        {
            cli.SendMode = mode;
            cli.OutStream.reset();
        }
    } restore{*this, oldMode};
    SendMode = TSmtpSendMode::smtpToStream;
    StartFileOutput(FileName);
    const bool ok = Synchronize(&TCustomSmtpClient::Data);
    if (!ok && FState == TSmtpState::smtpInternalBusy)
        SetState(TSmtpState::smtpReady); // composition raised before the first line
    return ok;
}

} // namespace postrix
