// How an attempt ends. Delivered (the final "." was accepted) and refused (a permanent
// reply after MAIL FROM was accepted, or a row with no recipient address) are recorded
// with the completion statement; everything else is deferred: the row stays queued and
// the retry schedule says when it is tried again, while the dispatch goes on with the
// rows behind it. Only a statement that ran is quoted in the log.
#include "dispatch/MailDispatcher.h"

#include "data/DataModule.h"
#include "platform/Reporting.h"
#include "platform/os/SystemInfo.h"

#include <QThread>
#include <cstdio>

namespace postrix {
namespace {

using Clock = std::chrono::system_clock;

// " YYYY.MM.DD. HH:NN:SS", as the log stamps its lines.
std::string LogTime(Clock::time_point t)
{
    const LocalTime l = ToLocalTime(t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d.%02d.%02d. %02d:%02d:%02d", l.year, l.month, l.day, l.hour, l.minute,
                  l.second);
    return buf;
}

std::chrono::milliseconds Until(Clock::time_point t)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

JournalTime ToJournalTime(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

} // namespace

void TMailDispatcher::CompleteSession()
{
    WriteMailLog("Done!");
    if (settings_.CompletionPauseMs > 0)
        QThread::msleep(static_cast<unsigned long>(settings_.CompletionPauseMs));
    view_.HideSession();
    view_.EmailTimeOut().stop();
    step_ = Step::Idle;

    // After DATA was accepted the mail is delivered whatever followed. Before that, only a
    // permanent refusal after MAIL FROM settles the row; anything else may pass later.
    const std::int64_t id = SendingEmailID;
    if (SendEmailState >= 6) {
        Record(id);
    } else if (SendEmailState >= 4 && failure_.kind == ResultClass::Permanent) {
        journal_.refused(id, failure_.code, failure_.text);
        Record(id);
    } else {
        Defer(id);
        GoOn();
    }
}

bool TMailDispatcher::RunCompletion(std::int64_t id)
{
    const std::string statement = dm_.PrepareCompletion(id);
    try {
        dm_.Command.execute();
    } catch (const std::exception& e) {
        WErrorInfo(std::string("Az email küldés tényét nem sikerült rögzíteni. ") + e.what());
        // A lost server connection is opened again by the next statement.
        if (settings_.MsSqlServer)
            dm_.ConnectData.close();
        return false;
    }
    WriteMailLog("Email lezárva : " + statement);
    journal_.recorded(id);
    deferrals_.erase(id);
    return true;
}

void TMailDispatcher::Record(std::int64_t id, int failures)
{
    if (RunCompletion(id)) {
        recording_.reset();
        step_ = Step::Idle;
        GoOn();
        return;
    }
    // The mail's outcome is kept (in the journal too) and the statement is tried again;
    // meanwhile no other mail starts, since it could not be recorded either.
    recording_ = PendingRecord{id, failures + 1};
    const Clock::time_point when = Clock::now() + RetryDelay(settings_.Retry, failures + 1);
    step_ = Step::Recording;
    retryTimer_.start(static_cast<int>(Until(when).count()));
    WriteMailLog("The completion of email id " + std::to_string(id) + " is tried again at " + LogTime(when) + ".");
}

void TMailDispatcher::RetryRecording()
{
    retryTimer_.stop();
    const PendingRecord r = *recording_;
    Record(r.id, r.failures);
}

void TMailDispatcher::Defer(std::int64_t id)
{
    Deferral& d = deferrals_[id];
    ++d.failures;
    const auto delay = RetryDelay(settings_.Retry, d.failures);
    d.notBefore = Clock::now() + delay;
    const std::string text = failure_.text.empty() ? std::string("the session ended early") : failure_.text;
    journal_.deferred(id, failure_.code, text, ToJournalTime(d.notBefore));
    const std::string why = failure_.code ? "code " + std::to_string(*failure_.code) + ": " + text : text;
    WriteMailLog("Email id " + std::to_string(id) + " stays queued (" + why + "); next attempt at " +
                 LogTime(d.notBefore) + " (in " + std::to_string(delay.count()) + " s).");
}

void TMailDispatcher::RefuseUnsendable(const std::string& reason)
{
    const std::int64_t id = SendingEmailID;
    WriteMailLog("Email id " + std::to_string(id) + " cannot be sent and is recorded as refused: " + reason + ".");
    view_.HideSession();
    journal_.refused(id, std::nullopt, reason);
    Record(id);
}

void TMailDispatcher::RecordDeliveredEarlier(std::int64_t id)
{
    SendingEmailID = id;
    WriteMailLog("Email id " + std::to_string(id) +
                 " was delivered before its completion could be recorded; it is recorded now, not sent again.");
    Record(id);
}

void TMailDispatcher::WaitForRetry(Clock::time_point when, std::size_t waiting, std::size_t heldElsewhere)
{
    step_ = Step::Waiting;
    retryTimer_.start(static_cast<int>(Until(when).count()));
    view_.ShowStatus();
    const std::string held =
        heldElsewhere ? " (" + std::to_string(heldElsewhere) + " of them in the hands of another running copy)" : "";
    WriteMailLog(std::to_string(waiting) + " queued email(s) wait for a retry" + held + "; the next attempt is at " +
                 LogTime(when) + ".");
}

void TMailDispatcher::GoOn()
{
    if (step_ != Step::Ended)
        view_.PostSendNextEmail();
}

void TMailDispatcher::Shutdown(const std::string& why)
{
    const Step was = step_;
    step_ = Step::Ended;
    retryTimer_.stop();
    view_.EmailTimeOut().stop();
    switch (was) {
    case Step::Sizing:
    case Step::Session:
        WriteMailLog(why + ": the session of email id " + std::to_string(SendingEmailID) + " is abandoned.");
        try {
            SslSmtpClient.Abort();
        } catch (const std::exception& e) {
            WriteMailLog(std::string("Hiba SendEmail: ") + e.what());
        }
        if (SendEmailState >= 6) {
            RunCompletion(SendingEmailID); // when it fails, the journal has the delivery for the next start
        } else {
            NoteFailure(ResultClass::Transient, std::nullopt, why);
            Defer(SendingEmailID);
        }
        break;
    case Step::Recording: RunCompletion(recording_->id); break;
    default: break;
    }
}

} // namespace postrix
