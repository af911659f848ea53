// The engine against the real Postfix on loopback (port without TLS and AUTH): a whole
// envelope with an empty body, and the two connect failures a real network gives.
#include "smtp/SmtpClient.h"
#include "support/ServerEnv.h"

#include <gtest/gtest.h>

using namespace postrix;

namespace {

// The callbacks capture `this`, so a Recorder must stay where it was built for as long as the
// client can fire them; a copy would not get any records.
struct Recorder {
    explicit Recorder(TSyncSmtpCli& cli)
    {
        cli.OnRequestDone = [this](QObject*, TSmtpRequest rq, std::uint16_t code) { done.emplace_back(rq, code); };
        cli.OnSessionClosed = [this](QObject*, std::uint16_t code) { closed.push_back(code); };
    }
    std::vector<std::pair<TSmtpRequest, std::uint16_t>> done;
    std::vector<std::uint16_t> closed;
};

} // namespace

// Uses the Postfix port with no TLS and no AUTH, so the session runs connect, EHLO, MAIL, RCPT,
// DATA and QUIT with nothing in between.
TEST(PostfixEngine, EnvelopeWithEmptyBody)
{
    TSyncSmtpCli cli;
    Recorder rec(cli);
    cli.Host = testenv::kLoopback;
    cli.Port = std::to_string(testenv::smtpPortNoAuth());
    cli.SignOn = "postrix-engine-test";
    cli.Timeout = 20;
    cli.FromName = "Engine Test <engine@example.test>";
    // The second recipient has a quoted display name holding a comma, which must not split it into
    // two addresses.
    cli.RcptName = {"first@example.test", "\"Second, Person\" <second@example.test>"};
    ASSERT_TRUE(cli.ConnectSync()) << cli.LastResponse();
    EXPECT_TRUE(cli.LastResponse().starts_with("220 ")) << cli.LastResponse();
    ASSERT_TRUE(cli.EhloSync()) << cli.LastResponse();
    EXPECT_TRUE(cli.ESmtpSupported());
    EXPECT_TRUE(cli.SizeExtSupported());
    // This port advertises no AUTH, so the list of auth types is empty.
    EXPECT_TRUE(cli.AuthTypesSupported().empty());
    ASSERT_TRUE(cli.MailFromSync()) << cli.LastResponse();
    ASSERT_TRUE(cli.RcptToSync()) << cli.LastResponse();
    // No body was set, so DATA sends an empty message and Postfix still accepts it with 250.
    ASSERT_TRUE(cli.DataSync()) << cli.LastResponse();
    EXPECT_TRUE(cli.LastResponse().starts_with("250 ")) << cli.LastResponse();
    ASSERT_TRUE(cli.QuitSync()) << cli.LastResponse();
    EXPECT_FALSE(cli.Connected());
    EXPECT_EQ(cli.ErrorMessage(), "");
    using R = TSmtpRequest;
    // Each step reports code 0 on success, in this exact sequence with no extra requests.
    const std::vector<std::pair<R, std::uint16_t>> expected = {{R::smtpConnect, 0},  {R::smtpEhlo, 0},
                                                               {R::smtpMailFrom, 0}, {R::smtpRcptTo, 0},
                                                               {R::smtpData, 0},     {R::smtpQuit, 0}};
    EXPECT_EQ(rec.done, expected);
    EXPECT_EQ(rec.closed, std::vector<std::uint16_t>{0});
}

// OpenSync and MailSync bundle the single steps; on failure ErrorMessage, not LastResponse,
// explains why.
TEST(PostfixEngine, HighLevelOpenAndMail)
{
    TSyncSmtpCli cli;
    cli.Host = testenv::kLoopback;
    cli.Port = std::to_string(testenv::smtpPortNoAuth());
    cli.SignOn = "postrix-engine-test";
    cli.Timeout = 20;
    cli.FromName = "engine@example.test";
    cli.RcptName = {"third@example.test"};
    ASSERT_TRUE(cli.OpenSync()) << cli.ErrorMessage();
    ASSERT_TRUE(cli.MailSync()) << cli.ErrorMessage();
    ASSERT_TRUE(cli.QuitSync());
}

TEST(PostfixEngine, ClosedPortGives10061)
{
    TSyncSmtpCli cli;
    Recorder rec(cli);
    cli.Host = testenv::kLoopback;
    // Port 1 is refused on loopback, so the failure comes at once with the connection-refused code
    // and no timeout.
    cli.Port = "1"; // nothing listens on tcpmux here
    EXPECT_FALSE(cli.ConnectSync());
    ASSERT_EQ(rec.done.size(), 1u);
    EXPECT_EQ(rec.done[0].second, 10061);
    EXPECT_EQ(cli.LastResponse(), "500 Connect error - Winsock - Connection refused (#10061)");
}

TEST(PostfixEngine, UnresolvableHostGives11001)
{
    TSyncSmtpCli cli;
    Recorder rec(cli);
    std::vector<std::uint16_t> connected;
    cli.OnSessionConnected = [&](QObject*, std::uint16_t code) { connected.push_back(code); };
    // Names under .invalid never resolve, so the lookup failure is certain.
    cli.Host = "no-such-host.invalid";
    cli.Port = "25";
    EXPECT_FALSE(cli.ConnectSync());
    ASSERT_EQ(rec.done.size(), 1u);
    EXPECT_EQ(rec.done[0].second, 11001);
    // A failed lookup still fires the connected and closed callbacks, each with the same error
    // code.
    EXPECT_EQ(connected, std::vector<std::uint16_t>{11001});
    EXPECT_EQ(rec.closed, std::vector<std::uint16_t>{11001});
    EXPECT_EQ(cli.LastResponse(), "500 Host not found (Winsock error #11001)");
}
