// STARTTLS, implicit TLS and the handshake handler of the SMTP client (see SslSmtpClient.h).
#include "smtp/SslSmtpClient.h"
#include "smtp/TextLines.h"

#include <algorithm>

namespace postrix {
namespace {

// "250-STARTTLS" or "250 STARTTLS": the code, one separator and exactly the keyword.
bool IsStartTlsLine(const std::string& line)
{
    const std::string_view t = Trimmed(line);
    return t.size() > 4 && SameTextNoCase(t.substr(4), "STARTTLS");
}

} // namespace

// The TLS-capable socket is handed to the engine at construction: a virtual MakeSocket
// would still run the engine's own while the base is being built.
TCustomSslSmtpCli::TCustomSslSmtpCli() : TSyncSmtpCli(std::make_unique<TSslWSocket>())
{
    NameSocket("TCustomSslSmtpCli");
}

TCustomSslSmtpCli::~TCustomSslSmtpCli() = default;

void TCustomSslSmtpCli::TriggerResponse(const std::string& Msg)
{
    if (FFctPrv == TSmtpFct::smtpFctEhlo && IsStartTlsLine(Msg))
        FTlsSupported = true;
    TSyncSmtpCli::TriggerResponse(Msg);
}

void TCustomSslSmtpCli::Connect()
{
    // Every connection starts in plain text. A live connection is left alone: the engine's
    // Connect refuses it.
    if (!Connected()) {
        FTlsSupported = false;
        SslSocket().SetSslEnable(false);
    }
    TSyncSmtpCli::Connect();
}

void TCustomSslSmtpCli::Ehlo()
{
    RequireReady();
    FTlsSupported = false;
    TSyncSmtpCli::Ehlo();
}

void TCustomSslSmtpCli::Open()
{
    if (SslType != TSmtpSslType::smtpTlsExplicit) {
        TSyncSmtpCli::Open();
        return;
    }
    using F = TSmtpFct;
    HighLevelAsync(TSmtpRequest::smtpOpen,
                   AuthType == TSmtpAuthType::smtpAuthNone
                       ? TSmtpFctSet{F::smtpFctConnect, F::smtpFctEhlo, F::smtpFctStartTls}
                       : TSmtpFctSet{F::smtpFctConnect, F::smtpFctEhlo, F::smtpFctStartTls, F::smtpFctAuth});
}

void TCustomSslSmtpCli::StartTlsStep() { StartTls(); }

void TCustomSslSmtpCli::StartTls()
{
    // A refusal must not complete a request that is still running.
    RequireReady();
    const char* refusal = nullptr;
    if (!FESmtpSupported)
        refusal = "500 ESMTP not supported.";
    else if (!FTlsSupported)
        refusal = "500 STARTTLS is not available.";
    else if (SslType == TSmtpSslType::smtpTlsImplicit)
        refusal = "500 STARTTLS is not supported with a implicite SSL connection";
    if (refusal) {
        // The request type stays as it was: the report carries the previous request's type.
        FErrorMessage = refusal;
        FStatusCode = 500;
        FNextRequest = nullptr;
        BeginRequest(FRequestType);
        FailRequest(500, refusal);
        return;
    }
    FFctPrv = TSmtpFct::smtpFctStartTls;
    StartCommand(TSmtpRequest::smtpStartTls, "STARTTLS", {220}, [this] { StartTlsNext(); });
}

void TCustomSslSmtpCli::StartTlsNext()
{
    if (FRequestResult != 0) {
        // Refused by the server: the connection stays plain and usable.
        FinishRequest(FRequestResult);
        return;
    }
    TriggerDisplay("Starting SSL handshake");
    std::string startError;
    if (BeginHandshake(startError))
        return; // the handshake handler ends the request
    FLastResponse = startError;
    KeepErrorMessage();
    FailTls(500);
}

bool TCustomSslSmtpCli::BeginHandshake(std::string& startError)
{
    TSslWSocket& socket = SslSocket();
    socket.OnSslHandshakeDone = [this](QObject* Sender, std::uint16_t ErrCode, const TSslCertificate& PeerCert,
                                       bool& Disconnect) {
        HandleSslHandshakeDone(Sender, ErrCode, PeerCert, Disconnect);
    };
    socket.SetSslEnable(true);
    socket.SslServerName = Host;
    try {
        socket.StartSslHandshake();
        return true;
    } catch (const std::exception& E) {
        socket.SetSslEnable(false);
        startError = ExceptionClassName(E) + " " + E.what();
        return false;
    }
}

void TCustomSslSmtpCli::FailTls(std::uint16_t code)
{
    // Finished before the abort: the close it raises finds the request ended and does not
    // report 10004 for it.
    FStatusCode = code;
    FNextRequest = nullptr;
    FinishRequest(code);
    if (CtrlSocket().State() != TSocketState::wsClosed)
        CtrlSocket().Abort();
}

void TCustomSslSmtpCli::HandleTcpConnected(std::uint16_t ErrCode)
{
    if (SslType != TSmtpSslType::smtpTlsImplicit || ErrCode != 0) {
        TSyncSmtpCli::HandleTcpConnected(ErrCode);
        return;
    }
    FConnected = true;
    TriggerDisplay("! Starting SSL handshake");
    // The greeting comes through TLS: the handshake handler moves on to waiting for it.
    std::string startError;
    if (BeginHandshake(startError))
        return;
    FErrorMessage = "SSL Handshake failed " + startError;
    FailTls(500);
}

void TCustomSslSmtpCli::HandleSslHandshakeDone(QObject* Sender, std::uint16_t ErrCode, const TSslCertificate& PeerCert,
                                               bool& Disconnect)
{
    if (OnSslHandshakeDone)
        OnSslHandshakeDone(Sender, ErrCode, PeerCert, Disconnect);
    TSslWSocket& socket = SslSocket();
    if (ErrCode == 0 && !Disconnect && socket.State() == TSocketState::wsConnected) {
        TriggerDisplay(socket.SslHandshakeRespMsg());
        if (SslType == TSmtpSslType::smtpTlsImplicit)
            SetState(TSmtpState::smtpWaitingBanner);
        else
            FinishRequest(0); // LastResponse still holds the server's 220 to STARTTLS
        return;
    }
    FErrorMessage = "SSL handshake failed - " + socket.SslHandshakeRespMsg();
    TriggerDisplay(FErrorMessage);
    FailTls(500);
}

TSslSmtpCli::TSslSmtpCli() { NameSocket("TSslSmtpCli"); }

TSslSmtpCli::~TSslSmtpCli() = default;

} // namespace postrix
