// The SMTP client's shared vocabulary: its enumerations (values in their fixed order,
// numbered from 0, because callers store and compare ordinals), the set of protocol
// functions as a 16-bit mask, the event signatures and the exception that reports misuse.
#pragma once

#include "platform/net/Socket.h" // TSocketFamily, TSocketErrs, THttpTunnelAuthType, BgExceptionEvent

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class QObject;

namespace postrix {

// clang-format off
enum class TSmtpRequest {
    smtpConnect, smtpHelo, smtpMailFrom, smtpVrfy, smtpRcptTo, smtpData, smtpQuit, smtpRset,
    smtpOpen, smtpMail, smtpEhlo, smtpAuth, smtpStartTls, smtpCalcMsgSize, smtpMailFromSIZE,
    smtpToFile, smtpCustom
};
// clang-format on

// clang-format off
enum class TSmtpState {
    smtpReady, smtpDnsLookup, smtpConnecting, smtpConnected, smtpInternalReady,
    smtpWaitingBanner, smtpWaitingResponse, smtpAbort, smtpInternalBusy
};
// clang-format on

// clang-format off
enum class TSmtpFct {
    smtpFctNone, smtpFctHelo, smtpFctConnect, smtpFctMailFrom, smtpFctRcptTo, smtpFctData,
    smtpFctVrfy, smtpFctQuit, smtpFctRset, smtpFctEhlo, smtpFctAuth, smtpFctStartTls,
    smtpFctCalcMsgSize, smtpFctMailFromSIZE
};
// clang-format on

// Set of TSmtpFct held as a 16-bit mask: bit n stands for the value n.
class TSmtpFctSet {
public:
    constexpr TSmtpFctSet() = default;
    constexpr TSmtpFctSet(std::initializer_list<TSmtpFct> fcts)
    {
        for (auto f : fcts)
            insert(f);
    }
    constexpr bool contains(TSmtpFct f) const { return (FMask & bit(f)) != 0; }
    constexpr void insert(TSmtpFct f) { FMask = static_cast<std::uint16_t>(FMask | bit(f)); }
    constexpr void erase(TSmtpFct f) { FMask = static_cast<std::uint16_t>(FMask & ~bit(f)); }
    constexpr bool empty() const { return FMask == 0; }
    constexpr void clear() { FMask = 0; }
    constexpr std::uint16_t mask() const { return FMask; }
    constexpr bool operator==(const TSmtpFctSet&) const = default;

private:
    static constexpr std::uint16_t bit(TSmtpFct f)
    {
        return static_cast<std::uint16_t>(1u << static_cast<unsigned>(f));
    }
    std::uint16_t FMask = 0;
};

// clang-format off
enum class TSmtpAuthType {
    smtpAuthNone, smtpAuthPlain, smtpAuthLogin, smtpAuthCramMD5, smtpAuthCramSha1, smtpAuthNtlm,
    smtpAuthAutoSelect, smtpAuthXOAuth2, smtpAuthOAuthBearer
};
// clang-format on
enum class TSmtpSslType { smtpTlsNone, smtpTlsImplicit, smtpTlsExplicit };
enum class TSmtpProxyType { smtpNoProxy, smtpSocks4, smtpSocks4A, smtpSocks5, smtpHttpProxy };
enum class TSmtpRcptToErrorAction { srteAbort, srteRetry, srteIgnore };
enum class TSmtpContentType { smtpHtml, smtpPlainText };
// clang-format off
enum class TSmtpShareMode {
    smtpShareCompat, smtpShareExclusive, smtpShareDenyWrite, smtpShareDenyRead, smtpShareDenyNone
};
// clang-format on
// clang-format off
enum class TSmtpPriority {
    smtpPriorityNone, smtpPriorityHighest, smtpPriorityHigh, smtpPriorityNormal, smtpPriorityLow,
    smtpPriorityLowest
};
// clang-format on
enum class TSmtpSendMode { smtpToSocket, smtpToStream, smtpCopyToStream };
enum class TSmtpDefaultEncoding { smtpEnc7bit, smtpEnc8bit, smtpEncQuotedPrintable, smtpEncBase64 };
enum class TSmtpEncoding { smtpEncodeNone, smtpEncodeBase64, smtpEncodeQP };
enum class TSmtpBeforeOpenFileAction { smtpBeforeOpenFileNone, smtpBeforeOpenFileNext, smtpBeforeOpenFileAbort };
// clang-format off
enum class TSmtpAfterOpenFileAction {
    smtpAfterOpenFileNone, smtpAfterOpenFileNext, smtpAfterOpenFileRetry, smtpAfterOpenFileAbort
};
// clang-format on
// TSocketFamily { sfAny, sfAnyIPv4, sfAnyIPv6, sfIPv4, sfIPv6 }, TSocketErrs { wsErrTech,
// wsErrFriendly } and THttpTunnelAuthType { htatDetect, htatNone, htatBasic, htatDigest,
// htatNtlm } are the control socket's own settings and come from platform/net/Socket.h.

// A list of text lines (recipients, message text, header lines, MIME part lines).
using TStringList = std::vector<std::string>;

// Misuse of the client (wrong state, not connected, empty recipient list, ...).
class SmtpException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---- event types; Sender is the object that raises the event ----
using TNotifyEvent = std::function<void(QObject* Sender)>;
using TSmtpDisplay = std::function<void(QObject* Sender, const std::string& Msg)>;
using TSmtpRequestDone = std::function<void(QObject* Sender, TSmtpRequest RqType, std::uint16_t ErrorCode)>;
using TSmtpRcptToErrorEvent =
    std::function<void(QObject* Sender, std::uint16_t ErrorCode, int RcptNameIdx, TSmtpRcptToErrorAction& Action)>;
// Next: the request to write behind the running one (smtpMail, smtpQuit), or left as it is.
using TSmtpQueueNextEvent = std::function<void(QObject* Sender, TSmtpRequest& Next)>;
using TSessionConnected = std::function<void(QObject* Sender, std::uint16_t ErrCode)>;
using TSessionClosed = std::function<void(QObject* Sender, std::uint16_t ErrCode)>;
using TOxaBgExceptionEvent = BgExceptionEvent;
// MsgLine is a buffer of at least MaxLen + 1 bytes that receives one zero-terminated line.
using TSmtpGetDataEvent = std::function<void(QObject* Sender, int LineNum, char* MsgLine, int MaxLen, bool& More)>;
// Msg is the zero-terminated line buffer, Size its capacity; handlers may rewrite it.
using TSmtpHeaderLineEvent = std::function<void(QObject* Sender, char* Msg, int Size)>;
using TSmtpProcessHeaderEvent = std::function<void(QObject* Sender, TStringList& HdrLines)>;
using TSmtpMessageDataSentEvent = std::function<void(QObject* Sender, int Size)>;
using TSmtpAttachmentContentType =
    std::function<void(QObject* Sender, int FileNumber, std::string& FileName, std::string& ContentType)>;
using TSmtpAttachmentContentTypeEh = std::function<void(QObject* Sender, int FileNumber, std::string& FileName,
                                                        std::string& ContentType, TSmtpEncoding& AttEncoding)>;
using TSmtpAttachHeader =
    std::function<void(QObject* Sender, int FileNumber, const std::string& FileName, TStringList& HdrLines)>;
using TSmtpBeforeFileOpenEvent =
    std::function<void(QObject* Sender, int Idx, const std::string& FileName, TSmtpBeforeOpenFileAction& Action)>;
// E is null when the file opened without an exception.
using TSmtpAfterFileOpenEvent = std::function<void(QObject* Sender, int Idx, const std::string& FileName,
                                                   const std::exception* E, TSmtpAfterOpenFileAction& Action)>;
using TSmtpFileOpenEvent =
    std::function<void(QObject* Sender, int Idx, const std::string& FileName, std::unique_ptr<std::istream>& Stream)>;
// A continuation bound to the client object.
using TSmtpNextProc = std::function<void()>;

} // namespace postrix
