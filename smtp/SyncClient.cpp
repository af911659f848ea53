// The blocking wrappers of TSyncSmtpCli: each starts its request and pumps the thread's
// events until the request has ended and its OnRequestDone has been delivered, or until
// Timeout seconds pass without progress ("426 Timeout", the session aborted).
#include "smtp/SmtpClient.h"

#include <QCoreApplication>
#include <chrono>

namespace postrix {
namespace {

// Milliseconds from the monotonic steady clock, so a change of the wall clock never moves a
// deadline forward or back.
std::int64_t tickMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

TSyncSmtpCli::TSyncSmtpCli(std::unique_ptr<ControlSocket> socket) : TSmtpCli(std::move(socket))
{
    NameSocket("TSyncSmtpCli");
}

TSyncSmtpCli::~TSyncSmtpCli() = default;

bool TSyncSmtpCli::WaitRequestEnd()
{
    // The deadline is Timeout seconds from now, widened to 64 bits before the multiplication so a
    // large Timeout cannot overflow; Timeout 30 puts it 30000 ms ahead. A Timeout of 0 or less is
    // never checked below, so the wait then has no limit.
    FTimeStop = tickMs() + std::int64_t{Timeout} * 1000;
    for (;;) {
        // The state can already be smtpReady while the OnRequestDone report is posted but not yet
        // delivered; waiting for both means the handler has run before the caller sees the result.
        const bool donePending = FDonePosted != FDoneDelivered;
        if (FState == TSmtpState::smtpReady && !donePending)
            return FRequestResult == 0;
        // Termination, application shutdown and an expired deadline are all handled alike: the
        // session is aborted and reported as "426 Timeout".
        if (Terminated || QCoreApplication::closingDown() || (Timeout > 0 && tickMs() > FTimeStop)) {
            Abort();
            FErrorMessage = "426 Timeout";
            FStatusCode = 426;
            return false;
        }
        // A pump set by the application takes over completely. Otherwise a pending report is
        // delivered without blocking, and when nothing is pending the loop waits for events with a
        // 1000 limit, so the deadline is rechecked regularly even when nothing arrives.
        if (OnMessagePump)
            OnMessagePump(this);
        else if (donePending)
            processMessages();
        else
            waitAndProcessMessages(1000);
    }
}

// Each line the application hands over restarts the full Timeout, so a long message body only
// times out when lines stop coming.
void TSyncSmtpCli::FireGetData(int LineNum, char* MsgLine, int MaxLen, bool& More)
{
    TSmtpCli::FireGetData(LineNum, MsgLine, MaxLen, More);
    if (Timeout > 0)
        FTimeStop = tickMs() + std::int64_t{Timeout} * 1000;
}

// Starts the request through the member pointer, then waits for it to end. An exception thrown
// while starting, such as a refused precondition, becomes false, and nothing is waited for.
bool TSyncSmtpCli::Synchronize(void (TCustomSmtpClient::*Request)())
{
    try {
        (this->*Request)();
        return WaitRequestEnd();
    } catch (const std::exception&) {
        return false;
    }
}

// Each wrapper returns true only when its request ended with result 0.
bool TSyncSmtpCli::ConnectSync() { return Synchronize(&TCustomSmtpClient::Connect); }
bool TSyncSmtpCli::HeloSync() { return Synchronize(&TCustomSmtpClient::Helo); }
bool TSyncSmtpCli::EhloSync() { return Synchronize(&TCustomSmtpClient::Ehlo); }
bool TSyncSmtpCli::AuthSync() { return Synchronize(&TCustomSmtpClient::Auth); }
bool TSyncSmtpCli::VrfySync() { return Synchronize(&TCustomSmtpClient::Vrfy); }
bool TSyncSmtpCli::MailFromSync() { return Synchronize(&TCustomSmtpClient::MailFrom); }
bool TSyncSmtpCli::RcptToSync() { return Synchronize(&TCustomSmtpClient::RcptTo); }
bool TSyncSmtpCli::DataSync() { return Synchronize(&TCustomSmtpClient::Data); }
bool TSyncSmtpCli::QuitSync() { return Synchronize(&TCustomSmtpClient::Quit); }
bool TSyncSmtpCli::RsetSync() { return Synchronize(&TCustomSmtpClient::Rset); }
bool TSyncSmtpCli::AbortSync() { return Synchronize(&TCustomSmtpClient::Abort); }
bool TSyncSmtpCli::OpenSync() { return Synchronize(&TCustomSmtpClient::Open); }
bool TSyncSmtpCli::MailSync() { return Synchronize(&TCustomSmtpClient::Mail); }

} // namespace postrix
