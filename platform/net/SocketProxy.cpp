// SOCKS 4/4A (RFC-less de facto protocol), SOCKS 5 (RFC 1928, user/password RFC 1929)
// and HTTP CONNECT with Basic authentication, client side.
#include "platform/net/SocketProxy.h"

#include <QByteArray>
#include <arpa/inet.h>
#include <cstring>
#include <utility>

namespace postrix {
namespace {

// Cap on an HTTP proxy response that still lacks its blank line: past 16384 buffered bytes
// feedHttp gives up with the bare code 21000.
constexpr std::size_t kMaxHttpResponseHeader = 16 * 1024;

// Network byte order, high byte first: port 587 becomes 0x02 0x4B, port 25 becomes 0x00 0x19.
void appendPort(std::string& out, std::uint16_t port)
{
    out.push_back(static_cast<char>(port >> 8));
    out.push_back(static_cast<char>(port & 0xFF));
}

// inet_pton returns 1 only for a numeric literal, so a host name yields false and is sent as a
// name instead.
bool parseIPv4(const std::string& text, unsigned char out[4]) { return inet_pton(AF_INET, text.c_str(), out) == 1; }

bool parseIPv6(const std::string& text, unsigned char out[16]) { return inet_pton(AF_INET6, text.c_str(), out) == 1; }

std::uint8_t byteAt(const std::string& s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

} // namespace

ProxyNegotiator::ProxyNegotiator(Kind kind, std::string targetHost, std::uint16_t targetPort, std::string user,
                                 std::string password, bool authenticate, THttpTunnelAuthType httpAuth)
    : kind_(kind), host_(std::move(targetHost)), port_(targetPort), user_(std::move(user)),
      password_(std::move(password)), authenticate_(authenticate), httpAuth_(httpAuth)
{
}

// Failed makes every later feed call fail too; the message comes from the code's range, so
// 20000..20017 read "SOCKS - ..." and 21000..21599 read "HTTP Proxy - ...".
ProxyNegotiator::Step ProxyNegotiator::fail(std::uint16_t code)
{
    phase_ = Phase::Failed;
    Step s;
    s.error = code;
    s.errorMsg = WSocketErrorMsgFromErrorCode(code);
    return s;
}

// Builds the first request for the configured proxy kind and sets the phase that feed expects
// next; a SOCKS 4 target that is not a numeric IPv4 address fails here with 20017 before anything
// is sent.
ProxyNegotiator::Step ProxyNegotiator::start()
{
    Step s;
    switch (kind_) {
    case Kind::Socks4:
    case Kind::Socks4A: {
        unsigned char ip[4];
        const bool numeric = parseIPv4(host_, ip);
        if (!numeric && kind_ == Kind::Socks4)
            return fail(socks_err::Socks4NeedsIPv4);
        // Version 4, command 1 (CONNECT), then the port, the address, the user id and a NUL.
        s.toSend = {4, 1};
        appendPort(s.toSend, port_);
        if (numeric) {
            s.toSend.append(reinterpret_cast<const char*>(ip), 4);
        } else {
            s.toSend.append({0, 0, 0, 1}); // 0.0.0.x: the proxy resolves the name given below
        }
        // The user id goes out only with authentication on; otherwise it is empty, and the NUL
        // still ends the field.
        s.toSend.append(authenticate_ ? user_ : std::string{});
        s.toSend.push_back('\0');
        if (!numeric) {
            s.toSend.append(host_);
            s.toSend.push_back('\0');
        }
        phase_ = Phase::Connect;
        return s;
    }
    case Kind::Socks5:
        // Version 5, the count of methods, then the methods: 0 is no authentication, 2 is
        // user/password; with authentication on both are offered, so the proxy may choose either.
        s.toSend = authenticate_ ? std::string{5, 2, 0, 2} : std::string{5, 1, 0};
        phase_ = Phase::Greeting;
        return s;
    case Kind::Http: {
        // An IPv6 literal is bracketed so its colons are not read as the port separator: "::1"
        // with port 25 gives "[::1]:25".
        const std::string target =
            (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
        s.toSend = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
        // Credentials go out only for Basic, or for Detect with a non-empty user; every other type
        // sends no Proxy-Authorization header.
        const bool basic = httpAuth_ == THttpTunnelAuthType::htatBasic ||
                           (httpAuth_ == THttpTunnelAuthType::htatDetect && !user_.empty());
        if (basic) {
            const QByteArray cred = QByteArray::fromStdString(user_ + ":" + password_).toBase64();
            s.toSend += "Proxy-Authorization: Basic " + cred.toStdString() + "\r\n";
        }
        s.toSend += "\r\n";
        phase_ = Phase::Connect;
        return s;
    }
    }
    return fail(socks_err::ProtocolError);
}

ProxyNegotiator::Step ProxyNegotiator::feed(std::string_view bytes)
{
    // Once the handshake is finished or has failed, any further bytes are a protocol error.
    if (phase_ == Phase::Done || phase_ == Phase::Failed)
        return fail(socks_err::ProtocolError);
    in_.append(bytes);
    switch (kind_) {
    case Kind::Socks4:
    case Kind::Socks4A: return feedSocks4();
    case Kind::Socks5: return feedSocks5();
    case Kind::Http: return feedHttp();
    }
    return fail(socks_err::ProtocolError);
}

ProxyNegotiator::Step ProxyNegotiator::feedSocks4()
{
    // The SOCKS 4 reply is exactly 8 bytes (0, status, port, address); fewer means wait, so an
    // empty Step is returned.
    if (in_.size() < 8)
        return {};
    if (byteAt(in_, 0) != 0)
        return fail(socks_err::InvalidResponse);
    switch (byteAt(in_, 1)) {
    case 90: break;
    case 91: return fail(socks_err::RequestRejected);
    case 92: return fail(socks_err::IdentdUnreachable);
    case 93: return fail(socks_err::IdentdMismatch);
    default: return fail(socks_err::InvalidResponse);
    }
    Step s;
    s.done = true;
    // Anything after the 8 reply bytes already came from the target (an early server greeting) and
    // must reach the application.
    s.leftover = in_.substr(8);
    phase_ = Phase::Done;
    return s;
}

ProxyNegotiator::Step ProxyNegotiator::socks5Connect()
{
    Step s;
    // Version 5, CONNECT, reserved 0, then the address type: 1 for IPv4, 4 for IPv6, 3 for a
    // length-prefixed name.
    s.toSend = {5, 1, 0};
    unsigned char ip[16];
    if (parseIPv4(host_, ip)) {
        s.toSend.push_back(1);
        s.toSend.append(reinterpret_cast<const char*>(ip), 4);
    } else if (parseIPv6(host_, ip)) {
        s.toSend.push_back(4);
        s.toSend.append(reinterpret_cast<const char*>(ip), 16);
    } else {
        // The name length travels in one byte, so a name longer than 255 cannot be encoded.
        if (host_.size() > 255)
            return fail(socks_err::HostnameTooLong);
        s.toSend.push_back(3);
        s.toSend.push_back(static_cast<char>(host_.size()));
        s.toSend.append(host_);
    }
    appendPort(s.toSend, port_);
    phase_ = Phase::Connect;
    return s;
}

ProxyNegotiator::Step ProxyNegotiator::feedSocks5()
{
    switch (phase_) {
    case Phase::Greeting: {
        if (in_.size() < 2)
            return {};
        if (byteAt(in_, 0) != 5)
            return fail(socks_err::InvalidResponse);
        const std::uint8_t method = byteAt(in_, 1);
        // The consumed reply is removed so that the next reply, even one from the same read, is
        // parsed from index 0.
        in_.erase(0, 2);
        if (method == 0)
            return socks5Connect();
        // Method 2 is accepted only when it was offered; 0xFF (no acceptable method) or any other
        // value ends in AuthMethodRefused.
        if (method == 2 && authenticate_) {
            if (user_.size() > 255 || password_.size() > 255)
                return fail(socks_err::AuthFailed);
            Step s;
            // User/password sub-negotiation: version 1, then the user and the password, each
            // preceded by a one-byte length.
            s.toSend.push_back(1);
            s.toSend.push_back(static_cast<char>(user_.size()));
            s.toSend += user_;
            s.toSend.push_back(static_cast<char>(password_.size()));
            s.toSend += password_;
            phase_ = Phase::Auth;
            return s;
        }
        return fail(socks_err::AuthMethodRefused);
    }
    case Phase::Auth: {
        if (in_.size() < 2)
            return {};
        // Only the status byte is checked; 0 means the proxy accepted the credentials.
        const bool ok = byteAt(in_, 1) == 0;
        in_.erase(0, 2);
        if (!ok)
            return fail(socks_err::AuthFailed);
        return socks5Connect();
    }
    case Phase::Connect: {
        // Five bytes are needed to read the address type at index 3 and, for a name, its length at
        // index 4.
        if (in_.size() < 5)
            return {};
        if (byteAt(in_, 0) != 5)
            return fail(socks_err::InvalidResponse);
        const std::uint8_t rep = byteAt(in_, 1);
        // Reply codes 1..8 map in order onto 20003..20010: code 5 (connection refused) gives 20003
        // + 5 - 1 = 20007, ConnectionRefused.
        if (rep != 0)
            return fail(rep <= 8 ? static_cast<std::uint16_t>(socks_err::GeneralFailure + rep - 1)
                                 : socks_err::UnknownError);
        std::size_t addrLen = 0;
        switch (byteAt(in_, 3)) {
        case 1: addrLen = 4; break;
        case 4: addrLen = 16; break;
        case 3: addrLen = 1 + byteAt(in_, 4); break;
        default: return fail(socks_err::AddressNotSupported);
        }
        // Header, bound address and port: an IPv4 reply is 4 + 4 + 2 = 10 bytes, and a bound name
        // of 11 characters gives 4 + 12 + 2 = 18.
        const std::size_t total = 4 + addrLen + 2;
        if (in_.size() < total)
            return {};
        Step s;
        s.done = true;
        s.leftover = in_.substr(total);
        phase_ = Phase::Done;
        return s;
    }
    default: return fail(socks_err::ProtocolError);
    }
}

ProxyNegotiator::Step ProxyNegotiator::feedHttp()
{
    // The response is judged only once the blank line that ends its headers has arrived.
    const auto end = in_.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (in_.size() > kMaxHttpResponseHeader)
            return fail(kHttpTunnelErrBase);
        return {};
    }
    // Status line: "HTTP/1.x NNN reason".
    int status = 0;
    // The three characters after the first space are the status: "HTTP/1.1 200 Connection
    // established" gives 200; sp + 3 < size keeps index sp + 3 in range.
    if (in_.starts_with("HTTP/")) {
        const auto sp = in_.find(' ');
        if (sp != std::string::npos && sp + 3 < in_.size()) {
            for (std::size_t i = sp + 1; i < sp + 4; ++i) {
                const char c = in_[i];
                if (c < '0' || c > '9') {
                    status = 0;
                    break;
                }
                status = status * 10 + (c - '0');
            }
        }
    }
    // No parseable status, or one outside 100..599, fails with the bare 21000.
    if (status < 100 || status > 599)
        return fail(kHttpTunnelErrBase);
    // Any non-2xx status is reported as 21000 plus the status: 407 becomes 21407.
    if (status / 100 != 2)
        return fail(static_cast<std::uint16_t>(kHttpTunnelErrBase + status));
    Step s;
    s.done = true;
    // The bytes after the blank line already belong to the tunnelled connection.
    s.leftover = in_.substr(end + 4);
    phase_ = Phase::Done;
    return s;
}

} // namespace postrix
