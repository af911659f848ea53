// SOCKS 4/4A (RFC-less de facto protocol), SOCKS 5 (RFC 1928, user/password RFC 1929)
// and HTTP CONNECT with Basic authentication, client side.
#include "platform/net/SocketProxy.h"

#include <QByteArray>
#include <arpa/inet.h>
#include <cstring>
#include <utility>

namespace postrix {
namespace {

constexpr std::size_t kMaxHttpResponseHeader = 16 * 1024;

void appendPort(std::string& out, std::uint16_t port)
{
    out.push_back(static_cast<char>(port >> 8));
    out.push_back(static_cast<char>(port & 0xFF));
}

bool parseIPv4(const std::string& text, unsigned char out[4])
{
    return inet_pton(AF_INET, text.c_str(), out) == 1;
}

bool parseIPv6(const std::string& text, unsigned char out[16])
{
    return inet_pton(AF_INET6, text.c_str(), out) == 1;
}

std::uint8_t byteAt(const std::string& s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

} // namespace

ProxyNegotiator::ProxyNegotiator(Kind kind, std::string targetHost, std::uint16_t targetPort, std::string user,
                                 std::string password, bool authenticate, THttpTunnelAuthType httpAuth)
    : FKind(kind), FHost(std::move(targetHost)), FPort(targetPort), FUser(std::move(user)),
      FPassword(std::move(password)), FAuthenticate(authenticate), FHttpAuth(httpAuth)
{
}

ProxyNegotiator::Step ProxyNegotiator::fail(std::uint16_t code)
{
    FPhase = Phase::Failed;
    Step s;
    s.error = code;
    s.errorMsg = WSocketErrorMsgFromErrorCode(code);
    return s;
}

ProxyNegotiator::Step ProxyNegotiator::start()
{
    Step s;
    switch (FKind) {
    case Kind::Socks4:
    case Kind::Socks4A: {
        unsigned char ip[4];
        const bool numeric = parseIPv4(FHost, ip);
        if (!numeric && FKind == Kind::Socks4)
            return fail(socks_err::Socks4NeedsIPv4);
        s.toSend = {4, 1};
        appendPort(s.toSend, FPort);
        if (numeric) {
            s.toSend.append(reinterpret_cast<const char*>(ip), 4);
        } else {
            s.toSend.append({0, 0, 0, 1}); // 0.0.0.x: the proxy resolves the name given below
        }
        s.toSend.append(FAuthenticate ? FUser : std::string{});
        s.toSend.push_back('\0');
        if (!numeric) {
            s.toSend.append(FHost);
            s.toSend.push_back('\0');
        }
        FPhase = Phase::Connect;
        return s;
    }
    case Kind::Socks5:
        s.toSend = FAuthenticate ? std::string{5, 2, 0, 2} : std::string{5, 1, 0};
        FPhase = Phase::Greeting;
        return s;
    case Kind::Http: {
        const std::string target = (FHost.find(':') != std::string::npos ? "[" + FHost + "]" : FHost) + ":" +
                                   std::to_string(FPort);
        s.toSend = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
        const bool basic = FHttpAuth == THttpTunnelAuthType::htatBasic ||
                           (FHttpAuth == THttpTunnelAuthType::htatDetect && !FUser.empty());
        if (basic) {
            const QByteArray cred = QByteArray::fromStdString(FUser + ":" + FPassword).toBase64();
            s.toSend += "Proxy-Authorization: Basic " + cred.toStdString() + "\r\n";
        }
        s.toSend += "\r\n";
        FPhase = Phase::Connect;
        return s;
    }
    }
    return fail(socks_err::ProtocolError);
}

ProxyNegotiator::Step ProxyNegotiator::feed(std::string_view bytes)
{
    if (FPhase == Phase::Done || FPhase == Phase::Failed)
        return fail(socks_err::ProtocolError);
    FIn.append(bytes);
    switch (FKind) {
    case Kind::Socks4:
    case Kind::Socks4A: return feedSocks4();
    case Kind::Socks5: return feedSocks5();
    case Kind::Http: return feedHttp();
    }
    return fail(socks_err::ProtocolError);
}

ProxyNegotiator::Step ProxyNegotiator::feedSocks4()
{
    if (FIn.size() < 8)
        return {};
    if (byteAt(FIn, 0) != 0)
        return fail(socks_err::InvalidResponse);
    switch (byteAt(FIn, 1)) {
    case 90: break;
    case 91: return fail(socks_err::RequestRejected);
    case 92: return fail(socks_err::IdentdUnreachable);
    case 93: return fail(socks_err::IdentdMismatch);
    default: return fail(socks_err::InvalidResponse);
    }
    Step s;
    s.done = true;
    s.leftover = FIn.substr(8);
    FPhase = Phase::Done;
    return s;
}

ProxyNegotiator::Step ProxyNegotiator::socks5Connect()
{
    Step s;
    s.toSend = {5, 1, 0};
    unsigned char ip[16];
    if (parseIPv4(FHost, ip)) {
        s.toSend.push_back(1);
        s.toSend.append(reinterpret_cast<const char*>(ip), 4);
    } else if (parseIPv6(FHost, ip)) {
        s.toSend.push_back(4);
        s.toSend.append(reinterpret_cast<const char*>(ip), 16);
    } else {
        if (FHost.size() > 255)
            return fail(socks_err::HostnameTooLong);
        s.toSend.push_back(3);
        s.toSend.push_back(static_cast<char>(FHost.size()));
        s.toSend.append(FHost);
    }
    appendPort(s.toSend, FPort);
    FPhase = Phase::Connect;
    return s;
}

ProxyNegotiator::Step ProxyNegotiator::feedSocks5()
{
    switch (FPhase) {
    case Phase::Greeting: {
        if (FIn.size() < 2)
            return {};
        if (byteAt(FIn, 0) != 5)
            return fail(socks_err::InvalidResponse);
        const std::uint8_t method = byteAt(FIn, 1);
        FIn.erase(0, 2);
        if (method == 0)
            return socks5Connect();
        if (method == 2 && FAuthenticate) {
            if (FUser.size() > 255 || FPassword.size() > 255)
                return fail(socks_err::AuthFailed);
            Step s;
            s.toSend.push_back(1);
            s.toSend.push_back(static_cast<char>(FUser.size()));
            s.toSend += FUser;
            s.toSend.push_back(static_cast<char>(FPassword.size()));
            s.toSend += FPassword;
            FPhase = Phase::Auth;
            return s;
        }
        return fail(socks_err::AuthMethodRefused);
    }
    case Phase::Auth: {
        if (FIn.size() < 2)
            return {};
        const bool ok = byteAt(FIn, 1) == 0;
        FIn.erase(0, 2);
        if (!ok)
            return fail(socks_err::AuthFailed);
        return socks5Connect();
    }
    case Phase::Connect: {
        if (FIn.size() < 5)
            return {};
        if (byteAt(FIn, 0) != 5)
            return fail(socks_err::InvalidResponse);
        const std::uint8_t rep = byteAt(FIn, 1);
        if (rep != 0)
            return fail(rep <= 8 ? static_cast<std::uint16_t>(socks_err::GeneralFailure + rep - 1)
                                 : socks_err::UnknownError);
        std::size_t addrLen = 0;
        switch (byteAt(FIn, 3)) {
        case 1: addrLen = 4; break;
        case 4: addrLen = 16; break;
        case 3: addrLen = 1 + byteAt(FIn, 4); break;
        default: return fail(socks_err::AddressNotSupported);
        }
        const std::size_t total = 4 + addrLen + 2;
        if (FIn.size() < total)
            return {};
        Step s;
        s.done = true;
        s.leftover = FIn.substr(total);
        FPhase = Phase::Done;
        return s;
    }
    default: return fail(socks_err::ProtocolError);
    }
}

ProxyNegotiator::Step ProxyNegotiator::feedHttp()
{
    const auto end = FIn.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (FIn.size() > kMaxHttpResponseHeader)
            return fail(kHttpTunnelErrBase);
        return {};
    }
    // Status line: "HTTP/1.x NNN reason".
    int status = 0;
    if (FIn.starts_with("HTTP/")) {
        const auto sp = FIn.find(' ');
        if (sp != std::string::npos && sp + 3 < FIn.size()) {
            for (std::size_t i = sp + 1; i < sp + 4; ++i) {
                const char c = FIn[i];
                if (c < '0' || c > '9') {
                    status = 0;
                    break;
                }
                status = status * 10 + (c - '0');
            }
        }
    }
    if (status < 100 || status > 599)
        return fail(kHttpTunnelErrBase);
    if (status / 100 != 2)
        return fail(static_cast<std::uint16_t>(kHttpTunnelErrBase + status));
    Step s;
    s.done = true;
    s.leftover = FIn.substr(end + 4);
    FPhase = Phase::Done;
    return s;
}

} // namespace postrix
