// The exit status of postrix-send for each request and code: the kinds that the end-to-end
// table (tests/it_sendtool) cannot reach cheaply, such as the resolver's other codes,
// proxies, implicit TLS and a refusal of AUTH for now.
#include "tools/postrix-send/ExitStatus.h"

#include <gtest/gtest.h>

namespace postrix::sendtool {
namespace {

TEST(SendToolExitStatus, OneKindPerRequestAndCode)
{
    using R = TSmtpRequest;
    constexpr auto none = TSmtpSslType::smtpTlsNone;
    constexpr auto implicit = TSmtpSslType::smtpTlsImplicit;
    const struct {
        R request;
        std::uint16_t code;
        TSmtpSslType tls;
        ExitStatus expected;
    } cases[] = {
        {R::smtpData, 0, none, ExitStatus::Accepted},
        {R::smtpToFile, 500, none, ExitStatus::LocalFile},
        {R::smtpCalcMsgSize, 500, none, ExitStatus::LocalFile},
        {R::smtpConnect, 11001, none, ExitStatus::NameResolution},
        {R::smtpConnect, 11002, none, ExitStatus::NameResolution},
        {R::smtpConnect, 11004, none, ExitStatus::NameResolution},
        {R::smtpConnect, 10061, none, ExitStatus::Connection},
        {R::smtpConnect, 10060, none, ExitStatus::Connection},
        {R::smtpData, 10004, none, ExitStatus::Connection},
        {R::smtpConnect, 20007, none, ExitStatus::Connection}, // SOCKS: connection refused
        {R::smtpConnect, 21403, none, ExitStatus::Connection}, // HTTP tunnel: 403
        {R::smtpEhlo, 426, none, ExitStatus::Connection},      // the watchdog's abort
        {R::smtpStartTls, 500, none, ExitStatus::Tls},
        {R::smtpStartTls, 454, none, ExitStatus::Tls},
        {R::smtpConnect, 500, implicit, ExitStatus::Tls},
        {R::smtpConnect, 500, none, ExitStatus::ServerPermanent},
        {R::smtpAuth, 535, none, ExitStatus::AuthRefused},
        {R::smtpAuth, 504, none, ExitStatus::AuthRefused},
        {R::smtpAuth, 500, none, ExitStatus::AuthRefused},
        {R::smtpAuth, 454, none, ExitStatus::ServerTransient},
        {R::smtpMailFrom, 530, none, ExitStatus::AuthRefused},
        {R::smtpMailFrom, 451, none, ExitStatus::ServerTransient},
        {R::smtpRcptTo, 550, none, ExitStatus::ServerPermanent},
        {R::smtpData, 552, none, ExitStatus::ServerPermanent},
        {R::smtpEhlo, 20600, none, ExitStatus::Failure},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExitStatusFor(c.request, c.code, c.tls), c.expected)
            << "request " << static_cast<int>(c.request) << " code " << c.code;
}

} // namespace
} // namespace postrix::sendtool
