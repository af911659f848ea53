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
    : opt_(options), out_(out), progress_(err), dialogue_(err, options.verbose)
{
    client_.Host = opt_.host;
    client_.Port = std::to_string(opt_.port);
    client_.SslType = opt_.tls;
    if (opt_.tls != TSmtpSslType::smtpTlsNone) {
        context_.SslVerifyPeer = !opt_.noVerify;
        context_.setSslCAFile(opt_.caFile);
        context_.setSslCAPath(opt_.caPath.empty() && opt_.caFile.empty() && !opt_.noVerify ? kSystemCaPath
                                                                                           : opt_.caPath);
        context_.setSslCertFile(opt_.certFile);
        context_.setSslPrivKeyFile(opt_.keyFile);
        context_.setSslPassPhrase(opt_.passPhrase);
        client_.SetSslContext(&context_);
        // A later connection to the same server resumes a TLS session of the ones before:
        // no certificate and no signature to make or check, which is most of a handshake.
        // The newest session is offered again and again (a copy each time, see
        // TlsChannel::copySession): a server that issues tickets only after a full
        // handshake (Postfix) would otherwise make every second connection a full one.
        client_.OnSslCliNewSession() = [this](QObject*, ssl_session_st* session, bool, bool& keep) {
            if (tlsSessions_.size() == kKeptSessions)
                tlsSessions_.pop_front();
            tlsSessions_.emplace_back(session);
            keep = true;
        };
        client_.OnSslCliGetSession() = [this](QObject*, ssl_session_st*& session, bool& freeSession) {
            if (tlsSessions_.empty())
                return;
            session = TlsChannel::copySession(tlsSessions_.back().get()).release();
            freeSession = true;
        };
    }

    client_.Pipelining = opt_.pipelining;
    client_.Chunking = opt_.chunking;
    client_.SizeParameter = opt_.envelopeParams;
    client_.EightBitMime = opt_.envelopeParams;
    client_.SmtpUtf8 = opt_.envelopeParams;
    client_.AuthType = opt_.auth;
    client_.Username = opt_.user;
    if (usesToken(opt_.auth)) {
        // The token comes from the file and is taken as valid: the server judges it.
        client_.OAuthToken = opt_.password;
        client_.TokenExpireDT = std::chrono::system_clock::now() + std::chrono::hours(24);
    } else {
        client_.Password = opt_.password;
    }

    client_.FromName = opt_.from;
    client_.RcptNameAdd(join(opt_.to, ","), join(opt_.cc, ","), join(opt_.bcc, ","));
    client_.HdrFrom = opt_.from;
    client_.HdrTo = join(opt_.to, ", ");
    client_.HdrCc = join(opt_.cc, ", ");
    client_.HdrSubject = opt_.subject;
    client_.XMailer = "postrix-send";
    client_.SetCharSet(opt_.charset);
    client_.MailMessage = splitLines(opt_.body);
    client_.SetEmailFiles(opt_.attach);

    client_.OnRequestDone = [this](QObject*, TSmtpRequest, std::uint16_t code) { requestDone(code); };
    client_.OnQueueNext = [this](QObject*, TSmtpRequest& next) { queueNext(next); };
    client_.OnMessageDataSent = [this](QObject*, int size) {
        ++progressTicks_;
        progress_.advance(size);
    };
    if (opt_.verbose > 0) {
        client_.OnCommand = [this](QObject*, const std::string&) { dialogue_.command(); };
        client_.OnDisplay = [this](QObject*, const std::string& msg) { dialogue_.display(msg, step_ == Step::Auth); };
    }

    // A timer restarted for every line sent would cost more than the line itself: the
    // watchdog ticks each second and compares a progress counter instead.
    watchdog_.setInterval(1000);
    QObject::connect(&watchdog_, &QTimer::timeout, [this] { checkProgress(); });
}

const SendOutcome& SendSession::run()
{
    outcome_ = {};
    tlsUp_ = false;
    idleSeconds_ = 0;
    if (opt_.timeout > 0)
        watchdog_.start();
    queued_.clear();
    messagesStarted_ = 0;
    // SIZE= and BODY=8BITMIME come from the size calculation; the message is the same on
    // every run, so a later run takes the size the first one found.
    outcome_.size = messageSize_ < 0 ? 0 : messageSize_;
    if (opt_.calcSize || ((opt_.progress || (opt_.envelopeParams && opt_.sends())) && messageSize_ < 0))
        start(Step::CalcSize);
    else if (!opt_.toFile.empty())
        start(Step::ToFile);
    else
        start(Step::Connect);
    if (step_ != Step::Done)
        loop_.exec();
    return outcome_;
}

void SendSession::start(Step step)
{
    step_ = step;
    ++progressTicks_;
    try {
        switch (step) {
        case Step::CalcSize: client_.CalcMsgSize(); break;
        case Step::ToFile:
            client_.SendMode = TSmtpSendMode::smtpToStream;
            if (opt_.toFile == kStdStream) {
                // Data in stream mode writes to OutStream and ends it with
                // OnBeforeOutStreamFree; the stream only borrows std::cout's buffer.
                client_.OutStream = std::make_unique<std::ostream>(std::cout.rdbuf());
                client_.OnBeforeOutStreamFree = [this](QObject*) { standardOutputDone(); };
                client_.Data();
            } else {
                client_.SendToFile(opt_.toFile);
            }
            break;
        case Step::Connect: client_.Connect(); break;
        case Step::Ehlo: client_.Ehlo(); break;
        case Step::Helo: client_.Helo(); break;
        case Step::StartTls: client_.StartTls(); break;
        case Step::Auth: client_.Auth(); break;
        case Step::MailFrom:
            ++messagesStarted_;
            client_.MailFrom();
            break;
        case Step::RcptTo: client_.RcptTo(); break;
        case Step::Data:
        case Step::Mail:
            if (opt_.progress)
                progress_.start(opt_.chunking && client_.ChunkingSupported() ? client_.MessageContentSize()
                                                                             : outcome_.size);
            if (step == Step::Mail) {
                ++messagesStarted_;
                client_.Mail();
            } else
                client_.Data();
            break;
        case Step::Rset: client_.Rset(); break;
        case Step::Quit: client_.Quit(); break;
        case Step::Idle:
        case Step::Done: break;
        }
    } catch (const std::exception& e) {
        // The client refused the call itself (misuse): nothing was sent for it.
        out_ << stepName(step) << " 500\n";
        fail(500, std::string("500 ") + e.what());
        quitOrFinish();
    }
}

void SendSession::requestDone(std::uint16_t code)
{
    // Reports that arrive after the run has ended (the close that follows an abort) or a
    // second report of a failed TLS start change nothing.
    if (step_ == Step::Done || step_ == Step::Idle)
        return;
    out_ << stepName(step_) << ' ' << code << '\n';
    if (step_ == Step::Data || step_ == Step::Mail)
        progress_.finish();
    if (!queued_.empty()) {
        // The client wrote the next request already: its report follows, nothing starts.
        if (code != 0)
            fail(code, client_.ErrorMessage().empty() ? client_.LastResponse() : client_.ErrorMessage());
        else if (step_ == Step::Mail)
            ++outcome_.accepted;
        step_ = queued_.front();
        queued_.pop_front();
        return;
    }
    if (step_ == Step::Quit) {
        // --reconnect: the next message on a new connection of the same process.
        if (outcome_.code == 0 && outcome_.accepted < opt_.count && opt_.reconnect) {
            tlsUp_ = false;
            start(Step::Connect);
            return;
        }
        finish();
        return;
    }
    if (step_ == Step::Rset) {
        start(Step::Quit); // the RSET that follows a refused message; the run ends
        return;
    }
    if (code == 0) {
        advance();
        return;
    }
    if (step_ == Step::Ehlo && opt_.tls == TSmtpSslType::smtpTlsNone && opt_.auth == TSmtpAuthType::smtpAuthNone) {
        start(Step::Helo); // a server without ESMTP: nothing this run needs depends on it
        return;
    }
    fail(code, client_.ErrorMessage().empty() ? client_.LastResponse() : client_.ErrorMessage());
    const bool transaction =
        step_ == Step::MailFrom || step_ == Step::RcptTo || step_ == Step::Data || step_ == Step::Mail;
    if (transaction && client_.Connected()) {
        start(Step::Rset); // a refused transaction is reset before QUIT
        return;
    }
    quitOrFinish();
}

void SendSession::queueNext(TSmtpRequest& next)
{
    // Only once every message so far has gone well; a progress bar follows one message at
    // a time.
    if (outcome_.code != 0 || opt_.progress)
        return;
    ++progressTicks_;
    if (messagesStarted_ < opt_.count && !opt_.reconnect) {
        next = TSmtpRequest::smtpMail;
        ++messagesStarted_;
        queued_.push_back(Step::Mail);
    } else {
        next = TSmtpRequest::smtpQuit;
        queued_.push_back(Step::Quit);
    }
}

SendSession::Step SendSession::transactionStep() const
{
    return opt_.pipelining && client_.PipeliningSupported() ? Step::Mail : Step::MailFrom;
}

void SendSession::advance()
{
    switch (step_) {
    case Step::CalcSize:
        messageSize_ = client_.MessageSize();
        outcome_.size = messageSize_;
        if (opt_.calcSize) {
            out_ << outcome_.size << '\n';
            finish();
        } else {
            start(Step::Connect);
        }
        break;
    case Step::ToFile: finish(); break;
    case Step::Connect: start(Step::Ehlo); break;
    case Step::Ehlo:
        if (opt_.tls == TSmtpSslType::smtpTlsExplicit && !tlsUp_)
            start(Step::StartTls);
        else if (opt_.auth != TSmtpAuthType::smtpAuthNone)
            start(Step::Auth);
        else
            start(transactionStep());
        break;
    case Step::StartTls:
        tlsUp_ = true;
        start(Step::Ehlo); // what the server offers after TLS may differ
        break;
    case Step::Helo:
    case Step::Auth: start(transactionStep()); break;
    case Step::MailFrom: start(Step::RcptTo); break;
    case Step::RcptTo: start(Step::Data); break;
    case Step::Data:
    case Step::Mail:
        // After an accepted message the server is ready for the next transaction: no RSET.
        // A message refused while this one was queued behind it ends the run.
        ++outcome_.accepted;
        start(outcome_.accepted < opt_.count && !opt_.reconnect && outcome_.code == 0 ? transactionStep() : Step::Quit);
        break;
    case Step::Rset:
    case Step::Quit:
    case Step::Idle:
    case Step::Done: break;
    }
}

void SendSession::fail(std::uint16_t code, std::string text)
{
    if (outcome_.code != 0)
        return;
    outcome_.code = code;
    outcome_.request = stepName(step_);
    outcome_.failedRequest = stepRequest(step_);
    outcome_.text = std::move(text);
}

void SendSession::quitOrFinish()
{
    progress_.finish();
    if (client_.Connected() && step_ != Step::Quit)
        start(Step::Quit);
    else
        finish();
}

void SendSession::finish()
{
    step_ = Step::Done;
    watchdog_.stop();
    progress_.finish();
    out_.flush();
    loop_.quit();
}

void SendSession::checkProgress()
{
    if (progressTicks_ != ticksSeen_) {
        ticksSeen_ = progressTicks_;
        idleSeconds_ = 0;
        return;
    }
    if (++idleSeconds_ < opt_.timeout)
        return;
    const Step step = step_;
    out_ << stepName(step) << " 426\n";
    // A server that accepted every message but never closes after QUIT fails nothing.
    if (step != Step::Quit)
        fail(426, "426 Timeout: no progress for " + std::to_string(opt_.timeout) + " s");
    finish();
    client_.Abort();
}

void SendSession::standardOutputDone()
{
    std::cout.flush();
    const bool written = client_.OutStream && client_.OutStream->good() && std::cout.good();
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
