// SendNextEmail: the next unprocessed row that is not waiting for a retry is claimed, read
// (ReadMail), becomes the client's message (ConfigureClient), and its session is started
// (StartSession: the size computation, then the connection). The rest of the session is
// the sequencer's. Each step that may fail on its own has a guard that logs the step's
// prefix and goes on; anything else ends the call with "Hiba SendEmail: ".
#include "dispatch/MailDispatcher.h"

#include "data/DataModule.h"
#include "dispatch/ClientPem.h"
#include "platform/Reporting.h"
#include "platform/text/StringListText.h"
#include "smtp/AttachmentStream.h"

#include <QTimer>
#include <algorithm>
#include <optional>
#include <string_view>

namespace postrix {
namespace {

// Runs one guarded step: an error is logged with the step's prefix and the call goes on.
// Returns the error's text when there was one.
template <typename Step>
std::optional<std::string> Guarded(const char* prefix, Step step)
{
    try {
        step();
    } catch (const std::exception& e) {
        WriteMailLog(std::string(prefix) + e.what());
        return std::string(e.what());
    }
    return std::nullopt;
}

// A line of a reply that more lines follow ("250-..."), as the client displays it.
bool IsReplyContinuation(const std::string& displayed)
{
    if (!displayed.starts_with("< "))
        return false;
    const std::string line = displayed.substr(2);
    const TReplyCode rc = ParseReplyCode(line);
    return rc.Code != 0 && rc.Pos < line.size() && line[rc.Pos] == '-';
}

// Why a row can never be sent, if it cannot: no recipient address at all, or an address
// with a CR, LF or NUL, which would end the RCPT TO line early (the client refuses such a
// command, and a server would read the rest as a command of its own).
std::optional<std::string> WhyUnsendable(const std::string& toAddr, const TStringList& recipients)
{
    bool anyAddress = false;
    for (const std::string& r : recipients) {
        const std::string address = SplitAddress(r).Address;
        if (address.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return "a recipient address in ToAddr holds a line break or NUL byte";
        anyAddress = anyAddress || !address.empty();
    }
    if (!anyAddress)
        return "no recipient address in ToAddr \"" + toAddr + "\"";
    return std::nullopt;
}

} // namespace

TMailDispatcher::TMailDispatcher(TDM& dm, DispatchView& view, DispatchSettings settings)
    : dm_(dm), view_(view), settings_(std::move(settings)), journal_(settings_.Journal)
{
    ConfigureFixedSettings();
    QObject::connect(&view_.EmailTimeOut(), &QTimer::timeout, &SslSmtpClient, [this] { EmailTimeOutTimer(); });
    if (settings_.Watchdog)
        view_.EmailTimeOut().setInterval(static_cast<int>(settings_.Watchdog->count()));
    retryTimer_.setSingleShot(true);
    QObject::connect(&retryTimer_, &QTimer::timeout, &SslSmtpClient, [this] { SendNextEmail(); });
    for (const std::string& note : settings_.Notes)
        WriteMailLog(note);
}

TMailDispatcher::~TMailDispatcher() = default;

void TMailDispatcher::ConfigureFixedSettings()
{
    auto& c = SslSmtpClient;
    c.ShareMode = TSmtpShareMode::smtpShareDenyWrite;
    c.LocalAddr = "0.0.0.0";
    c.LocalAddr6 = "::";
    c.ConfirmReceipt = false;
    ApplyMailTextSettings(c, settings_.MailCharSet, settings_.EncodeHeaders);
    c.SetConvertToCharset(true);
    c.SetWrapMsgMaxLineLen(76);
    c.SendMode = TSmtpSendMode::smtpToSocket;
    c.DefaultEncoding = TSmtpDefaultEncoding::smtpEnc7bit;
    c.FoldHeaders = false;
    c.WrapMessageText = false;
    c.SetContentType(TSmtpContentType::smtpPlainText);
    c.OwnHeaders = false;
    c.XMailer = "OXA SMTP Component V%VER%";
    c.ProxyType = TSmtpProxyType::smtpNoProxy;
    c.SocketFamily = TSocketFamily::sfIPv4;
    c.SocketErrs = TSocketErrs::wsErrTech;
    c.Timeout = 15;
    c.SetSslContext(&SslContext1);

    c.OnDisplay = [this](QObject*, const std::string& msg) { SslSmtpClientDisplay(msg); };
    c.OnRequestDone = [this](QObject*, TSmtpRequest rq, std::uint16_t code) { SslSmtpClientRequestDone(rq, code); };
    c.SetOnBgException(
        [this](QObject*, const std::exception& e, bool& canClose) { SslSmtpClientBgException(e, canClose); });
    // Every attachment is opened normally.
    c.OnBeforeFileOpen = [](QObject*, int, const std::string&, TSmtpBeforeOpenFileAction& action) {
        action = TSmtpBeforeOpenFileAction::smtpBeforeOpenFileNone;
    };
}

void TMailDispatcher::SendNextEmail()
{
    maxNesting_ = std::max(maxNesting_, ++nesting_);
    struct Leave {
        int& n;
        ~Leave() { --n; }
    } leave{nesting_};

    switch (step_) {
    case Step::Sizing:
    case Step::Session: BusyPath(); return;
    case Step::Recording: RetryRecording(); return;
    case Step::Ended: return;
    case Step::Waiting:
        retryTimer_.stop();
        step_ = Step::Idle;
        break;
    case Step::Idle: break;
    }
    TakeNextRow();
}

void TMailDispatcher::Activate()
{
    for (auto& [id, deferral] : deferrals_)
        deferral.notBefore = {};
    SendNextEmail();
}

// Reads the pending rows in the database's order, as few as will do: the rows that wait
// for a retry (here or in another running copy) are read past, never the whole table.
void TMailDispatcher::TakeNextRow()
{
    try {
        const auto now = std::chrono::system_clock::now();
        for (std::size_t limit = deferrals_.size() + 1;; limit *= 2) {
            std::unique_ptr<TDbQuery> q = dm_.NewPendingMailQuery(limit);
            if (!OpenPendingRows(*q) || q->eof()) {
                view_.EndProgram();
                return;
            }
            auto earliest = std::chrono::system_clock::time_point::max();
            std::size_t read = 0, heldElsewhere = 0;
            for (; !q->eof(); q->next(), ++read) {
                const std::int64_t id = q->fieldByName("ID").asInteger();
                if (const auto d = deferrals_.find(id); d != deferrals_.end() && d->second.notBefore > now) {
                    earliest = std::min(earliest, d->second.notBefore);
                    continue;
                }
                const std::optional<Claim> claim = journal_.claim(id);
                if (claim && claim->result == ClaimResult::HeldElsewhere) {
                    earliest = std::min(earliest, now + settings_.Retry.delay);
                    ++heldElsewhere;
                    continue;
                }
                if (claim && claim->result == ClaimResult::AlreadyDelivered) {
                    RecordDeliveredEarlier(id);
                    return;
                }
                StartMail(ReadMail(*q), claim ? claim->entry.deferrals : 0);
                return;
            }
            if (read < limit) {
                WaitForRetry(earliest, read, heldElsewhere);
                return;
            }
        }
    } catch (const std::exception& e) {
        WriteMailLog(std::string("Hiba SendEmail: ") + e.what());
    }
}

bool TMailDispatcher::OpenPendingRows(TDbQuery& q)
{
    // A server connection may have been lost (the server restarted) or closed after a
    // failed completion: it is opened again, once, before the queue counts as unreadable.
    const int tries = settings_.MsSqlServer ? 2 : 1;
    for (int attempt = 1;; ++attempt) {
        try {
            if (settings_.MsSqlServer)
                dm_.ConnectData.open();
            q.open();
            return true;
        } catch (const std::exception& e) {
            if (attempt >= tries) {
                WriteMailLog(std::string("Error On SendMail Q.Open> ") + e.what());
                return false;
            }
            dm_.ConnectData.close();
        }
    }
}

QueuedRow TMailDispatcher::ReadMail(const TDbQuery& q)
{
    QueuedRow row;
    row.id = q.fieldByName("ID").asInteger();
    row.toAddr = q.fieldByName("ToAddr").asString();
    row.subject = q.fieldByName("Subject").asString();
    row.body = q.fieldByName("Uzenet").asString();
    row.sentFiles = q.fieldByName("SentFiles").asString();
    return row;
}

void TMailDispatcher::StartMail(const QueuedRow& row, int earlierDeferrals)
{
    WriteMailLog("*** Start Send Email ***");
    SendEmailState = 0;
    SendingEmailID = row.id;
    WriteMailLog("Send email id: " + std::to_string(SendingEmailID) + " target: " + row.subject);
    view_.ClearStatus();
    BusyCount = 0;
    Guarded("Error On EmailStatus.Visible> ", [&] { view_.ShowStatus(); });
    failure_ = {};
    Deferral& deferral = deferrals_[row.id];
    deferral.failures = std::max(deferral.failures, earlierDeferrals);

    try {
        ConfigureClient(row);
    } catch (...) {
        journal_.release(row.id);
        throw;
    }
    if (const auto why = WhyUnsendable(row.toAddr, SslSmtpClient.RcptName)) {
        RefuseUnsendable(*why);
        return;
    }
    StartSession();
}

void TMailDispatcher::ConfigureClient(const QueuedRow& row)
{
    FEhloCount = 0;
    auto& c = SslSmtpClient;
    const TDbTable& s = dm_.SettingsT;
    c.Host = s.fieldByName("SmtpServer").asString();
    WriteMailLog("Smtp server: " + c.Host);
    c.Port = s.fieldByName("SmtpPort").asString();
    WriteMailLog("Smtp port: " + c.Port);
    if (s.fieldByName("SmtpLocalPort").isNull())
        dm_.ApplyLocalPortDefault();
    c.LocalPort = s.fieldByName("SmtpLocalPort").asString();
    WriteMailLog("Ssl Smtp Client Localport = " + c.LocalPort);
    c.SignOn = "Quendral email " + settings_.DataBaseName;
    WriteMailLog("signon: " + c.SignOn);
    c.FromName = s.fieldByName("SmtpUser").asString();
    WriteMailLog("FromName: " + c.FromName);
    const TDbField& hdrFrom = s.fieldByName("SmtpHdrFrom");
    c.HdrFrom = hdrFrom.isNull() ? settings_.DefaultSender : hdrFrom.asString();
    WriteMailLog("HdrFrom: " + c.HdrFrom);
    c.HdrTo = row.toAddr;
    WriteMailLog("HdrTo: " + c.HdrTo);
    c.HdrCc.clear();
    WriteMailLog("HdrCc: ");
    c.HdrSubject = row.subject;
    WriteMailLog("HdrSubject: " + c.HdrSubject);
    c.MailMessage = SplitTextLines(row.body);
    WriteMailLog("Message: " + JoinTextLines(c.MailMessage));
    c.SetEmailFiles({});

    Guarded("Error On FileList.Create> ", [&] {
        for (const std::string& line : SplitTextLines(row.sentFiles)) {
            if (IsAttachableFile(line))
                c.EmailFilesList().push_back(line);
            else
                c.MailMessage = SplitTextLines(JoinTextLines(c.MailMessage) + "\r\n\r\nA küldésre váró fájl, " + line +
                                               ", nem talélható.");
        }
    });

    Guarded("Error On Set SmtpClient> ", [&] {
        ApplySessionSettings();
        c.Username = s.fieldByName("SmtpUser").asString();
        c.Password = s.fieldByName("SmtpPwd").asString();
        c.HdrPriority = TSmtpPriority::smtpPriorityNormal;
        c.RcptName.clear();
        c.RcptNameAdd(row.toAddr, "", "");
    });
}

void TMailDispatcher::ApplySessionSettings()
{
    auto& c = SslSmtpClient;
    c.AuthType = TSmtpAuthType::smtpAuthLogin;
    c.SslType = TSmtpSslType::smtpTlsExplicit;
    SslContext1.setSslPrivKeyFile(kClientKeyFile);
    SslContext1.setSslPassPhrase(settings_.PemPassPhrase);
    SslContext1.setSslCertFile(kClientCertFile);
    if (const auto hint = MissingClientPemHint())
        WErrorInfo(*hint);
    SslContext1.setSslCAFile("PEM/TrustedCABundle.pem");
    SslContext1.setSslCAPath("PEM/TrustedCaStore");
    SslContext1.SslVerifyPeer = settings_.VerifyPeer;
    c.OnSslVerifyPeer() = nullptr;
    c.OnSslHandshakeDone = nullptr;
}

void TMailDispatcher::StartSession()
{
    CalcSizeOk = false;
    step_ = Step::Sizing;
    const auto error = Guarded("Error On CalcSize> ", [&] {
        WriteMailLog("Connecting to SMTP server...");
        view_.SetProgressPosition(0);
        view_.EmailTimeOut().start();
        SslSmtpClient.CalcMsgSize();
    });
    if (error) {
        NoteFailure(ResultClass::Transient, std::nullopt, "the message size could not be computed: " + *error);
        AbandonAttempt();
    }
}

// The size is known: the connection starts, and with it the session proper.
void TMailDispatcher::SizeComputed()
{
    CalcSizeOk = true;
    const auto error = Guarded("Error On ProgressBar.Max> ", [&] {
        view_.SetProgressMax(SslSmtpClient.MessageSize());
        view_.ShowProgress();
        step_ = Step::Session;
        SslSmtpClient.Connect();
    });
    if (error) {
        NoteFailure(ResultClass::Transient, std::nullopt, "the connection could not be started: " + *error);
        AbandonAttempt();
    }
}

void TMailDispatcher::AbandonAttempt()
{
    view_.EmailTimeOut().stop();
    view_.HideSession();
    step_ = Step::Idle;
    Defer(SendingEmailID);
    GoOn();
}

// A second start or an activation while a session runs leaves it alone; the second such
// call aborts it (the mail then stays queued unless the server has already accepted it).
void TMailDispatcher::BusyPath()
{
    view_.ShowStatus();
    view_.Beep();
    WriteMailLog("Please quit or abort the connection first.");
    if (++BusyCount < 2)
        return;
    NoteFailure(ResultClass::Transient, std::nullopt, "the session was aborted by a repeated activation");
    SslSmtpClient.Abort();
    if (step_ == Step::Sizing)
        AbandonAttempt();
}

void TMailDispatcher::RestartWatchdog()
{
    view_.EmailTimeOut().stop();
    view_.EmailTimeOut().start();
}

void TMailDispatcher::EmailTimeOutTimer()
{
    const std::string interval = std::to_string(view_.EmailTimeOut().interval());
    switch (step_) {
    case Step::Sizing:
        // The size was not computed in time: the computation is stopped and the watchdog
        // with it, so no time-out repeats while the row waits for its retry.
        Guarded("Hiba SendEmail: ", [&] { SslSmtpClient.Abort(); });
        WriteMailLog("TimeOut " + interval);
        NoteFailure(ResultClass::Transient, std::nullopt,
                    "the message size was not computed within " + interval + " ms");
        AbandonAttempt();
        return;
    case Step::Session:
        // A stall with no failure reported means the server never answered: a transient
        // condition, and the mail was not accepted.
        NoteFailure(ResultClass::Transient, std::nullopt, "no reply within " + interval + " ms");
        Guarded("Hiba SendEmail: ", [&] {
            SslSmtpClient.Abort();
            SslSmtpClient.Quit();
        });
        WriteMailLog("TimeOut " + interval);
        return;
    default:
        view_.EmailTimeOut().stop(); // nothing to watch
        return;
    }
}

void TMailDispatcher::SslSmtpClientDisplay(const std::string& Msg)
{
    view_.SetProgressPosition(view_.ProgressPosition() + static_cast<std::int64_t>(Msg.size()));
    if (step_ != Step::Sizing && step_ != Step::Session)
        return;
    journal_.renewIfDue(SendingEmailID);
    // A reply must be complete within the watchdog's interval: its continuation lines do
    // not restart it, or a server sending one every few seconds would hold the session for ever.
    if (!IsReplyContinuation(Msg))
        RestartWatchdog();
}

void TMailDispatcher::SslSmtpClientBgException(const std::exception& E, bool&)
{
    WriteMailLog(std::string("BgException: ") + E.what());
    WErrorInfo(std::string("BgException: ") + E.what());
}

} // namespace postrix
