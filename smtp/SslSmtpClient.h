// TLS for the SMTP client: TCustomSslSmtpCli adds STARTTLS (explicit TLS), TLS from the
// first byte (implicit TLS), the handshake events and the TLS context on a TLS-capable
// control socket; TSslSmtpCli is the class the program places on its window.
//
// Promises: a connection always starts plain; StartTls is refused with 500 (reported under
// the previous request type, nothing sent) without ESMTP, without STARTTLS in the latest
// EHLO reply, or on an implicit-TLS connection; otherwise it ends with 0 once TLS is up, the
// server's code when STARTTLS is refused (the connection stays plain and usable), or 500
// with "SSL handshake failed - " + the reason (the connection is aborted).
#pragma once

#include "platform/net/SslWSocket.h"
#include "smtp/SmtpClient.h"

namespace postrix {

class TCustomSslSmtpCli : public TSyncSmtpCli {
public:
    TCustomSslSmtpCli();
    ~TCustomSslSmtpCli() override;

    TSmtpSslType SslType = TSmtpSslType::smtpTlsNone;
    // The context is kept by the control socket and not owned.
    TSslContext* SslContext() const { return SslSocket().SslContext; }
    void SetSslContext(TSslContext* context) { SslSocket().SslContext = context; }
    bool SmtpTlsSupported() const { return FTlsSupported; }
    const TStringList& SslAcceptableHosts() const { return SslSocket().SslAcceptableHosts; }
    void SetSslAcceptableHosts(const TStringList& hosts) { SslSocket().SslAcceptableHosts = hosts; }

    // Called first by the client's own handshake handler, with the socket as Sender.
    TSslWSocket::HandshakeDoneEvent OnSslHandshakeDone;
    // The control socket's events themselves.
    TSslWSocket::VerifyPeerEvent& OnSslVerifyPeer() { return SslSocket().OnSslVerifyPeer; }
    TSslWSocket::CliGetSessionEvent& OnSslCliGetSession() { return SslSocket().OnSslCliGetSession; }
    TSslWSocket::CliNewSessionEvent& OnSslCliNewSession() { return SslSocket().OnSslCliNewSession; }

    TSslWSocket& SslSocket() const { return static_cast<TSslWSocket&>(CtrlSocket()); }

    virtual void StartTls();
    void Connect() override;
    void Ehlo() override;
    void Open() override;

protected:
    // Notes a STARTTLS line of the EHLO reply before the engine parses it.
    void TriggerResponse(const std::string& Msg) override;
    void HandleTcpConnected(std::uint16_t ErrCode) override;
    void StartTlsStep() override;

private:
    void StartTlsNext();
    // Installs the handshake handler, switches TLS on and starts the handshake; false when
    // it could not start, with the error text in startError.
    bool BeginHandshake(std::string& startError);
    void HandleSslHandshakeDone(QObject* Sender, std::uint16_t ErrCode, const TSslCertificate& PeerCert,
                                bool& Disconnect);
    // Ends the request with code and aborts the connection.
    void FailTls(std::uint16_t code);

    bool FTlsSupported = false;
};

class TSslSmtpCli : public TCustomSslSmtpCli {
public:
    TSslSmtpCli();
    ~TSslSmtpCli() override;
};

} // namespace postrix
