// One run of postrix-send on the SMTP client: a size calculation, a file output, or a
// connection that sends the message --count times and quits (with --reconnect, a new
// connection for each message). A refused message is followed by RSET and QUIT.
//
// The client is driven asynchronously: each OnRequestDone, delivered from the event loop,
// starts the next request of a small explicit state machine (Connect, EHLO, STARTTLS, EHLO,
// AUTH, then per message MAIL FROM, RCPT TO and DATA, or one pipelined Mail, then QUIT), and
// run() spins a local event loop until the machine reaches its end. With pipelining the
// next message (or QUIT after the last) is written with the end of the one before
// (OnQueueNext), so one connection costs about a round trip per message; its report then
// only moves the machine on to the queued request. This needs no polling and no blocking
// wait, so a request costs only the event-loop turns the client itself takes.
//
// Promises: one line "<request> <code>" on `out` for every request as it ends; the first
// failure is kept (code and the server's or client's text) and ends the run, with QUIT sent
// when the connection is still open; a run that makes no progress for --timeout seconds is
// aborted with 426. The object can run again (a new connection each time, resuming the
// TLS session of the previous one when the server allows it).
#pragma once

#include "platform/net/SslContext.h"
#include "smtp/SslSmtpClient.h"
#include "tools/postrix-send/Console.h"
#include "tools/postrix-send/Options.h"

#include <QEventLoop>
#include <QTimer>

#include <cstdint>
#include <deque>
#include <ostream>
#include <string>

namespace postrix::sendtool {

struct SendOutcome {
    int code = 0;        // 0, or the code that failed the run
    std::string request; // the request that failed
    TSmtpRequest failedRequest = TSmtpRequest::smtpCustom;
    std::string text;      // the server's or the client's text for it
    int accepted = 0;      // messages the server accepted
    std::int64_t size = 0; // MessageSize after a size calculation
};

class SendSession {
public:
    // Copies the message and the connection settings into the client. Raises (SmtpException,
    // UsageError) when the client refuses them, e.g. an unknown charset.
    SendSession(const SendOptions& options, std::ostream& out, std::ostream& err);
    SendSession(const SendSession&) = delete;
    SendSession& operator=(const SendSession&) = delete;

    const SendOutcome& run();

private:
    enum class Step {
        Idle,
        CalcSize,
        ToFile,
        Connect,
        Ehlo,
        Helo,
        StartTls,
        Auth,
        MailFrom,
        RcptTo,
        Data,
        Mail,
        Rset,
        Quit,
        Done
    };

    void start(Step step);
    void requestDone(std::uint16_t code);
    void advance();
    // MAIL FROM, RCPT TO and DATA in one pipelined request when the server allows it, else
    // one request each.
    Step transactionStep() const;
    // The client's offer at the end of a pipelined message: the next message of --count, or
    // QUIT after the last one, written with it.
    void queueNext(TSmtpRequest& next);
    void fail(std::uint16_t code, std::string text);
    void quitOrFinish();
    void finish();
    // The watchdog's tick: aborts the run after --timeout seconds without progress.
    void checkProgress();
    // --to-file -: the message goes to standard output, and this reports its end.
    void standardOutputDone();
    static const char* stepName(Step step);
    static TSmtpRequest stepRequest(Step step);

    const SendOptions& opt_;
    std::ostream& out_;
    TSslContext context_;
    TSslSmtpCli client_;
    static constexpr std::size_t kKeptSessions = 4;
    std::deque<TlsChannel::SessionPtr> tlsSessions_; // the newest the server gave, for later runs
    ProgressBar progress_;
    DialogueLog dialogue_;
    QEventLoop loop_;
    QTimer watchdog_;
    Step step_ = Step::Idle;
    std::deque<Step> queued_;       // requests the client has written behind step_'s, in order
    int messagesStarted_ = 0;       // messages begun or queued in this run
    std::int64_t messageSize_ = -1; // the size calculation's result, once made
    bool tlsUp_ = false;
    std::uint64_t progressTicks_ = 0; // requests started and lines sent
    std::uint64_t ticksSeen_ = 0;
    int idleSeconds_ = 0;
    SendOutcome outcome_;
};

} // namespace postrix::sendtool
