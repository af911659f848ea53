// postrix-send against the real Postfix on loopback: STARTTLS with a verified server
// certificate, AUTH LOGIN, two attachments whose delivered bytes an independent MIME
// parser reads back; a refused login, which must end with its exit status and the reply's
// text while --verbose never shows the credentials; and one case per exit status, against
// Postfix or a scripted server; an 8-bit body with BODY=8BITMIME.
#include "smtp/Base64.h"
#include "support/FakeSmtpServer.h"
#include "support/MimeCheck.h"
#include "support/ServerEnv.h"
#include "support/ToolProcess.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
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
    return {"--host",
            testenv::kLoopback,
            "--port",
            std::to_string(testenv::smtpPortStartTls()),
            "--tls",
            "starttls",
            "--ca-file",
            testenv::caFile().string(),
            "--auth",
            mechanism,
            "--user",
            testenv::saslUser(),
            "--password-file",
            scratch.write("password", password + "\n"),
            "--from",
            "tool@example.test",
            "--to",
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
        {"pipelined BDAT",
         {},
         "CalcMsgSize 0\nConnect 0\nEhlo 0\nStartTls 0\nEhlo 0\nAuth 0\nMail 0\nQuit 0\n",
         "> BDAT "},
        {"pipelined DATA",
         {"--no-chunking"},
         "CalcMsgSize 0\nConnect 0\nEhlo 0\nStartTls 0\nEhlo 0\nAuth 0\nMail 0\nQuit 0\n",
         "> DATA\n"},
        {"lock-step",
         {"--no-pipelining", "--no-chunking", "--no-envelope-params"},
         "Connect 0\nEhlo 0\nStartTls 0\nEhlo 0\nAuth 0\nMailFrom 0\nRcptTo 0\nData 0\nQuit 0\n",
         "> DATA\n"},
    };
    for (const auto& mode : modes) {
        ScratchDir scratch;
        const std::string binary = randomBytes(150000);
        const std::string dots = ".\r\n..two\r\n.leading\r\nplain\r\n";
        const std::string token = testenv::uniqueToken("sendtool");
        auto args = startTlsLogin(scratch, "login", testenv::saslPassword());
        args.insert(args.end(),
                    {"--subject", "Tool " + token, "--body-file",
                     scratch.write("body.txt", "Line one\n.starts with a dot\n"), "--attach",
                     scratch.write("data.bin", binary), "--attach", scratch.write("dots.txt", dots), "--verbose"});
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
    EXPECT_EQ(r.exitCode, 9) << r.err; // refused by the server (5xx)
    EXPECT_NE(r.out.find("Mail 552\nRset 0\nQuit 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(" SIZE=14"), std::string::npos) << r.err;
    // The first chunk rides in the pipelined batch with MAIL FROM; no other may follow.
    const auto first = r.err.find("\n> BDAT ");
    EXPECT_EQ(first == std::string::npos ? first : r.err.find("\n> BDAT ", first + 1), std::string::npos) << r.err;
}

// An 8-bit body goes as it is, announced by BODY=8BITMIME on MAIL FROM; Postfix takes it
// and the parser reads it back letter for letter.
TEST(SendToolPostfix, EightBitBodyIsAnnouncedAndArrivesLetterForLetter)
{
    ScratchDir scratch;
    const std::string token = testenv::uniqueToken("eightbit");
    const std::string text = "Riasztás: árvíztűrő tükörfúrógép\n";
    auto args = startTlsLogin(scratch, "login", testenv::saslPassword());
    args.insert(args.end(), {"--subject", "8bit " + token, "--charset", "utf-8", "--body-file",
                             scratch.write("body.txt", text), "--verbose"});
    const auto r = runTool("postrix-send", args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find(" BODY=8BITMIME"), std::string::npos) << r.err;

    const auto delivered = testenv::waitForDelivered(token);
    ASSERT_EQ(delivered.size(), 1u);
    const auto report = testenv::mimeCheckFile(delivered[0]);
    ASSERT_TRUE(report.clean()) << report.diagnostics.toStdString();
    const auto part = report.parts()[0].toObject();
    EXPECT_EQ(part.value("transfer_encoding").toString(), "8bit");
    EXPECT_EQ(part.value("text").toString().remove(QChar('\r')).toStdString(), text);
}

TEST(SendToolPostfix, CountAndReconnect)
{
    // Five messages on one connection with no RSET between them, each written behind the
    // end of the one before (as BDAT after an RSET that guards the unjudged envelope, or
    // as DATA right after the dot), QUIT behind the last; then three on a connection each,
    // all from one process. Every message arrives intact.
    const struct {
        std::vector<std::string> options;
        int count;
        const char* requests;
        const char* written; // --verbose: the next command went out before any reply
    } runs[] = {
        {{"--count", "5"}, 5, "Auth 0\nMail 0\nMail 0\nMail 0\nMail 0\nMail 0\nQuit 0\n", "\n> RSET\n> MAIL FROM:"},
        {{"--count", "5", "--no-chunking"},
         5,
         "Auth 0\nMail 0\nMail 0\nMail 0\nMail 0\nMail 0\nQuit 0\n",
         "\n> .\n> MAIL FROM:"},
        {{"--count", "3", "--reconnect"}, 3, "Auth 0\nMail 0\nQuit 0\nConnect 0\n", "\n> QUIT\n< 250"},
    };
    for (const auto& run : runs) {
        ScratchDir scratch;
        const std::string token = testenv::uniqueToken("count");
        auto args = startTlsLogin(scratch, "login", testenv::saslPassword());
        args.insert(args.end(), {"--subject", "Count " + token, "--verbose"});
        args.insert(args.end(), run.options.begin(), run.options.end());
        const auto r = runTool("postrix-send", args, "body\n.dot\n");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find(run.requests), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Rset"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(run.written), std::string::npos) << r.err;
        const auto delivered = testenv::waitForDelivered(token, static_cast<std::size_t>(run.count));
        ASSERT_EQ(delivered.size(), static_cast<std::size_t>(run.count));
        for (const auto& file : delivered) {
            const auto report = testenv::mimeCheckFile(file);
            ASSERT_TRUE(report.clean()) << report.diagnostics.toStdString();
            EXPECT_EQ(report.parts()[0].toObject().value("text").toString().remove(QChar('\r')), "body\n.dot\n");
        }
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
    EXPECT_EQ(r.exitCode, 7) << r.err; // authentication refused
    EXPECT_NE(r.out.find("Auth 535\nQuit 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Auth failed with 535: 535 "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(authentication refused, exit 7)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("> AUTH PLAIN ********\n"), std::string::npos) << r.err;
    expectNoCredentials(r.err, wrong);
    const std::string user = testenv::saslUser();
    EXPECT_EQ(r.err.find(Base64Encode(user + '\0' + user + '\0' + wrong)), std::string::npos);
}

// A scripted server that greets, answers EHLO, and then plays `rest`.
std::unique_ptr<test::FakeSmtpServer> scripted(const std::function<void(test::FakeScript&)>& rest)
{
    test::FakeScript script;
    script.reply("220 fake ESMTP").expectPrefix("EHLO ").reply("250 fake");
    rest(script);
    return std::make_unique<test::FakeSmtpServer>(std::vector<test::FakeScript>{script});
}

struct ExitCase {
    const char* what;
    int exitCode;
    const char* message; // in standard error
    // The server (kept alive for the run) and the connection arguments.
    std::function<std::vector<std::string>(const ScratchDir&, std::unique_ptr<test::FakeSmtpServer>&)> setup;
};

std::vector<std::string> plainTo(int port) { return {"--host", testenv::kLoopback, "--port", std::to_string(port)}; }

TEST(SendToolPostfix, OneExitStatusPerKindOfFailure)
{
    const std::vector<ExitCase> cases{
        {"name not found", 4, "(server name not found, exit 4)",
         [](const ScratchDir&, auto&) {
             return std::vector<std::string>{"--host", "no-such-host.invalid"};
         }},
        {"connection refused", 5, "Connect failed with 10061",
         [](const ScratchDir&, auto&) { return plainTo(test::FreeLoopbackPort()); }},
        {"no progress", 5, "426 Timeout",
         [](const ScratchDir&, auto& server) {
             server = std::make_unique<test::FakeSmtpServer>(
                 std::vector<test::FakeScript>{test::FakeScript().reply("220 fake").silence()});
             auto args = plainTo(server->port());
             args.insert(args.end(), {"--timeout", "1"});
             return args;
         }},
        {"certificate not trusted", 6, "(TLS failed, exit 6)",
         [](const ScratchDir& scratch, auto&) {
             std::filesystem::create_directories(scratch.dir() / "no-cas");
             auto args = plainTo(testenv::smtpPortStartTls());
             args.insert(args.end(), {"--tls", "starttls", "--ca-path", (scratch.dir() / "no-cas").string()});
             return args;
         }},
        {"login refused", 7, "(authentication refused, exit 7)",
         [](const ScratchDir& scratch, auto&) {
             auto args = startTlsLogin(scratch, "login", "not-the-password");
             args.resize(args.size() - 4); // --from and --to come from the table
             return args;
         }},
        {"login required", 7, "MailFrom failed with 530",
         [](const ScratchDir&, auto& server) {
             server = scripted([](test::FakeScript& s) {
                 s.expectPrefix("MAIL FROM:").reply("530 5.7.0 Authentication required").close();
             });
             return plainTo(server->port());
         }},
        {"refused for now", 8, "(refused by the server for now (4xx), exit 8)",
         [](const ScratchDir&, auto& server) {
             server = scripted(
                 [](test::FakeScript& s) { s.expectPrefix("MAIL FROM:").reply("451 4.3.0 Try again later").close(); });
             return plainTo(server->port());
         }},
        {"refused for good", 9, "RcptTo failed with 550",
         [](const ScratchDir&, auto& server) {
             server = scripted([](test::FakeScript& s) {
                 s.expectPrefix("MAIL FROM:")
                     .reply("250 ok")
                     .expectPrefix("RCPT TO:")
                     .reply("550 5.1.1 No such user")
                     .close();
             });
             return plainTo(server->port());
         }},
        {"reply without a code", 1, "failed with 20600",
         [](const ScratchDir&, auto& server) {
             server = std::make_unique<test::FakeSmtpServer>(std::vector<test::FakeScript>{test::FakeScript()
                                                                                               .reply("220 fake")
                                                                                               .expectPrefix("EHLO ")
                                                                                               .reply("what?")
                                                                                               .expectPrefix("HELO ")
                                                                                               .reply("what?")
                                                                                               .close()});
             return plainTo(server->port());
         }},
    };
    for (const ExitCase& c : cases) {
        ScratchDir scratch;
        std::unique_ptr<test::FakeSmtpServer> server;
        auto args = c.setup(scratch, server);
        args.insert(args.end(), {"--from", "tool@example.test", "--to", "exit@example.test", "--subject", c.what});
        const auto r = runTool("postrix-send", args, "body\n");
        EXPECT_EQ(r.exitCode, c.exitCode) << c.what << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
    }
}

// --verbose shows the message's header lines and its size, not its body; given twice, the body too.
TEST(SendToolPostfix, VerboseLevels)
{
    ScratchDir scratch;
    const std::string body = "secret-looking body line\n" + std::string(20000, 'x') + "\n";
    auto args = plainTo(testenv::smtpPortNoAuth());
    args.insert(args.end(),
                {"--from", "tool@example.test", "--to", "verbose@example.test", "--subject", "Verbose", "--verbose"});
    const auto once = runTool("postrix-send", args, body);
    ASSERT_EQ(once.exitCode, 0) << once.err;
    EXPECT_NE(once.err.find("> Subject: Verbose\n"), std::string::npos) << once.err;
    EXPECT_NE(once.err.find("> [message body: "), std::string::npos) << once.err;
    EXPECT_EQ(once.err.find("secret-looking body line"), std::string::npos);
    EXPECT_LT(once.err.size(), 5000u);
    EXPECT_NE(once.err.find("< 250 "), std::string::npos);

    args.push_back("--verbose");
    const auto twice = runTool("postrix-send", args, body);
    ASSERT_EQ(twice.exitCode, 0) << twice.err;
    EXPECT_NE(twice.err.find("> secret-looking body line\n"), std::string::npos);
    EXPECT_EQ(twice.err.find("> [message body: "), std::string::npos);
}

} // namespace
} // namespace postrix
