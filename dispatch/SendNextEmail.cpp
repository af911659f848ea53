// SendNextEmail: the next unprocessed row becomes the client's message, the size is
// computed, and the connection is started; the rest of the session is the sequencer's.
// Each step that may fail on its own has a guard that logs the step's prefix and goes on;
// anything else ends the call with "Hiba SendEmail: ".
#include "dispatch/MailDispatcher.h"

#include "data/DataModule.h"
#include "dispatch/ClientPem.h"
#include "platform/MessageWindow.h"
#include "platform/Reporting.h"
#include "platform/text/StringListText.h"
#include "smtp/AttachmentStream.h"

#include <QTimer>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace postrix {
namespace {

// Runs one guarded step: an error is logged with the step's prefix and the call goes on.
template <typename Step>
void Guarded(const char* prefix, Step step)
{
    try {
        step();
    } catch (const std::exception& e) {
        WriteMailLog(std::string(prefix) + e.what());
    }
}

bool IsConnecting(TSmtpState state)
{
    return state == TSmtpState::smtpDnsLookup || state == TSmtpState::smtpConnecting
        || state == TSmtpState::smtpWaitingBanner || state == TSmtpState::smtpConnected;
}

} // namespace

TMailDispatcher::TMailDispatcher(TDM& dm, DispatchView& view, DispatchSettings settings)
    : dm_(dm), view_(view), settings_(std::move(settings))
{
    ConfigureFixedSettings();
    QObject::connect(&view_.EmailTimeOut(), &QTimer::timeout, &SslSmtpClient, [this] { EmailTimeOutTimer(); });
}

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
    c.SetOnBgException([this](QObject*, const std::exception& e, bool& canClose) { SslSmtpClientBgException(e, canClose); });
    // Every attachment is opened normally.
    c.OnBeforeFileOpen = [](QObject*, int, const std::string&, TSmtpBeforeOpenFileAction& action) {
        action = TSmtpBeforeOpenFileAction::smtpBeforeOpenFileNone;
    };
}

template <typename Done>
void TMailDispatcher::WaitFor(Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20000);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        waitAndProcessMessages(1);
}

void TMailDispatcher::SendNextEmail()
{
    maxNesting_ = std::max(maxNesting_, ++nesting_);
    struct Leave {
        int& n;
        ~Leave() { --n; }
    } leave{nesting_};

    try {
        std::unique_ptr<TDbQuery> q = dm_.NewPendingMailQuery();
        Guarded("Error On SendMail Q.Open> ", [&] { q->open(); });
        if (!q->active() || q->eof()) {
            view_.EndProgram();
            return;
        }

        WriteMailLog("*** Start Send Email ***");
        SendEmailState = 0;
        SendingEmailID = static_cast<std::int32_t>(q->fieldByName("ID").asInteger());
        WriteMailLog("Send email id: " + std::to_string(SendingEmailID) + " target: " + q->fieldByName("Subject").asString());
        view_.ClearStatus();

        if (SslSmtpClient.Connected()) {
            view_.ShowStatus();
            view_.Beep();
            WriteMailLog("Please quit or abort the connection first.");
            if (++BusyCount >= 2)
                SslSmtpClient.Abort();
            return;
        }
        BusyCount = 0;
        Guarded("Error On EmailStatus.Visible> ", [&] { view_.ShowStatus(); });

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
        const std::string toAddr = q->fieldByName("ToAddr").asString();
        c.HdrTo = toAddr;
        WriteMailLog("HdrTo: " + c.HdrTo);
        c.HdrCc.clear();
        WriteMailLog("HdrCc: ");
        c.HdrSubject = q->fieldByName("Subject").asString();
        WriteMailLog("HdrSubject: " + c.HdrSubject);
        c.MailMessage = SplitTextLines(q->fieldByName("Uzenet").asString());
        WriteMailLog("Message: " + JoinTextLines(c.MailMessage));
        c.SetEmailFiles({});

        Guarded("Error On FileList.Create> ", [&] {
            for (const std::string& line : SplitTextLines(q->fieldByName("SentFiles").asString())) {
                if (IsAttachableFile(line))
                    c.EmailFilesList().push_back(line);
                else
                    c.MailMessage = SplitTextLines(JoinTextLines(c.MailMessage) + "\r\n\r\nA küldésre váró fájl, " + line
                                                   + ", nem talélható.");
            }
        });

        Guarded("Error On Set SmtpClient> ", [&] {
            ApplySessionSettings();
            c.Username = s.fieldByName("SmtpUser").asString();
            c.Password = s.fieldByName("SmtpPwd").asString();
            c.HdrPriority = TSmtpPriority::smtpPriorityNormal;
            c.RcptName.clear();
            c.RcptNameAdd(toAddr, "", "");
        });

        CalcSizeOk = false;
        sessionActive_ = true;
        connectReported_ = false;
        lastFailure_ = Failure::None;
        Guarded("Error On CalcSize> ", [&] {
            WriteMailLog("Connecting to SMTP server...");
            view_.SetProgressPosition(0);
            view_.EmailTimeOut().start();
            c.CalcMsgSize();
            WaitFor([this] { return CalcSizeOk; });
        });
        if (!CalcSizeOk)
            return;

        Guarded("Error On ProgressBar.Max> ", [&] {
            view_.SetProgressMax(c.MessageSize());
            view_.ShowProgress();
            c.Connect();
            // Ends once the connection attempt is decided, so that the session and the
            // next mail run from the event loop rather than nested inside this call.
            WaitFor([this] { return connectReported_ || !IsConnecting(SslSmtpClient.State()); });
        });
    } catch (const std::exception& e) {
        WriteMailLog(std::string("Hiba SendEmail: ") + e.what());
    }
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

void TMailDispatcher::RestartWatchdog()
{
    view_.EmailTimeOut().stop();
    view_.EmailTimeOut().start();
}

void TMailDispatcher::EmailTimeOutTimer()
{
    // A stall with no failure reported means the server never answered: a transient
    // condition, and the mail was not accepted.
    if (lastFailure_ == Failure::None)
        lastFailure_ = Failure::Transient;
    try {
        SslSmtpClient.Abort();
        SslSmtpClient.Quit();
    } catch (const std::exception& e) {
        WriteMailLog(std::string("Hiba SendEmail: ") + e.what());
    }
    WriteMailLog("TimeOut " + std::to_string(view_.EmailTimeOut().interval()));
}

void TMailDispatcher::SslSmtpClientDisplay(const std::string& Msg)
{
    view_.SetProgressPosition(view_.ProgressPosition() + static_cast<std::int64_t>(Msg.size()));
    RestartWatchdog();
}

void TMailDispatcher::SslSmtpClientBgException(const std::exception& E, bool&)
{
    WriteMailLog(std::string("BgException: ") + E.what());
    WErrorInfo(std::string("BgException: ") + E.what());
}

} // namespace postrix
