// The request sequence of postrix-send on TSslSmtpCli (see SendSession.h).
#include "tools/postrix-send/SendSession.h"

#include "smtp/ResultCode.h"

#include <chrono>
#include <iostream>

namespace postrix::sendtool {
namespace {

std::string join(const std::vector<std::string>& items, const char* separator)
{
    std::string all;
    for (const auto& item : items)
        all += (all.empty() ? "" : separator) + item;
    return all;
}

TStringList splitLines(const std::string& text)
{
    TStringList lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        pos = end + 1;
    }
    return lines;
}

bool usesToken(TSmtpAuthType auth)
{
    return auth == TSmtpAuthType::smtpAuthXOAuth2 || auth == TSmtpAuthType::smtpAuthOAuthBearer;
}

// Debian's hashed CA directory: where a verifying client looks when it was given no CA.
constexpr const char* kSystemCaPath = "/etc/ssl/certs";

} // namespace

SendSession::SendSession(const SendOptions& options, std::ostream& out, std::ostream& err)
    : FOpt(options), FOut(out), FProgress(err), FDialogue(err, options.verbose)
{
    FClient.Host = FOpt.host;
    FClient.Port = std::to_string(FOpt.port);
    FClient.SslType = FOpt.tls;
    if (FOpt.tls != TSmtpSslType::smtpTlsNone) {
        FContext.SslVerifyPeer = !FOpt.noVerify;
        FContext.setSslCAFile(FOpt.caFile);
        FContext.setSslCAPath(FOpt.caPath.empty() && FOpt.caFile.empty() && !FOpt.noVerify ? kSystemCaPath
                                                                                          : FOpt.caPath);
        FContext.setSslCertFile(FOpt.certFile);
        FContext.setSslPrivKeyFile(FOpt.keyFile);
        FContext.setSslPassPhrase(FOpt.passPhrase);
        FClient.SetSslContext(&FContext);
        // A later connection to the same server resumes a TLS session of the ones before:
        // no certificate and no signature to make or check, which is most of a handshake.
        // The newest session is offered again and again (a copy each time, see
        // TlsChannel::copySession): a server that issues tickets only after a full
        // handshake (Postfix) would otherwise make every second connection a full one.
        FClient.OnSslCliNewSession() = [this](QObject*, ssl_session_st* session, bool, bool& keep) {
            if (FTlsSessions.size() == kKeptSessions)
                FTlsSessions.pop_front();
            FTlsSessions.emplace_back(session);
            keep = true;

        };
        FClient.OnSslCliGetSession() = [this](QObject*, ssl_session_st*& session, bool& freeSession) {
            if (FTlsSessions.empty())
                return;
            session = TlsChannel::copySession(FTlsSessions.back().get()).release();
            freeSession = true;
        };
    }

    FClient.Pipelining = FOpt.pipelining;
    FClient.Chunking = FOpt.chunking;
    FClient.SizeParameter = FOpt.envelopeParams;
    FClient.EightBitMime = FOpt.envelopeParams;
    FClient.SmtpUtf8 = FOpt.envelopeParams;
    FClient.AuthType = FOpt.auth;
    FClient.Username = FOpt.user;
    if (usesToken(FOpt.auth)) {
        // The token comes from the file and is taken as valid: the server judges it.
        FClient.OAuthToken = FOpt.password;
        FClient.TokenExpireDT = std::chrono::system_clock::now() + std::chrono::hours(24);
    } else {
        FClient.Password = FOpt.password;
    }

    FClient.FromName = FOpt.from;
    FClient.RcptNameAdd(join(FOpt.to, ","), join(FOpt.cc, ","), join(FOpt.bcc, ","));
    FClient.HdrFrom = FOpt.from;
    FClient.HdrTo = join(FOpt.to, ", ");
    FClient.HdrCc = join(FOpt.cc, ", ");
    FClient.HdrSubject = FOpt.subject;
    FClient.XMailer = "postrix-send";
    FClient.SetCharSet(FOpt.charset);
    FClient.MailMessage = splitLines(FOpt.body);
    FClient.SetEmailFiles(FOpt.attach);

    FClient.OnRequestDone = [this](QObject*, TSmtpRequest, std::uint16_t code) { requestDone(code); };
    FClient.OnMessageDataSent = [this](QObject*, int size) {
        ++FProgressTicks;
        FProgress.advance(size);
    };
    if (FOpt.verbose > 0) {
        FClient.OnCommand = [this](QObject*, const std::string&) { FDialogue.command(); };
        FClient.OnDisplay = [this](QObject*, const std::string& msg) { FDialogue.display(msg, FStep == Step::Auth); };
    }

    // A timer restarted for every line sent would cost more than the line itself: the
    // watchdog ticks each second and compares a progress counter instead.
    FWatchdog.setInterval(1000);
    QObject::connect(&FWatchdog, &QTimer::timeout, [this] { checkProgress(); });
}

const SendOutcome& SendSession::run()
{
    FOutcome = {};
    FTlsUp = false;
    FIdleSeconds = 0;
    if (FOpt.timeout > 0)
        FWatchdog.start();
    // SIZE= and BODY=8BITMIME come from the size calculation.
    if (FOpt.calcSize || FOpt.progress || (FOpt.envelopeParams && FOpt.sends()))
        start(Step::CalcSize);
    else if (!FOpt.toFile.empty())
        start(Step::ToFile);
    else
        start(Step::Connect);
    if (FStep != Step::Done)
        FLoop.exec();
    return FOutcome;
}

void SendSession::start(Step step)
{
    FStep = step;
    ++FProgressTicks;
    try {
        switch (step) {
        case Step::CalcSize:
            FClient.CalcMsgSize();
            break;
        case Step::ToFile:
            FClient.SendMode = TSmtpSendMode::smtpToStream;
            if (FOpt.toFile == kStdStream) {
                // Data in stream mode writes to OutStream and ends it with
                // OnBeforeOutStreamFree; the stream only borrows std::cout's buffer.
                FClient.OutStream = std::make_unique<std::ostream>(std::cout.rdbuf());
                FClient.OnBeforeOutStreamFree = [this](QObject*) { standardOutputDone(); };
                FClient.Data();
            } else {
                FClient.SendToFile(FOpt.toFile);
            }
            break;
        case Step::Connect:
            FClient.Connect();
            break;
        case Step::Ehlo:
            FClient.Ehlo();
            break;
        case Step::Helo:
            FClient.Helo();
            break;
        case Step::StartTls:
            FClient.StartTls();
            break;
        case Step::Auth:
            FClient.Auth();
            break;
        case Step::MailFrom:
            FClient.MailFrom();
            break;
        case Step::RcptTo:
            FClient.RcptTo();
            break;
        case Step::Data:
        case Step::Mail:
            if (FOpt.progress)
                FProgress.start(FOpt.chunking && FClient.ChunkingSupported() ? FClient.MessageContentSize()
                                                                             : FOutcome.size);
            if (step == Step::Mail)
                FClient.Mail();
            else
                FClient.Data();
            break;
        case Step::Rset:
            FClient.Rset();
            break;
        case Step::Quit:
            FClient.Quit();
            break;
        case Step::Idle:
        case Step::Done:
            break;
        }
    } catch (const std::exception& e) {
        // The client refused the call itself (misuse): nothing was sent for it.
        FOut << stepName(step) << " 500\n";
        fail(500, std::string("500 ") + e.what());
        quitOrFinish();
    }
}

void SendSession::requestDone(std::uint16_t code)
{
    // Reports that arrive after the run has ended (the close that follows an abort) or a
    // second report of a failed TLS start change nothing.
    if (FStep == Step::Done || FStep == Step::Idle)
        return;
    FOut << stepName(FStep) << ' ' << code << '\n';
    if (FStep == Step::Data || FStep == Step::Mail)
        FProgress.finish();
    if (FStep == Step::Quit) {
        // --reconnect: the next message on a new connection of the same process.
        if (FOutcome.code == 0 && FOutcome.accepted < FOpt.count && FOpt.reconnect) {
            FTlsUp = false;
            start(Step::Connect);
            return;
        }
        finish();
        return;
    }
    if (FStep == Step::Rset) {
        start(Step::Quit); // the RSET that follows a refused message; the run ends
        return;
    }
    if (code == 0) {
        advance();
        return;
    }
    if (FStep == Step::Ehlo && FOpt.tls == TSmtpSslType::smtpTlsNone && FOpt.auth == TSmtpAuthType::smtpAuthNone) {
        start(Step::Helo); // a server without ESMTP: nothing this run needs depends on it
        return;
    }
    fail(code, FClient.ErrorMessage().empty() ? FClient.LastResponse() : FClient.ErrorMessage());
    const bool transaction =
        FStep == Step::MailFrom || FStep == Step::RcptTo || FStep == Step::Data || FStep == Step::Mail;
    if (transaction && FClient.Connected()) {
        start(Step::Rset); // a refused transaction is reset before QUIT
        return;
    }
    quitOrFinish();
}

SendSession::Step SendSession::transactionStep() const
{
    return FOpt.pipelining && FClient.PipeliningSupported() ? Step::Mail : Step::MailFrom;
}

void SendSession::advance()
{
    switch (FStep) {
    case Step::CalcSize:
        FOutcome.size = FClient.MessageSize();
        if (FOpt.calcSize) {
            FOut << FOutcome.size << '\n';
            finish();
        } else {
            start(Step::Connect);
        }
        break;
    case Step::ToFile:
        finish();
        break;
    case Step::Connect:
        start(Step::Ehlo);
        break;
    case Step::Ehlo:
        if (FOpt.tls == TSmtpSslType::smtpTlsExplicit && !FTlsUp)
            start(Step::StartTls);
        else if (FOpt.auth != TSmtpAuthType::smtpAuthNone)
            start(Step::Auth);
        else
            start(transactionStep());
        break;
    case Step::StartTls:
        FTlsUp = true;
        start(Step::Ehlo); // what the server offers after TLS may differ
        break;
    case Step::Helo:
    case Step::Auth:
        start(transactionStep());
        break;
    case Step::MailFrom:
        start(Step::RcptTo);
        break;
    case Step::RcptTo:
        start(Step::Data);
        break;
    case Step::Data:
    case Step::Mail:
        // After an accepted message the server is ready for the next transaction: no RSET.
        ++FOutcome.accepted;
        start(FOutcome.accepted < FOpt.count && !FOpt.reconnect ? transactionStep() : Step::Quit);
        break;
    case Step::Rset:
    case Step::Quit:
    case Step::Idle:
    case Step::Done:
        break;
    }
}

void SendSession::fail(std::uint16_t code, std::string text)
{
    if (FOutcome.code != 0)
        return;
    FOutcome.code = code;
    FOutcome.request = stepName(FStep);
    FOutcome.failedRequest = stepRequest(FStep);
    FOutcome.text = std::move(text);
}

void SendSession::quitOrFinish()
{
    FProgress.finish();
    if (FClient.Connected() && FStep != Step::Quit)
        start(Step::Quit);
    else
        finish();
}

void SendSession::finish()
{
    FStep = Step::Done;
    FWatchdog.stop();
    FProgress.finish();
    FOut.flush();
    FLoop.quit();
}

void SendSession::checkProgress()
{
    if (FProgressTicks != FTicksSeen) {
        FTicksSeen = FProgressTicks;
        FIdleSeconds = 0;
        return;
    }
    if (++FIdleSeconds < FOpt.timeout)
        return;
    const Step step = FStep;
    FOut << stepName(step) << " 426\n";
    // A server that accepted every message but never closes after QUIT fails nothing.
    if (step != Step::Quit)
        fail(426, "426 Timeout: no progress for " + std::to_string(FOpt.timeout) + " s");
    finish();
    FClient.Abort();
}

void SendSession::standardOutputDone()
{
    std::cout.flush();
    const bool written = FClient.OutStream && FClient.OutStream->good() && std::cout.good();
    if (!written)
        fail(smtp_code::ClientFailure, "500 cannot write the message to standard output");
    requestDone(written ? 0 : smtp_code::ClientFailure);
}

TSmtpRequest SendSession::stepRequest(Step step)
{
    switch (step) {
    case Step::CalcSize: return TSmtpRequest::smtpCalcMsgSize;
    case Step::ToFile: return TSmtpRequest::smtpToFile;
    case Step::Connect: return TSmtpRequest::smtpConnect;
    case Step::Ehlo: return TSmtpRequest::smtpEhlo;
    case Step::Helo: return TSmtpRequest::smtpHelo;
    case Step::StartTls: return TSmtpRequest::smtpStartTls;
    case Step::Auth: return TSmtpRequest::smtpAuth;
    case Step::MailFrom: return TSmtpRequest::smtpMailFrom;
    case Step::RcptTo: return TSmtpRequest::smtpRcptTo;
    case Step::Data: return TSmtpRequest::smtpData;
    case Step::Mail: return TSmtpRequest::smtpMail;
    case Step::Rset: return TSmtpRequest::smtpRset;
    case Step::Quit: return TSmtpRequest::smtpQuit;
    case Step::Idle:
    case Step::Done: break;
    }
    return TSmtpRequest::smtpCustom;
}

const char* SendSession::stepName(Step step)
{
    switch (step) {
    case Step::CalcSize: return "CalcMsgSize";
    case Step::ToFile: return "SendToFile";
    case Step::Connect: return "Connect";
    case Step::Ehlo: return "Ehlo";
    case Step::Helo: return "Helo";
    case Step::StartTls: return "StartTls";
    case Step::Auth: return "Auth";
    case Step::MailFrom: return "MailFrom";
    case Step::RcptTo: return "RcptTo";
    case Step::Data: return "Data";
    case Step::Mail: return "Mail";
    case Step::Rset: return "Rset";
    case Step::Quit: return "Quit";
    case Step::Idle:
    case Step::Done: break;
    }
    return "";
}

} // namespace postrix::sendtool
