// The mail dispatch: turns the next unprocessed SentEmail row into an SMTP session
// (SendNextEmail, SendNextEmail.cpp) and answers every request the client reports done
// with the next step of the session, recording the row at the end
// (SslSmtpClientRequestDone, SessionSequencer.cpp).
//
// Promises:
// - one mail at a time; the session runs from the event loop, and SendNextEmail returns as
//   soon as the connection attempt has been decided, so the next mail never starts nested
//   inside the previous one's wait, however long the queue;
// - a row is marked processed only when the server accepted the mail, or refused it
//   permanently after MAIL FROM was accepted; a session that ended on a transient failure
//   (a 4xx reply, a socket error, or the watchdog) leaves the row queued;
// - an empty or unreadable queue ends the program.
#pragma once

#include "dispatch/DispatchView.h"
#include "dispatch/MailText.h"
#include "platform/net/SslContext.h"
#include "smtp/SslSmtpClient.h"

#include <cstdint>
#include <string>

namespace postrix {

class TDM;

// The values the dispatch takes from the configuration.
struct DispatchSettings {
    bool MsSqlServer = false;
    std::string DataBaseName = "Quendral.accdb";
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
};

// Name of a request in the session log lines; each name ends with a blank.
const char* RequestLogName(TSmtpRequest rq);

class TMailDispatcher {
public:
    TMailDispatcher(TDM& dm, DispatchView& view, DispatchSettings settings);
    TMailDispatcher(const TMailDispatcher&) = delete;
    TMailDispatcher& operator=(const TMailDispatcher&) = delete;

    // Takes the next queued mail and starts its session; ends the program when there is none.
    void SendNextEmail();
    void EmailTimeOutTimer();

    TSslSmtpCli SslSmtpClient;
    TSslContext SslContext1;

    // Per mail.
    std::int32_t SendingEmailID = 0;
    std::int32_t SendEmailState = 0;
    std::int32_t FEhloCount = 0;
    bool CalcSizeOk = false;
    // Calls that found the client still connected.
    std::int32_t BusyCount = 0;

    // The deepest SendNextEmail has been nested in this run: 1 in a healthy run, however
    // many mails are sent.
    int MaxNestingLevel() const { return maxNesting_; }

private:
    // What the last failed step of the running session tells about a resend.
    enum class Failure { None, Transient, Permanent };

    void SslSmtpClientRequestDone(TSmtpRequest RqType, std::uint16_t ErrorCode);
    void SslSmtpClientDisplay(const std::string& Msg);
    void SslSmtpClientBgException(const std::exception& E, bool& CanClose);

    void ConfigureFixedSettings();
    bool LoadMail();
    void ApplySessionSettings();
    void AdvanceSession(TSmtpRequest RqType);
    void CompleteSession();
    void RestartWatchdog();
    // Pumps the event loop until `done` holds or 20000 ms have passed.
    template <typename Done>
    void WaitFor(Done done);

    TDM& dm_;
    DispatchView& view_;
    DispatchSettings settings_;

    bool sessionActive_ = false;
    bool connectReported_ = false;
    Failure lastFailure_ = Failure::None;
    int nesting_ = 0;
    int maxNesting_ = 0;
};

} // namespace postrix
