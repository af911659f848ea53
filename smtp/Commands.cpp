// The session commands of the SMTP client: Connect (lookup, TCP connect, greeting),
// HELO, EHLO with the reading of its reply, MAIL FROM, RCPT TO with the recipient walk,
// DATA as a command, RSET, VRFY and QUIT; and the address helpers they share.
#include "smtp/SmtpClient.h"
#include "smtp/ResultCode.h"
#include "smtp/TextLines.h"

#include <algorithm>
#include <charconv>
#include <unistd.h>

namespace postrix {
namespace {

// The text between position `from` and the next `close` (or the end).
std::string upTo(const std::string& text, std::size_t from, char close)
{
    // When `close` does not occur after `from`, the rest of the text is returned, so an unclosed
    // "<a@b" still yields "a@b"; for text "x <a@b>" and from 3 the result is "a@b".
    const auto end = text.find(close, from);
    return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

} // namespace

TSplitAddress SplitAddress(const std::string& text)
{
    TSplitAddress r;
    // Checked over the whole text, so a '<' inside a quoted name also counts; the quoted branch
    // then searches for the real '<' only after the closing quote.
    const bool hasLt = text.find('<') != std::string::npos;
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    if (i == text.size())
        return r;
    const char first = text[i];
    // The name runs to the next quote of the same kind; with no closing quote it takes the rest of
    // the text and `after` becomes the end, leaving the address empty.
    if (first == '"' || first == '\'') {
        r.DisplayName = upTo(text, i + 1, first);
        const auto close = text.find(first, i + 1);
        const std::size_t after = close == std::string::npos ? text.size() : close + 1;
        if (hasLt) {
            const auto lt = text.find('<', after);
            if (lt != std::string::npos)
                r.Address = upTo(text, lt + 1, '>');
        } else {
            r.Address = TrimBlanks(std::string_view(text).substr(after));
        }
    } else if (hasLt) {
        // The name is everything before the first '<', trimmed, so "Joe <j@x>" gives "Joe" and
        // "j@x"; a missing '>' lets the address run to the end.
        const auto lt = text.find('<');
        r.DisplayName = TrimBlanks(std::string_view(text).substr(0, lt));
        r.Address = upTo(text, lt + 1, '>');
    } else {
        const auto sp = text.find(' ', i);
        if (sp == std::string::npos) {
            r.DisplayName = TrimBlanks(std::string_view(text).substr(i));
        } else {
            r.DisplayName = TrimBlanks(std::string_view(text).substr(i, sp - i));
            r.Address = TrimBlanks(std::string_view(text).substr(sp + 1));
        }
    }
    if (r.Address.empty() && r.DisplayName.find('@') != std::string::npos) {
        r.Address = std::move(r.DisplayName);
        r.DisplayName.clear();
    }
    return r;
}

// Splits a list at ',' or ';' outside double quotes, so "\"Doe, J\" <j@x>; k@y" gives two items.
// Empty items are dropped, so "a,,b" gives "a" and "b".
std::vector<std::string> SplitRecipientList(std::string_view t)
{
    std::vector<std::string> items;
    std::size_t i = 0;
    while (i < t.size()) {
        while (i < t.size() && t[i] == ' ')
            ++i;
        const std::size_t start = i;
        bool quoted = false;
        for (; i < t.size(); ++i) {
            const char c = t[i];
            // A quote preceded by a backslash does not open or close a quoted run, so an escaped
            // quote cannot hide a separator.
            if (c == '"' && (i == 0 || t[i - 1] != '\\'))
                quoted = !quoted;
            else if (!quoted && (c == ',' || c == ';'))
                break;
        }
        auto item = TrimBlanks(t.substr(start, i - start));
        if (!item.empty())
            items.push_back(std::move(item));
        // After the last item `i` passes the end, which ends the outer loop.
        ++i; // past the separator
    }
    return items;
}

// Appends the To, Cc and Bcc items to RcptName in that order, keeping entries already there and
// not removing duplicates.
void TCustomSmtpClient::RcptNameAdd(const std::string& ToList, const std::string& CcList, const std::string& BccList)
{
    for (const std::string* list : {&ToList, &CcList, &BccList})
        for (std::string& item : SplitRecipientList(*list))
            RcptName.push_back(std::move(item));
}

// ---- Connect ----

void TCustomSmtpClient::CheckOAuthToken()
{
    if (AuthType != TSmtpAuthType::smtpAuthXOAuth2 && AuthType != TSmtpAuthType::smtpAuthOAuthBearer)
        return;
    auto expired = [this] { return std::chrono::system_clock::now() > TokenExpireDT; };
    // The token handler is asked once, when the token is missing or past TokenExpireDT; both
    // checks then run again, so without a handler a missing or stale token throws. The token is
    // still valid at the exact expiry instant.
    if ((OAuthToken.empty() || expired()) && OnGetNewToken)
        OnGetNewToken(this);
    if (OAuthToken.empty())
        throw SmtpException("SMTP needs OAuth2 authentication token");
    if (expired())
        throw SmtpException("OAuth2 authentication token has expired and must be refreshed");
}

void TCustomSmtpClient::SetupProxy()
{
    ControlSocket& s = *FCtrlSocket;
    const bool socks = ProxyType == TSmtpProxyType::smtpSocks4 || ProxyType == TSmtpProxyType::smtpSocks4A ||
                       ProxyType == TSmtpProxyType::smtpSocks5;
    // At most one proxy route stays configured: the HTTP tunnel is cleared unless an HTTP proxy is
    // chosen, and the SOCKS server unless a SOCKS type is.
    if (ProxyType != TSmtpProxyType::smtpHttpProxy)
        s.HttpTunnelServer.clear();
    s.SocksAuthentication = false;
    // A SOCKS server left from an earlier session must not route this one.
    if (!socks)
        s.SocksServer.clear();
    // Proxy error texts go into FLastResponse, where HandleTcpConnected picks them up as the
    // reason for a proxy error code.
    auto storeMessage = [this](QObject*, std::uint16_t, const std::string& Msg) { FLastResponse = Msg; };
    if (socks) {
        s.SocksLevel = ProxyType == TSmtpProxyType::smtpSocks4    ? "4"
                       : ProxyType == TSmtpProxyType::smtpSocks4A ? "4A"
                                                                  : "5";
        s.SocksAuthentication = true;
        s.SocksServer = ProxyServer;
        s.SocksPort = ProxyPort;
        s.SocksUsercode = ProxyUserCode;
        s.SocksPassword = ProxyPassword;
        s.OnSocksError = storeMessage;
    } else if (ProxyType == TSmtpProxyType::smtpHttpProxy) {
        s.HttpTunnelAuthType = ProxyHttpAuthType;
        s.HttpTunnelServer = ProxyServer;
        s.HttpTunnelPort = ProxyPort;
        s.HttpTunnelUsercode = ProxyUserCode;
        s.HttpTunnelPassword = ProxyPassword;
        s.OnHttpTunnelError = storeMessage;
    }
}

// Connect only starts the work: it runs the DNS lookup and returns, and the chain continues in
// HandleLookupDone, then HandleTcpConnected, then the wait for the banner. Calling it while
// connected throws.
void TCustomSmtpClient::Connect()
{
    RequireReady();
    if (FConnected)
        throw SmtpException("SMTP component already connected");
    BeginRequest(TSmtpRequest::smtpConnect);
    FESmtpSupported = false;
    FErrorMessage.clear();
    FLastResponse.clear();
    FCtrlSocket->SocketErrs = SocketErrs;
    CheckOAuthToken();
    SetupProxy();
    SetState(TSmtpState::smtpDnsLookup);
    FCtrlSocket->OnDataSent = nullptr;
    // The lookup completion continues the connect; without this handler the request would never
    // advance past smtpDnsLookup.
    FCtrlSocket->OnDnsLookupDone = [this](QObject*, std::uint16_t ErrCode) { HandleLookupDone(ErrCode); };
    FCtrlSocket->SocketFamily = SocketFamily;
    FCtrlSocket->Addr = Host;
    FCtrlSocket->DnsLookup(Host);
}

void TCustomSmtpClient::HandleLookupDone(std::uint16_t ErrCode)
{
    // A failed lookup builds a 500 response of the form "500 <description> (Winsock error
    // #<code>)", fires both the connected and closed events with the code, and ends the request.
    if (ErrCode != 0) {
        FLastResponse = "500 " + FCtrlSocket->ErrorDesc(ErrCode) + " (Winsock error #" + std::to_string(ErrCode) + ")";
        FStatusCode = 500;
        KeepErrorMessage();
        TriggerSessionConnected(ErrCode);
        TriggerSessionClosed(ErrCode);
        FinishRequest(ErrCode);
        return;
    }
    ControlSocket& s = *FCtrlSocket;
    s.LocalAddr = LocalAddr;
    s.LocalAddr6 = LocalAddr6;
    s.Proto = "tcp";
    s.Port = Port;
    s.LocalPort = LocalPort;
    // Both handlers are set before s.Connect, so that the completion of the connect and the first
    // server line reach this client.
    s.OnSessionConnected = [this](QObject*, std::uint16_t Err) { HandleTcpConnected(Err); };
    s.OnDataAvailable = [this](QObject*, std::uint16_t Err) { HandleLineReceived(Err); };
    SetState(TSmtpState::smtpConnecting);
    // An exception from a synchronous connect is turned into a 500 response, and the request ends
    // with ClientFailure and the socket's last error.
    try {
        s.Connect();
    } catch (const std::exception& E) {
        FLastResponse = "500 " + ExceptionClassName(E) + ": " + E.what();
        FStatusCode = 500;
        KeepErrorMessage();
        FinishRequest(smtp_code::ClientFailure, s.LastError());
    }
}

void TCustomSmtpClient::HandleTcpConnected(std::uint16_t ErrCode)
{
    // On success the request is not finished here; it stays open in smtpWaitingBanner until the
    // server's greeting arrives.
    if (ErrCode == 0) {
        FConnected = true;
        SetState(TSmtpState::smtpWaitingBanner);
        return;
    }
    std::string reason;
    if (IsProxyCode(ErrCode))
        reason = FLastResponse; // stored by the proxy's error event
    else if (ErrCode == smtp_code::ProtocolError)
        reason = "SMTP Protocol Error";
    else
        reason = WSocketErrorMsgFromErrorCode(ErrCode);
    // For example "500 Connect error - SMTP Protocol Error (#<code>)"; the socket is closed and
    // the state reset to smtpReady after the request ends.
    FLastResponse = "500 Connect error - " + reason + " (#" + std::to_string(ErrCode) + ")";
    FStatusCode = 500;
    FConnected = false;
    KeepErrorMessage();
    FinishRequest(smtp_code::ClientFailure, ErrCode);
    FCtrlSocket->Close();
    SetState(TSmtpState::smtpReady);
}

// ---- greeting commands ----

std::string TCustomSmtpClient::GreetingName() const
{
    // SignOn wins over the host name. Blanks become '_' so the name stays one token: "my host" is
    // sent as "my_host".
    std::string name = SignOn;
    if (name.empty()) {
        // Passing one byte less than the zeroed buffer keeps a terminating zero even when the host
        // name is cut short.
        char buf[256] = {};
        if (::gethostname(buf, sizeof buf - 1) != 0)
            throw SocketException("Winsock Get Host Name failed");
        name = buf;
    }
    for (auto& c : name)
        if (c == ' ')
            c = '_';
    return name;
}

// The name is resolved before the extension flags are cleared, so a host-name failure throws with
// the flags untouched. HELO advertises no extensions, so every flag is left off.
void TCustomSmtpClient::Helo()
{
    RequireReady();
    const std::string name = GreetingName();
    ClearExtensions();
    FFctPrv = TSmtpFct::smtpFctHelo;
    StartCommand(TSmtpRequest::smtpHelo, "HELO " + name, {250}, {});
}

// The AUTH list and extension flags are emptied because ParseEhloLine rebuilds them from the reply
// lines; EhloDone runs once the 250 reply is complete.
void TCustomSmtpClient::Ehlo()
{
    RequireReady();
    const std::string name = GreetingName();
    FAuthTypesSupported.clear();
    ClearExtensions();
    FFctPrv = TSmtpFct::smtpFctEhlo;
    StartCommand(TSmtpRequest::smtpEhlo, "EHLO " + name, {250}, [this] { EhloDone(); });
}

void TCustomSmtpClient::EhloDone()
{
    if (!FConnected)
        return; // the close ends the request
    // ESMTP counts as supported only when the EHLO reply succeeded.
    if (FRequestResult == 0)
        FESmtpSupported = true;
    FinishRequest(FRequestResult);
}

void TCustomSmtpClient::ClearExtensions()
{
    FSizeExt = false;
    FMaxMsgSize = 0;
    FPipeliningExt = false;
    FChunkingExt = false;
    F8BitMimeExt = false;
    FSmtpUtf8Ext = false;
}

void TCustomSmtpClient::ParseEhloLine(const std::string& Line)
{
    // AUTH mechanisms: "250-AUTH LOGIN PLAIN", "250-AUTH=LOGIN"; several lines add up.
    const std::string t = UpperCase(Trimmed(Line));
    // Ten characters is the least that holds a code, "AUTH " and one mechanism. "250-AUTH LOGIN
    // PLAIN" adds LOGIN and PLAIN; "250-AUTH=LOGIN" has its '=' turned into a blank first. A name
    // already listed is not added twice.
    if (t.size() >= 10) {
        const std::string rest = t.substr(4);
        if (rest.starts_with("AUTH ") || rest.starts_with("AUTH=")) {
            std::string mechs = rest.substr(5);
            for (auto& c : mechs)
                if (c == '=')
                    c = ' ';
            std::size_t i = 0;
            while (i < mechs.size()) {
                const auto sp = mechs.find(' ', i);
                const std::size_t end = sp == std::string::npos ? mechs.size() : sp;
                auto piece = TrimBlanks(std::string_view(mechs).substr(i, end - i));
                if (!piece.empty() && std::find(FAuthTypesSupported.begin(), FAuthTypesSupported.end(), piece) ==
                                          FAuthTypesSupported.end())
                    FAuthTypesSupported.push_back(std::move(piece));
                i = end + 1;
            }
        }
    }
    // Extension keywords: the word after the code, alone or followed by parameters.
    if (t.size() > 4) {
        // The keyword is the word after the four-character code, so "250-8BITMIME" and "250
        // PIPELINING x" both match.
        const std::string_view rest = std::string_view(t).substr(4);
        const std::string_view keyword = rest.substr(0, rest.find(' '));
        if (keyword == "PIPELINING")
            FPipeliningExt = true;
        else if (keyword == "CHUNKING")
            FChunkingExt = true;
        else if (keyword == "8BITMIME")
            F8BitMimeExt = true;
        else if (keyword == "SMTPUTF8")
            FSmtpUtf8Ext = true;
    }
    // SIZE: only the first SIZE line counts; the limit must be a plain number.
    if (!FSizeExt && Line.find("SIZE") == 4) {
        // This test uses the original line, not the upper-cased copy, and needs "SIZE" exactly
        // after the code. "250-SIZE" alone sets the flag with a limit of 0.
        FSizeExt = true;
        if (Line.size() > 9) {
            std::size_t i = 8;
            while (i < Line.size() && Line[i] == ' ')
                ++i;
            std::int64_t v = 0;
            const char* b = Line.data() + i;
            const char* e = Line.data() + Line.size();
            const auto res = std::from_chars(b, e, v);
            // "250-SIZE 1000000" gives 1000000; trailing text, as in "250-SIZE 10MB", or a
            // negative value gives 0.
            FMaxMsgSize = (b != e && res.ec == std::errc{} && res.ptr == e && v >= 0) ? v : 0;
        }
    }
}

// ---- envelope ----

std::string TCustomSmtpClient::MailFromCommand(std::string& refusal) const
{
    const std::string sender = SplitAddress(FromName).Address;
    std::string cmd = "MAIL FROM:<" + sender + ">";
    // SIZE is added only when enabled, offered by the server and the message size is positive; the
    // value comes from MessageContentSize(), e.g. "MAIL FROM:<a@b> SIZE=1234 BODY=8BITMIME".
    if (SizeParameter && FSizeExt && FMsgSize > 0)
        cmd += " SIZE=" + std::to_string(MessageContentSize());
    if (EightBitMime && F8BitMimeExt && FMsg8Bit)
        cmd += " BODY=8BITMIME";
    if (SmtpUtf8) {
        auto ascii = [](const std::string& a) {
            return std::all_of(a.begin(), a.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        };
        // The first non-ASCII address wins: the sender's, else the first such recipient, and only
        // that one is named in a refusal.
        std::string wide = ascii(sender) ? std::string() : sender;
        for (const std::string& rcpt : RcptName) {
            if (!wide.empty())
                break;
            if (const std::string a = SplitAddress(rcpt).Address; !ascii(a))
                wide = a;
        }
        if (!wide.empty()) {
            if (!FSmtpUtf8Ext) {
                refusal = "500 The server does not offer SMTPUTF8, needed for the address <" + wide + ">.";
                // An empty command tells MailFrom to fail the request without sending anything.
                return {};
            }
            cmd += " SMTPUTF8";
        }
    }
    return cmd;
}

void TCustomSmtpClient::MailFrom()
{
    RequireReady();
    if (!FConnected)
        throw SmtpException("SMTP component not connected");
    FFctPrv = TSmtpFct::smtpFctMailFrom;
    std::string refusal;
    const std::string cmd = MailFromCommand(refusal);
    // The refused request is opened and failed at once, so it ends with ClientFailure and the "500
    // ..." text.
    if (cmd.empty()) {
        BeginRequest(TSmtpRequest::smtpMailFrom);
        FailRequest(smtp_code::ClientFailure, refusal);
        return;
    }
    StartCommand(TSmtpRequest::smtpMailFrom, cmd, {250}, {});
}

void TCustomSmtpClient::MailFromSIZE()
{
    RequireReady();
    FFctPrv = TSmtpFct::smtpFctMailFromSIZE;
    // Unlike MailFrom, this always sends SIZE=FMsgSize, adds neither BODY nor SMTPUTF8, and does
    // not check the connection itself.
    StartCommand(TSmtpRequest::smtpMailFromSIZE,
                 "MAIL FROM:<" + SplitAddress(FromName).Address + "> SIZE=" + std::to_string(FMsgSize), {250}, {});
}

void TCustomSmtpClient::RcptTo()
{
    RequireReady();
    if (RcptName.empty())
        throw SmtpException("RcptName list is empty");
    // -1 marks a fresh walk; RcptToNext raises it to 0 for the first recipient.
    FItemCount = -1;
    RcptToNext();
}

void TCustomSmtpClient::RcptToNext()
{
    const bool continuation = FItemCount >= 0;
    // After a failed reply the handler picks the action, and with no handler the walk aborts.
    // Retry resends the same recipient; Ignore moves on, as a success does in the else branch.
    if (continuation && FRequestResult != 0) {
        auto Action = TSmtpRcptToErrorAction::srteAbort;
        if (OnRcptToError)
            OnRcptToError(this, static_cast<std::uint16_t>(FRequestResult), FItemCount, Action);
        switch (Action) {
        case TSmtpRcptToErrorAction::srteAbort: FinishRequest(FRequestResult); return;
        case TSmtpRcptToErrorAction::srteRetry: break;
        case TSmtpRcptToErrorAction::srteIgnore: ++FItemCount; break;
        }
    } else {
        ++FItemCount;
    }
    const int count = static_cast<int>(RcptName.size());
    if (FItemCount >= count) {
        // The handler emptied the list under the walk: nothing is left to send.
        FinishRequest(FRequestResult);
        return;
    }
    TSmtpNextProc next;
    // Only a recipient followed by others gets a follow-up step: with 3 recipients, items 0 and 1
    // carry RcptToNext and item 2 does not.
    if (FItemCount < count - 1)
        next = [this] { RcptToNext(); };
    FFctPrv = TSmtpFct::smtpFctRcptTo;
    // Only the address part is sent: "Joe <j@x>" becomes "RCPT TO:<j@x>".
    const std::string cmd = "RCPT TO:<" + SplitAddress(RcptName[static_cast<std::size_t>(FItemCount)]).Address + ">";
    // The first recipient opens the request; later ones are further steps of the same request.
    if (continuation)
        SendNextStep(cmd, {250, 251}, std::move(next));
    else
        StartCommand(TSmtpRequest::smtpRcptTo, cmd, {250, 251}, std::move(next));
}

// ---- DATA, RSET, VRFY, QUIT ----

void TCustomSmtpClient::Data()
{
    // Writing to a stream sends nothing to the server, so readiness and the connection are checked
    // only for the other modes.
    if (SendMode != TSmtpSendMode::smtpToStream) {
        RequireReady();
        if (!FConnected)
            throw SmtpException("SMTP component not connected");
    }
    BuildHeaderLines();
    FDataBatch.clear();
    FFctPrv = TSmtpFct::smtpFctData;
    FChunkingData = false;
    FPiped = false;
    if (SendMode == TSmtpSendMode::smtpToStream) {
        SendNextDataLine();
        return;
    }
    // With chunking no DATA command is sent; chunks go straight to the socket, and only in socket
    // mode.
    if (UseChunking() && SendMode == TSmtpSendMode::smtpToSocket) {
        RequireReady();
        BeginRequest(TSmtpRequest::smtpData);
        FChunkingData = true;
        SendNextChunk();
        return;
    }
    // The message lines are sent only after the 354 reply accepts DATA.
    StartCommand(TSmtpRequest::smtpData, "DATA", {354}, IfAccepted([this] { SendNextDataLine(); }));
}

void TCustomSmtpClient::Rset()
{
    RequireReady();
    FFctPrv = TSmtpFct::smtpFctRset;
    StartCommand(TSmtpRequest::smtpRset, "RSET", {250}, {});
}

void TCustomSmtpClient::Vrfy()
{
    RequireReady();
    FFctPrv = TSmtpFct::smtpFctVrfy;
    // HdrTo is sent as it stands, with no address extraction.
    StartCommand(TSmtpRequest::smtpVrfy, "VRFY " + HdrTo, {250}, {});
}

void TCustomSmtpClient::Quit()
{
    RequireReady();
    FFctPrv = TSmtpFct::smtpFctQuit;
    // Without a connection QUIT is not sent; the request completes at once with result 0.
    if (!FConnected) {
        FRequestType = TSmtpRequest::smtpQuit; // even inside a high-level request
        BeginRequest(TSmtpRequest::smtpQuit);
        FinishRequest(0);
        return;
    }
    StartCommand(TSmtpRequest::smtpQuit, "QUIT", {221}, {});
}

} // namespace postrix
