// Logging in to a real Postfix with Cyrus SASL on loopback, port offering AUTH PLAIN LOGIN
// CRAM-MD5 without TLS: every mechanism the server offers succeeds with the right password
// and fails with 535 with a wrong one, and auto-select logs in by itself.
#include "smtp/SmtpClient.h"
#include "support/ServerEnv.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace postrix;

namespace {

// One connected session per login. The constructor connects to the auth port and sends EHLO,
// recording any failure with EXPECT so construction still finishes. The destructor sends QUIT and
// ignores its result.
struct PostfixSession {
    PostfixSession()
    {
        cli.Host = testenv::kLoopback;
        cli.Port = std::to_string(testenv::smtpPortAuth());
        cli.SignOn = "postrix-it-auth";
        cli.Timeout = 20;
        // Only the done codes of AUTH requests are kept, so authCodes gains one entry per AuthSync
        // in this session.
        cli.OnRequestDone = [this](QObject*, TSmtpRequest rq, std::uint16_t code) {
            if (rq == TSmtpRequest::smtpAuth)
                authCodes.push_back(code);
        };
        EXPECT_TRUE(cli.ConnectSync()) << cli.ErrorMessage();
        EXPECT_TRUE(cli.EhloSync()) << cli.ErrorMessage();
    }
    ~PostfixSession() { cli.QuitSync(); }

    // Sets the mechanism and credentials, runs AuthSync and returns its done code. That is 0 on
    // success, the server's code on failure (535 for a wrong password), or -1 if no AUTH
    // completion came. A second login in one session fails the size check, so every login needs a
    // fresh session.
    int login(TSmtpAuthType type, const std::string& password)
    {
        cli.AuthType = type;
        cli.Username = testenv::saslUser();
        cli.Password = password;
        cli.AuthSync();
        EXPECT_EQ(authCodes.size(), 1u);
        return authCodes.empty() ? -1 : authCodes.back();
    }

    TSyncSmtpCli cli;
    std::vector<int> authCodes;
};

} // namespace

TEST(PostfixAuth, ServerOffersTheThreeMechanisms)
{
    PostfixSession s;
    for (const char* name : {"PLAIN", "LOGIN", "CRAM-MD5"}) {
        // The offered list comes from the EHLO reply read in the constructor.
        const auto& offered = s.cli.AuthTypesSupported();
        EXPECT_NE(std::find(offered.begin(), offered.end(), name), offered.end()) << name;
    }
}

TEST(PostfixAuth, EachMechanismWithRightAndWrongPassword)
{
    const std::pair<TSmtpAuthType, const char*> mechanisms[] = {
        {TSmtpAuthType::smtpAuthPlain, "PLAIN"},
        {TSmtpAuthType::smtpAuthLogin, "LOGIN"},
        {TSmtpAuthType::smtpAuthCramMD5, "CRAM-MD5"},
    };
    for (const auto& [type, name] : mechanisms) {
        SCOPED_TRACE(name);
        {
            PostfixSession s;
            EXPECT_EQ(s.login(type, testenv::saslPassword()), 0) << s.cli.LastResponse();
            EXPECT_EQ(s.cli.LastResponse().substr(0, 3), "235");
        }
        {
            PostfixSession s;
            EXPECT_EQ(s.login(type, testenv::saslPassword() + "-wrong"), 535) << s.cli.LastResponse();
            EXPECT_EQ(s.cli.ErrorMessage().substr(0, 3), "535");
            // A refused login leaves the connection open.
            EXPECT_TRUE(s.cli.Connected());
        }
    }
}

TEST(PostfixAuth, AutoSelectLogsIn)
{
    PostfixSession s;
    EXPECT_EQ(s.login(TSmtpAuthType::smtpAuthAutoSelect, testenv::saslPassword()), 0) << s.cli.ErrorMessage();
    // The chosen mechanism is not written back: AuthType still reads auto-select after the login
    // succeeds.
    EXPECT_EQ(s.cli.AuthType, TSmtpAuthType::smtpAuthAutoSelect);
}
