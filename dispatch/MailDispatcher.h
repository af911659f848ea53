// The mail dispatch: turns the next unprocessed SentEmail row into an SMTP session
// (SendNextEmail.cpp), answers every request the client reports done with the next step
// of the session (SessionSequencer.cpp), and settles each attempt: recorded, refused or
// deferred for a later try (SessionOutcome.cpp).
//
// Promises:
// - one mail at a time, with no nested waits: every step runs from the event loop, so the
//   next mail never starts inside the previous one's handler, however long the queue;
// - a row is marked processed only when the server accepted the mail, or refused it
//   permanently after MAIL FROM was accepted, or it has no recipient address at all;
// - a row whose attempt ended transiently (a 4xx reply, a socket error, the watchdog, a
//   failed TLS handshake, a failed size computation) stays queued and is tried again after
//   the retry schedule's delay; meanwhile the rows behind it go out; when every pending
//   row waits, a timer (not a polling loop) wakes the dispatch at the earliest attempt;
// - an activation tries every waiting row at once; a second start during a session never
//   disturbs it, so a delivered mail is recorded and never sent again;
// - a mail whose final reply was 250 is written to the delivery journal as delivered
//   before the completion statement runs; a failed completion statement is retried on
//   the schedule's delays with the saved-data connection reopened;
// - an empty or unreadable queue ends the program.
#pragma once

#include "data/QuendralConfig.h"
#include "dispatch/DispatchJournal.h"
#include "dispatch/DispatchView.h"
#include "dispatch/MailText.h"
#include "dispatch/RetrySchedule.h"
#include "platform/net/SslContext.h"
#include "smtp/ResultCode.h"
#include "smtp/SslSmtpClient.h"

#include <QTimer>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace postrix {

class TDM;
class TDbQuery;

// The values the dispatch takes from the configuration.
struct DispatchSettings {
    bool MsSqlServer = false;
    std::string DataBaseName = QuendralConfig::kDefaultDatabaseName;
    // HdrFrom when the Settings row's SmtpHdrFrom is null.
    std::string DefaultSender = "quendral@localhost";
    // Pass phrase of PEM/01key.pem (ini "Email" / "PemPassPhrase").
    std::string PemPassPhrase = "bluekite";
    // Verify the server's certificate chain and name (ini "Email" / "VerifyPeer").
    bool VerifyPeer = true;
    // Charset of the mail text and RFC 2047 header words (ini "Email", see MailText.h).
    std::string MailCharSet = kDefaultMailCharSet;
    bool EncodeHeaders = false;
    // The pause after "Done!" before the row is recorded.
    int CompletionPauseMs = 100;
    // When a deferred row is tried again (ini "Email" / "RetryDelaySeconds", "RetryMaxDelaySeconds").
    RetrySettings Retry;
    // The session watchdog's interval (ini "Email" / "WatchdogSeconds"); unset leaves the
    // view's timer as it is.
    std::optional<std::chrono::milliseconds> Watchdog;
    // The delivery journal; unset: none.
    std::optional<JournalPlace> Journal;
    // Settings that were replaced while reading them; logged when the dispatch starts.
    std::vector<std::string> Notes;
};

// Name of a request in the session log lines; each name ends with a blank.
const char* RequestLogName(TSmtpRequest rq);

// The mail as read from its SentEmail row.
struct QueuedRow {
    std::int64_t id = 0;
    std::string toAddr;
    std::string subject;
    std::string body;
    std::string sentFiles;
};

class TMailDispatcher {
public:
    TMailDispatcher(TDM& dm, DispatchView& view, DispatchSettings settings);
    ~TMailDispatcher();
    TMailDispatcher(const TMailDispatcher&) = delete;
    TMailDispatcher& operator=(const TMailDispatcher&) = delete;

    // Takes the next queued mail and starts its session; ends the program when there is
    // none. During a session it takes the busy path instead.
    void SendNextEmail();
    // An activation of the window (or a second start): every waiting row is due at once.
    void Activate();
    void EmailTimeOutTimer();
    // The program is asked to end (SIGTERM, SIGINT): a running session is abandoned as a
    // transient failure (its row stays queued unless the mail was delivered, which is
    // then recorded), nothing further starts.
    void Shutdown(const std::string& why);

    TSslSmtpCli SslSmtpClient;
    TSslContext SslContext1;

    // Per mail.
    std::int64_t SendingEmailID = 0;
    std::int32_t SendEmailState = 0;
    std::int32_t FEhloCount = 0;
    bool CalcSizeOk = false;
    // Calls that found a session running.
    std::int32_t BusyCount = 0;

    // The deepest SendNextEmail has been nested in this run: 1 in a healthy run, however
    // many mails are sent.
    int MaxNestingLevel() const { return maxNesting_; }
    // True while every pending row waits for its next attempt.
    bool WaitingForRetry() const { return step_ == Step::Waiting; }

private:
    // What the dispatch is doing; one place (each handler's switch on it) decides what follows.
    enum class Step {
        Idle,      // no mail in hand
        Sizing,    // the client computes the message size
        Session,   // connect .. QUIT, driven by the sequencer
        Recording, // the completion statement failed and waits for its retry
        Waiting,   // every pending row waits for its next attempt
        Ended      // the program is ending: nothing starts any more
    };
    // The first failure of the running attempt: what the log and the journal say about it.
    struct Failure {
        ResultClass kind = ResultClass::Ok;
        std::optional<int> code;
        std::string text;
    };
    struct Deferral {
        int failures = 0;
        std::chrono::system_clock::time_point notBefore;
    };
    // A delivered or refused mail whose completion statement failed.
    struct PendingRecord {
        std::int64_t id = 0;
        int failures = 0;
    };

    // SendNextEmail.cpp: reading the mail, configuring the client, starting the session.
    void ConfigureFixedSettings();
    void TakeNextRow();
    bool OpenPendingRows(TDbQuery& q);
    static QueuedRow ReadMail(const TDbQuery& q);
    void StartMail(const QueuedRow& row, int earlierDeferrals);
    void ConfigureClient(const QueuedRow& row);
    void ApplySessionSettings();
    void StartSession();
    void SizeComputed();
    // Ends an attempt that never reached a connection (size computation, start of the
    // connection, an abort meanwhile): the row is deferred and the dispatch goes on.
    void AbandonAttempt();
    void BusyPath();
    void RestartWatchdog();
    void SslSmtpClientDisplay(const std::string& Msg);
    void SslSmtpClientBgException(const std::exception& E, bool& CanClose);

    // SessionSequencer.cpp
    void SslSmtpClientRequestDone(TSmtpRequest RqType, std::uint16_t ErrorCode);
    void AdvanceSession(TSmtpRequest RqType);
    void NoteFailure(ResultClass kind, std::optional<int> code, std::string text);

    // SessionOutcome.cpp
    void CompleteSession();
    // Runs the completion statement; true when it ran (and was logged).
    bool RunCompletion(std::int64_t id);
    void Record(std::int64_t id, int failures = 0);
    void RetryRecording();
    void Defer(std::int64_t id);
    void RefuseUnsendable(const std::string& reason);
    void RecordDeliveredEarlier(std::int64_t id);
    void WaitForRetry(std::chrono::system_clock::time_point when, std::size_t waiting, std::size_t heldElsewhere);
    void GoOn();

    TDM& dm_;
    DispatchView& view_;
    DispatchSettings settings_;
    DispatchJournal journal_;

    Step step_ = Step::Idle;
    Failure failure_;
    std::map<std::int64_t, Deferral> deferrals_;
    std::optional<PendingRecord> recording_;
    QTimer retryTimer_;
    int nesting_ = 0;
    int maxNesting_ = 0;
};

} // namespace postrix
