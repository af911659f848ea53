// The Auth request: one smtpAuth request that runs a SASL mechanism as a chain of
// command/reply steps and ends with exactly one CompleteRequest. Under auto-select a
// mechanism the server refuses with 504 hands over to the next one inside the same
// request. The wire messages themselves come from AuthMechanisms.
#include "smtp/AuthMechanisms.h"
#include "smtp/ResultCode.h"
#include "smtp/SmtpClient.h"
#include "platform/text/AsciiText.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace postrix {

namespace {

constexpr std::string_view kTypeUndetermined = "500 Authentication Type could not be determined.";

// The mechanism that auto-select tries after a 504; PLAIN ends the chain.
TSmtpAuthType FallbackOf(TSmtpAuthType mechanism)
{
    switch (mechanism) {
    case TSmtpAuthType::smtpAuthNtlm: return TSmtpAuthType::smtpAuthCramMD5;
    case TSmtpAuthType::smtpAuthCramMD5: return TSmtpAuthType::smtpAuthCramSha1;
    case TSmtpAuthType::smtpAuthCramSha1: return TSmtpAuthType::smtpAuthLogin;
    default: return TSmtpAuthType::smtpAuthPlain;
    }
}

} // namespace

void TCustomSmtpClient::Auth()
{
    // A client busy with another request must not have that request completed for it.
    RequireReady();
    if (!FESmtpSupported) {
        AuthRefuse("500 ESMTP not supported.");
        return;
    }
    FFctPrv = TSmtpFct::smtpFctAuth;
    const TSmtpAuthType mechanism = AuthType == TSmtpAuthType::smtpAuthAutoSelect ? AutoSelectAuthType() : AuthType;
    if (mechanism == TSmtpAuthType::smtpAuthNone) {
        AuthRefuse("500 No Authentication Type Selected.");
        return;
    }
    if (!FConnected)
        throw SmtpException("SMTP component not connected");
    BeginRequest(TSmtpRequest::smtpAuth);
    AuthStartMechanism(mechanism);
}

TSmtpAuthType TCustomSmtpClient::AutoSelectAuthType() const
{
    auto offered = [this](std::string_view name) {
        return std::any_of(FAuthTypesSupported.begin(), FAuthTypesSupported.end(),
                           [name](const std::string& entry) { return SameTextNoCase(entry, name); });
    };
    // Weakest first, each hit overriding the previous one.
    static constexpr std::array<std::pair<std::string_view, TSmtpAuthType>, 5> byStrength{{
        {"PLAIN", TSmtpAuthType::smtpAuthPlain},
        {"LOGIN", TSmtpAuthType::smtpAuthLogin},
        {"CRAM-SHA1", TSmtpAuthType::smtpAuthCramSha1},
        {"CRAM-MD5", TSmtpAuthType::smtpAuthCramMD5},
        {"NTLM", TSmtpAuthType::smtpAuthNtlm},
    }};
    TSmtpAuthType chosen = TSmtpAuthType::smtpAuthCramMD5; // also what an empty list gives
    for (const auto& [name, mechanism] : byStrength)
        if (offered(name))
            chosen = mechanism;
    return chosen;
}

void TCustomSmtpClient::AuthStartMechanism(TSmtpAuthType Mechanism)
{
    FAuthCurrent = Mechanism;
    switch (Mechanism) {
    case TSmtpAuthType::smtpAuthNone:
    case TSmtpAuthType::smtpAuthAutoSelect: // resolved before it gets here
        AuthRefuse("500 No Authentication Type Selected.");
        return;
    case TSmtpAuthType::smtpAuthPlain:
        SendNextStep("AUTH PLAIN " + auth::PlainArgument(Username, Password), {235}, [this] { AuthPlainDone(); });
        return;
    case TSmtpAuthType::smtpAuthLogin: SendNextStep("AUTH LOGIN", {334}, [this] { AuthLoginPrompted(); }); return;
    case TSmtpAuthType::smtpAuthCramMD5: SendNextStep("AUTH CRAM-MD5", {334}, [this] { AuthCramChallenged(); }); return;
    case TSmtpAuthType::smtpAuthCramSha1:
        SendNextStep("AUTH CRAM-SHA1", {334}, [this] { AuthCramChallenged(); });
        return;
    case TSmtpAuthType::smtpAuthNtlm:
        SendNextStep("AUTH NTLM " + auth::NtlmNegotiateArgument(), {334}, [this] { AuthNtlmChallenged(); });
        return;
    case TSmtpAuthType::smtpAuthXOAuth2:
        SendNextStep("AUTH XOAUTH2 " + auth::XOAuth2Argument(Username, OAuthToken), {235}, [this] { AuthOAuthDone(); });
        return;
    case TSmtpAuthType::smtpAuthOAuthBearer:
        StartCommand(TSmtpRequest::smtpAuth,
                     "AUTH OAUTHBEARER " + auth::OAuthBearerArgument(Username, Host, Port, OAuthToken), {235},
                     [this] { AuthOAuthDone(); });
        return;
    }
}

void TCustomSmtpClient::AuthRefuse(const std::string& Text)
{
    BeginRequest(TSmtpRequest::smtpAuth);
    FailRequest(smtp_code::ClientFailure, Text);
}

void TCustomSmtpClient::AuthFirstCommandRefused()
{
    if (AuthType == TSmtpAuthType::smtpAuthAutoSelect) {
        if (FRequestResult == 504) {
            AuthStartMechanism(FallbackOf(FAuthCurrent));
            return;
        }
        FErrorMessage = kTypeUndetermined;
    }
    FinishRequest(FRequestResult);
}

void TCustomSmtpClient::AuthLoginPrompted()
{
    if (FRequestResult != 0) {
        AuthFirstCommandRefused();
        return;
    }
    // The reply to the password ends the request through the engine: 235 is success.
    SendNextStep(auth::LoginLine(Username), {334},
                 IfAccepted([this] { SendNextStep(auth::LoginLine(Password), {235}, nullptr); }));
}

void TCustomSmtpClient::AuthPlainDone()
{
    if (AuthType == TSmtpAuthType::smtpAuthAutoSelect && FRequestResult != 0 && FRequestResult != 504)
        FErrorMessage = kTypeUndetermined;
    FinishRequest(FRequestResult);
}

void TCustomSmtpClient::AuthCramChallenged()
{
    if (FRequestResult != 0) {
        AuthFirstCommandRefused();
        return;
    }
    const bool md5 = FAuthCurrent == TSmtpAuthType::smtpAuthCramMD5;
    const auth::CramHash hash = md5 ? auth::CramHash::md5 : auth::CramHash::sha1;
    const std::string_view malformed = md5 ? "500 Malformed MD5 Challenge: " : "500 Malformed SHA1 Challenge: ";
    // The challenge follows "334 "; a line without it, or one that is not base64, is
    // nothing a response can be computed from.
    std::optional<std::string> response;
    if (FLastResponse.size() > 4)
        response = auth::CramResponse(hash, std::string_view(FLastResponse).substr(4), Username, Password);
    if (!response) {
        FailRequest(smtp_code::ClientFailure, std::string(malformed) + FLastResponse);
        return;
    }
    SendNextStep(*response, {235}, nullptr);
}

void TCustomSmtpClient::AuthNtlmChallenged()
{
    static constexpr std::string_view malformed = "500 Malformed NtlmMsg2: ";
    if (FRequestResult != 0) {
        AuthFirstCommandRefused();
        return;
    }
    if (FLastResponse.size() <= 4) {
        FailRequest(smtp_code::ClientFailure, std::string(malformed) + FLastResponse);
        return;
    }
    const auth::NtlmResult result = auth::NtlmResponse(std::string_view(FLastResponse).substr(4), Username, Password);
    if (result.malformedChallenge) {
        FailRequest(smtp_code::ClientFailure, std::string(malformed) + FLastResponse);
        return;
    }
    if (!result.response) {
        FailRequest(smtp_code::ClientFailure, "500 " + result.error);
        return;
    }
    SendNextStep(*result.response, {235}, nullptr);
}

void TCustomSmtpClient::AuthOAuthDone()
{
    // 334 is the server's error challenge: its base64 text says why the token failed. The
    // exchange is still open: the client acknowledges the error (RFC 7628) and the
    // server's final reply ends the request.
    if (FRequestResult == 334) {
        const std::string_view tail = FLastResponse.size() > 4 ? std::string_view(FLastResponse).substr(4) : "";
        FErrorMessage = "334  " + auth::OAuthErrorText(tail);
        SendNextStep(auth::OAuthErrorAcknowledgement(FAuthCurrent == TSmtpAuthType::smtpAuthOAuthBearer), {235},
                     nullptr);
        return;
    }
    FinishRequest(FRequestResult);
}

} // namespace postrix
