// postrix-send against the real Postfix on loopback: STARTTLS with a verified server
// certificate, AUTH LOGIN, two attachments whose delivered bytes an independent MIME
// parser reads back; and a refused login, which must end with the reply's exit status and
// text while --verbose never shows the credentials.
#include "smtp/Base64.h"
#include "support/MimeCheck.h"
#include "support/ServerEnv.h"
#include "support/ToolProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace postrix {
namespace {

using testenv::runTool;
using testenv::ScratchDir;

std::string randomBytes(std::size_t n)
{
    std::mt19937 gen(10);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen());
    return s;
}

std::vector<std::string> startTlsLogin(const ScratchDir& scratch, const std::string& mechanism,
                                       const std::string& password)
{
    return {"--host", testenv::kLoopback, "--port", std::to_string(testenv::smtpPortStartTls()), "--tls", "starttls",
            "--ca-file", testenv::caFile().string(), "--auth", mechanism, "--user", testenv::saslUser(),
            "--password-file", scratch.write("password", password + "\n"), "--from", "tool@example.test", "--to",
            "sendtool@example.test"};
}

void expectNoCredentials(const std::string& err, const std::string& password)
{
    for (const std::string& secret : {password, Base64Encode(password), Base64Encode(testenv::saslUser())})
        EXPECT_EQ(err.find(secret), std::string::npos) << "verbose output shows " << secret;
}

TEST(SendToolPostfix, StartTlsLoginTwoAttachmentsDeliveredInEachTransferMode)
{
    // Postfix announces PIPELINING and CHUNKING: by default the message goes out pipelined
    // as BDAT, with --no-chunking pipelined as DATA, with everything off in lock-step.
    const struct {
        const char* name;
        std::vector<std::string> options;
        const char* requests;
        const char* wire; // what --verbose shows of the transfer
    } modes[] = {
        {"pipelined BDAT", {}, "CalcMsgSize 0\nConnect 0\nEhlo 0\nStartTls 0\nEhlo 0\nAuth 0\nMail 0\nQuit 0\n",
         "> BDAT "},
        {"pipelined DATA", {"--no-chunking"},
         "CalcMsgSize 0\nConnect 0\nEhlo 0\nStartTls 0\nEhlo 0\nAuth 0\nMail 0\nQuit 0\n", "> DATA\n"},
        {"lock-step", {"--no-pipelining", "--no-chunking", "--no-envelope-params"},
         "Connect 0\nEhlo 0\nStartTls 0\nEhlo 0\nAuth 0\nMailFrom 0\nRcptTo 0\nData 0\nQuit 0\n", "> DATA\n"},
    };
    for (const auto& mode : modes) {
        ScratchDir scratch;
        const std::string binary = randomBytes(150000);
        const std::string dots = ".\r\n..two\r\n.leading\r\nplain\r\n";
        const std::string token = testenv::uniqueToken("sendtool");
        auto args = startTlsLogin(scratch, "login", testenv::saslPassword());
        args.insert(args.end(), {"--subject", "Tool " + token, "--body-file",
                                 scratch.write("body.txt", "Line one\n.starts with a dot\n"), "--attach",
                                 scratch.write("data.bin", binary), "--attach", scratch.write("dots.txt", dots),
                                 "--verbose"});
        args.insert(args.end(), mode.options.begin(), mode.options.end());

        const auto r = runTool("postrix-send", args);
        ASSERT_EQ(r.exitCode, 0) << mode.name << r.err;
        EXPECT_EQ(r.out, mode.requests) << mode.name;
        EXPECT_NE(r.err.find(mode.wire), std::string::npos) << mode.name;
        EXPECT_NE(r.err.find("> AUTH LOGIN\n"), std::string::npos);
        EXPECT_NE(r.err.find("< 235 "), std::string::npos);
        expectNoCredentials(r.err, testenv::saslPassword());
        if (mode.options.empty()) {
            // SIZE= and BODY=8BITMIME are no 8-bit message's: SIZE= only; the server accepted it.
            EXPECT_NE(r.err.find("> MAIL FROM:<tool@example.test> SIZE="), std::string::npos) << r.err;
        }

        const auto delivered = testenv::waitForDelivered(token);
        ASSERT_EQ(delivered.size(), 1u) << mode.name;
        const auto report = testenv::mimeCheckFile(delivered[0]);
        ASSERT_TRUE(report.clean()) << report.diagnostics.toStdString();
        EXPECT_EQ(report.parts()[0].toObject().value("text").toString().remove(QChar('\r')),
                  "Line one\n.starts with a dot\n")
            << mode.name;
        const auto files = report.attachments();
        ASSERT_EQ(files.size(), 2u);
        const std::pair<const char*, const std::string*> expected[] = {{"data.bin", &binary}, {"dots.txt", &dots}};
        for (std::size_t i = 0; i < 2; ++i) {
            const auto& [name, bytes] = expected[i];
            EXPECT_EQ(files[i].value("filename").toString().toStdString(), name);
            EXPECT_EQ(files[i].value("length").toInteger(), static_cast<qint64>(bytes->size())) << name;
            EXPECT_EQ(files[i].value("sha256").toString().toStdString(), testenv::sha256Hex(*bytes)) << name;
        }
    }
}

TEST(SendToolPostfix, TheServerRefusesAnOversizedMessageAtMailFrom)
{
    // A 1 GB sparse attachment is sized from its length: SIZE= tells Postfix (limit
    // 100 MB) before a byte of the message is sent, and the run ends at once.
    ScratchDir scratch;
    const std::string big = scratch.write("big.bin", "");
    std::filesystem::resize_file(big, std::uintmax_t{1} << 30);
    auto args = startTlsLogin(scratch, "login", testenv::saslPassword());
    args.insert(args.end(), {"--subject", "too big", "--attach", big, "--verbose"});
    const auto r = runTool("postrix-send", args, "body\n");
    EXPECT_EQ(r.exitCode, 55) << r.err;
    EXPECT_NE(r.out.find("Mail 552\nRset 0\nQuit 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(" SIZE=14"), std::string::npos) << r.err;
    // The first chunk rides in the pipelined batch with MAIL FROM; no other may follow.
    const auto first = r.err.find("\n> BDAT ");
    EXPECT_EQ(first == std::string::npos ? first : r.err.find("\n> BDAT ", first + 1), std::string::npos) << r.err;
}

TEST(SendToolPostfix, CountAndReconnect)
{
    // Three messages on one connection with no RSET between them, then three on a
    // connection each, all from one process.
    const struct {
        std::vector<std::string> options;
        const char* requests;
    } runs[] = {
        {{"--count", "3"}, "Auth 0\nMail 0\nMail 0\nMail 0\nQuit 0\n"},
        {{"--count", "3", "--reconnect"}, "Auth 0\nMail 0\nQuit 0\nConnect 0\n"},
    };
    for (const auto& run : runs) {
        ScratchDir scratch;
        const std::string token = testenv::uniqueToken("count");
        auto args = startTlsLogin(scratch, "login", testenv::saslPassword());
        args.insert(args.end(), {"--subject", "Count " + token});
        args.insert(args.end(), run.options.begin(), run.options.end());
        const auto r = runTool("postrix-send", args, "body\n");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find(run.requests), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Rset"), std::string::npos) << r.out;
        EXPECT_EQ(testenv::waitForDelivered(token, 3).size(), 3u);
    }
}

TEST(SendToolPostfix, PlainLoginWithAnEnvelopeSenderThatIsNotTheUser)
{
    // The sender (tool@example.test) is no login name: PLAIN carries the user twice.
    ScratchDir scratch;
    auto args = startTlsLogin(scratch, "plain", testenv::saslPassword());
    args.insert(args.end(), {"--subject", "plain " + testenv::uniqueToken("plain")});
    const auto r = runTool("postrix-send", args, "body\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Auth 0\n"), std::string::npos) << r.out;
}

TEST(SendToolPostfix, RefusedPlainLoginExitsWithTheReplyAndHidesTheSecret)
{
    ScratchDir scratch;
    const std::string wrong = "not-the-password";
    // With PLAIN the credentials ride on the AUTH line itself.
    auto args = startTlsLogin(scratch, "plain", wrong);
    args.insert(args.end(), {"--subject", "refused", "--verbose"});

    const auto r = runTool("postrix-send", args, "never delivered\n");
    EXPECT_EQ(r.exitCode, 53) << r.err; // 535, two leading digits
    EXPECT_NE(r.out.find("Auth 535\nQuit 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Auth failed with 535: 535 "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("> AUTH PLAIN ********\n"), std::string::npos) << r.err;
    expectNoCredentials(r.err, wrong);
    const std::string user = testenv::saslUser();
    EXPECT_EQ(r.err.find(Base64Encode(user + '\0' + user + '\0' + wrong)), std::string::npos);
}

} // namespace
} // namespace postrix
