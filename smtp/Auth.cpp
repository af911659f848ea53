// The Auth request: one smtpAuth request that runs a SASL mechanism as a chain of
// command/reply steps and ends with exactly one CompleteRequest. Under auto-select a
// mechanism the server refuses with 504 hands over to the next one inside the same
// request. The wire messages themselves come from AuthMechanisms.
#include "smtp/AuthMechanisms.h"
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
    AuthStartMechanism(AuthType == TSmtpAuthType::smtpAuthAutoSelect ? AutoSelectAuthType() : AuthType);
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
        StartCommand(TSmtpRequest::smtpAuth, "AUTH PLAIN " + auth::PlainArgument(Username, FromName, Password), {235},
                     [this] { AuthPlainDone(); });
        return;
    case TSmtpAuthType::smtpAuthLogin:
        StartCommand(TSmtpRequest::smtpAuth, "AUTH LOGIN", {334}, [this] { AuthLoginPrompted(); });
        return;
    case TSmtpAuthType::smtpAuthCramMD5:
        StartCommand(TSmtpRequest::smtpAuth, "AUTH CRAM-MD5", {334},
                     [this] { AuthCramChallenged(); });
        return;
    case TSmtpAuthType::smtpAuthCramSha1:
        StartCommand(TSmtpRequest::smtpAuth, "AUTH CRAM-SHA1", {334},
                     [this] { AuthCramChallenged(); });
        return;
    case TSmtpAuthType::smtpAuthNtlm:
        StartCommand(TSmtpRequest::smtpAuth, "AUTH NTLM " + auth::NtlmNegotiateArgument(), {334},
                     [this] { AuthNtlmChallenged(); });
        return;
    case TSmtpAuthType::smtpAuthXOAuth2:
        StartCommand(TSmtpRequest::smtpAuth, "AUTH XOAUTH2 " + auth::XOAuth2Argument(Username, OAuthToken), {235},
                     [this] { AuthOAuthDone(); });
        return;
    case TSmtpAuthType::smtpAuthOAuthBearer:
        StartCommand(TSmtpRequest::smtpAuth,
                     "AUTH OAUTHBEARER " + auth::OAuthBearerArgument(Username, Host, Port, OAuthToken), {235},
                     [this] { AuthOAuthDone(); });
        return;
    }
}

void TCustomSmtpClient::AuthSendNext(const std::string& Cmd, std::initializer_list<int> OkCodes,
                                     TSmtpNextProc Continuation)
{
    // StartCommand accepts only a ready state; a continuation moves on without the
    // state-change event, as the request is still in progress.
    FState = TSmtpState::smtpInternalReady;
    StartCommand(TSmtpRequest::smtpAuth, Cmd, OkCodes, std::move(Continuation));
}

void TCustomSmtpClient::AuthRefuse(const std::string& Text)
{
    FLastResponse = Text;
    KeepErrorMessage();
    if (!FHighLevelFlag) {
        FRequestType = TSmtpRequest::smtpAuth;
        FNextRequest = nullptr;
    }
    FRequestDoneFlag = false;
    FRequestResult = 500; // so that a high-level request sees the failure too
    CompleteRequest(500);
}

void TCustomSmtpClient::AuthFailOwn(const std::string& Text)
{
    FLastResponse = Text;
    KeepErrorMessage();
    FRequestResult = 500;
    CompleteRequest(500);
}

void TCustomSmtpClient::AuthFirstCommandRefused()
{
    if (AuthType == TSmtpAuthType::smtpAuthAutoSelect) {
        if (FRequestResult == 504) {
            FState = TSmtpState::smtpInternalReady;
            AuthStartMechanism(FallbackOf(FAuthCurrent));
            return;
        }
        FErrorMessage = kTypeUndetermined;
    }
    CompleteRequest(static_cast<std::uint16_t>(FRequestResult));
}

void TCustomSmtpClient::AuthLoginPrompted()
{
    if (FRequestResult != 0) {
        AuthFirstCommandRefused();
        return;
    }
    AuthSendNext(auth::LoginLine(Username), {334}, [this] {
        if (FRequestResult != 0) {
            CompleteRequest(static_cast<std::uint16_t>(FRequestResult));
            return;
        }
        // The reply to the password ends the request through the engine: 235 is success.
        AuthSendNext(auth::LoginLine(Password), {235}, nullptr);
    });
}

void TCustomSmtpClient::AuthPlainDone()
{
    if (AuthType == TSmtpAuthType::smtpAuthAutoSelect && FRequestResult != 0 && FRequestResult != 504)
        FErrorMessage = kTypeUndetermined;
    CompleteRequest(static_cast<std::uint16_t>(FRequestResult));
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
        AuthFailOwn(std::string(malformed) + FLastResponse);
        return;
    }
    AuthSendNext(*response, {235}, nullptr);
}

void TCustomSmtpClient::AuthNtlmChallenged()
{
    static constexpr std::string_view malformed = "500 Malformed NtlmMsg2: ";
    if (FRequestResult != 0) {
        AuthFirstCommandRefused();
        return;
    }
    if (FLastResponse.size() <= 4) {
        AuthFailOwn(std::string(malformed) + FLastResponse);
        return;
    }
    const auth::NtlmResult result = auth::NtlmResponse(std::string_view(FLastResponse).substr(4), Username, Password);
    if (result.malformedChallenge) {
        AuthFailOwn(std::string(malformed) + FLastResponse);
        return;
    }
    if (!result.response) {
        AuthFailOwn("500 " + result.error);
        return;
    }
    AuthSendNext(*result.response, {235}, nullptr);
}

void TCustomSmtpClient::AuthOAuthDone()
{
    // 334 is the server's error challenge: its base64 text says why the token failed.
    if (FRequestResult == 334) {
        const std::string_view tail = FLastResponse.size() > 4 ? std::string_view(FLastResponse).substr(4) : "";
        FErrorMessage = "334  " + auth::OAuthErrorText(tail);
        KeepErrorMessage();
    }
    CompleteRequest(static_cast<std::uint16_t>(FRequestResult));
}

} // namespace postrix
