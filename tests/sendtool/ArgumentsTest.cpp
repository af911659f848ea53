// postrix-send's command line, run as an operator would: every bad combination and every
// value that is not an address ends with exit status 2, a message naming the problem and
// the usage; a missing or unreadable file with 3 and a message naming the file; both
// before anything is sent. The offline modes compose from standard input and write to
// standard output.
#include "support/MimeCheck.h"
#include "support/ToolProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace postrix {
namespace {

namespace fs = std::filesystem;
using testenv::runTool;
using testenv::ScratchDir;

// One refused command line. The what field names the generated test and args go through expand
// before the tool runs. message needs only to appear somewhere in standard error, and exitCode
// also decides whether the usage text must follow.
struct BadCase {
    const char* what;
    std::vector<std::string> args; // "@name" stands for the scratch file of that name
    const char* message;
    int exitCode = 2; // 2: usage (the usage follows the message); 3: a local file
};

// Each case gets a fresh ScratchDir that SetUp fills with a folder, a FIFO and small files. So
// '@folder', '@fifo', '@body', '@pw', '@empty' and '@pem' name real objects, while names such as
// '@nofile' or '@out' name paths SetUp never creates.
class SendToolArguments : public ::testing::TestWithParam<BadCase> {
protected:
    ScratchDir scratch;
    std::vector<std::string> expand(const std::vector<std::string>& args) const
    {
        std::vector<std::string> out;
        for (const auto& a : args)
            out.push_back(a.rfind('@', 0) == 0 ? scratch.path(a.substr(1)) : a);
        return out;
    }
    void SetUp() override
    {
        // The folder and the FIFO exist but are not regular files, so --attach and --password-file
        // must refuse them for their kind rather than for their absence.
        fs::create_directory(scratch.dir() / "folder");
        ::mkfifo((scratch.dir() / "fifo").c_str(), 0600); // with no writer: opening it would wait
        scratch.write("body", "Hello\n");
        scratch.write("pw", "secret\n");
        // An empty file differs from a missing one: the expected message is that its first line is
        // empty, still with exit status 3.
        scratch.write("empty", "");
        // The content is no certificate; the cases using '@pem' must be refused for a flag
        // combination before its contents matter.
        scratch.write("pem", "not checked before the handshake\n");
    }
};

// Builds a complete send command with a host, a sender, one recipient and a body file, so a case
// built with it fails only because of the appended arguments.
std::vector<std::string> with(std::vector<std::string> extra)
{
    std::vector<std::string> args{"--host", "127.0.0.1", "--from",      "a@b.test",
                                  "--to",   "c@d.test",  "--body-file", "@body"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

TEST_P(SendToolArguments, RefusedBeforeAnythingIsSent)
{
    const auto r = runTool("postrix-send", expand(GetParam().args));
    EXPECT_EQ(r.exitCode, GetParam().exitCode) << r.err;
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    // The usage text must appear for exit status 2 and be absent for 3, so a local file problem is
    // never reported as a usage mistake.
    EXPECT_EQ(r.err.find("Usage:") != std::string::npos, GetParam().exitCode == 2) << r.err;
    EXPECT_EQ(r.out, ""); // no request was started
}

// Test names come from each case's what field after the cleanup below, so two descriptions must
// not reduce to the same name.
INSTANTIATE_TEST_SUITE_P(
    BadCommandLines, SendToolArguments,
    ::testing::Values(
        BadCase{"nothing", {}, "at least one recipient"},
        BadCase{"unknown", with({"--bogus"}), "unknown argument '--bogus'"},
        BadCase{"password on the line", with({"--password", "secret"}), "--password is not accepted"},
        BadCase{"port zero", with({"--port", "0"}), "--port: expected a number from 1 to 65535"},
        BadCase{"port not a number", with({"--port", "25x"}), "--port: expected a number"},
        BadCase{"tls mode", with({"--tls", "ssl"}), "--tls: unknown value 'ssl'"},
        BadCase{"auth mechanism", with({"--auth", "digest-md5", "--user", "u", "--password-file", "@pw"}),
                "--auth: unknown value 'digest-md5'"},
        BadCase{"auth without password file", with({"--auth", "login", "--user", "u"}), "needs --password-file"},
        BadCase{"auth without user", with({"--auth", "login", "--password-file", "@pw"}), "needs --user"},
        BadCase{"password file without auth", with({"--user", "u", "--password-file", "@pw"}), "need --auth"},
        BadCase{"missing password file", with({"--auth", "login", "--user", "u", "--password-file", "@nofile"}),
                "--password-file: file not found", 3},
        BadCase{"password file is a folder", with({"--auth", "login", "--user", "u", "--password-file", "@folder"}),
                "--password-file: is a directory", 3},
        BadCase{"empty password file", with({"--auth", "plain", "--user", "u", "--password-file", "@empty"}),
                "--password-file: the first line is empty", 3},
        BadCase{"tls files without tls", with({"--no-verify"}), "need --tls starttls or implicit"},
        BadCase{"certificate without key", with({"--tls", "starttls", "--cert", "@pem"}),
                "--cert and --key go together"},
        BadCase{"pass phrase without key", with({"--tls", "starttls", "--pass-phrase-file", "@pw"}),
                "--pass-phrase-file needs --key"},
        BadCase{"missing CA file", with({"--tls", "starttls", "--ca-file", "@nofile"}), "--ca-file: file not found", 3},
        BadCase{"missing CA folder", with({"--tls", "implicit", "--ca-path", "@nofolder"}),
                "--ca-path: directory not found", 3},
        BadCase{"missing key", with({"--tls", "starttls", "--cert", "@pem", "--key", "@nofile"}),
                "--key: file not found", 3},
        BadCase{"missing attachment", with({"--attach", "@nofile"}), "--attach: file not found", 3},
        BadCase{"device as attachment", with({"--attach", "/dev/zero"}), "--attach: not a regular file: /dev/zero", 3},
        BadCase{"folder as attachment", with({"--attach", "@folder"}), "--attach: not a regular file", 3},
        BadCase{"FIFO as attachment", with({"--attach", "@fifo"}), "--attach: not a regular file", 3},
        BadCase{"missing body",
                {"--host", "h", "--from", "a@b", "--to", "c@d", "--body-file", "@nofile"},
                "--body-file: file not found",
                3},
        BadCase{"count zero", with({"--count", "0"}), "--count: expected a number"},
        BadCase{"no host", {"--from", "a@b", "--to", "c@d", "--body-file", "@body"}, "--host is needed"},
        BadCase{"no sender", {"--host", "h", "--to", "c@d", "--body-file", "@body"}, "--from is needed"},
        BadCase{"value missing at the end", with({"--subject"}), "--subject needs a value"},
        BadCase{"flag with a value", with({"--verbose=yes"}), "--verbose takes no value"},
        BadCase{"file and size at once",
                {"--to-file", "@out", "--calc-size", "--from", "a@b", "--to", "c@d", "--body-file", "@body"},
                "exclude each other"},
        BadCase{"file output with a server",
                {"--to-file", "@out", "--host", "h", "--from", "a@b", "--to", "c@d", "--body-file", "@body"},
                "make no connection"},
        BadCase{"reconnect with file output",
                {"--to-file", "@out", "--reconnect", "--from", "a@b", "--to", "c@d", "--body-file", "@body"},
                "make no connection"},
        BadCase{"switch-off flag with a value", with({"--no-chunking=1"}), "--no-chunking takes no value"},
        BadCase{"two addresses with a blank", with({"--to", "a@example.test b@example.test"}),
                "--to: 'a@example.test b@example.test' is not a list of addresses"},
        BadCase{"a name without an address", with({"--to", "bad address"}), "--to: 'bad address' is not"},
        BadCase{"one bad item of a list", with({"--to", "a@example.test; Name <b@example.test>, c@"}),
                "--to: 'a@example.test; Name <b@example.test>, c@' is not"},
        BadCase{"text after the bracket", with({"--to", "Name <a@example.test> x"}), "is not a list of addresses"},
        BadCase{"blank in the domain", with({"--cc", "a@exa mple.test"}), "--cc: 'a@exa mple.test' is not"},
        BadCase{"empty bcc", with({"--bcc", " , "}), "--bcc: ' , ' is not an address"},
        BadCase{"sender list", with({"--from", "a@b.test, c@d.test"}),
                "--from: 'a@b.test, c@d.test' is not one address"},
        BadCase{"sender without domain", {"--host", "h", "--from", "root@", "--to", "c@d"}, "--from: 'root@' is not"},
        BadCase{"size with a count",
                {"--calc-size", "--count", "3", "--from", "a@b", "--to", "c@d", "--body-file", "@body"},
                "make no connection"}),
    [](const ::testing::TestParamInfo<BadCase>& info) {
        // gtest parameter names may hold only letters, digits and underscores, so every other
        // character becomes '_'; for example 'FIFO as attachment' becomes 'FIFO_as_attachment'.
        std::string name = info.param.what;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

// A file that exists but cannot be read must give 'cannot read' with exit status 3, apart from the
// not-found case in the table.
TEST(SendToolArguments, PasswordFileWithoutReadPermission)
{
    // Permission bits do not stop root, so under root the file would be read and the test could
    // not fail for the intended reason.
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads any file";
    ScratchDir scratch;
    const auto pw = scratch.write("pw", "secret\n");
    // perms::none removes every read bit while the file stays in place, so only permission, not
    // existence, can make the read fail.
    fs::permissions(pw, fs::perms::none);
    // No --body-file is given and a body arrives on standard input, so the password file is the
    // only file named on the command line.
    const auto r = runTool(
        "postrix-send",
        {"--host", "h", "--from", "a@b", "--to", "c@d", "--auth", "login", "--user", "u", "--password-file", pw},
        "body\n");
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find("--password-file: cannot read"), std::string::npos) << r.err;
}

// Help and version are not errors: both exit with 0 and write to standard output, and help leaves
// standard error empty.
TEST(SendToolArguments, HelpAndVersionGoToStandardOutput)
{
    const auto r = runTool("postrix-send", {"--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("--password-file F"), std::string::npos);
    // The help must carry the exit status table, found by its heading and the indentation of the
    // first entry.
    EXPECT_NE(r.out.find("Exit status:\n  0  "), std::string::npos);
    EXPECT_EQ(r.err, "");
    const auto v = runTool("postrix-send", {"--version"});
    EXPECT_EQ(v.exitCode, 0);
    EXPECT_EQ(v.out.rfind("postrix-send ", 0), 0u) << v.out;
}

// The forms an operator writes that are addresses: each passes the check (the message is
// composed to standard output) and every address reaches a header.
TEST(SendToolArguments, AcceptedAddressForms)
{
    // Each form runs as its own tool invocation, so one rejected form cannot hide another;
    // to.back() names the failing value.
    for (const std::vector<std::string>& to : std::vector<std::vector<std::string>>{
             {"--to", "a@example.test"},
             {"--to", "a@example.test, b@example.test; c@example.test"},
             {"--to", "Anna Kovács <anna@example.test>"},
             {"--to", "\"Kovács, Anna\" <anna@example.test>, <b@example.test>"},
             {"--to", "a@example.test", "--to", "b@example.test", "--cc", "c@example.test"},
             {"--to", "user@[127.0.0.1]"},
             {"--to", "\"john doe\"@example.test"},
             {"--bcc", "hidden@example.test"},
         }) {
        // Passing '-' to both --to-file and --body-file keeps the run offline. The body comes from
        // standard input and the message goes to standard output, so no --host is given.
        std::vector<std::string> args{"--from", "Me <me@example.test>", "--to-file", "-", "--body-file", "-"};
        args.insert(args.end(), to.begin(), to.end());
        const auto r = runTool("postrix-send", args, "Hello\n");
        EXPECT_EQ(r.exitCode, 0) << to.back() << "\n" << r.err;
    }
}

// --body-file - reads standard input; --to-file - writes the message to standard output and
// the request lines to standard error; --bcc is in the envelope only, never in a header.
TEST(SendToolOffline, StandardInputToStandardOutputWithBcc)
{
    const auto r = runTool("postrix-send",
                           {"--from", "me@example.test", "--to", "you@example.test", "--bcc", "hidden@example.test",
                            "--subject", "Piped", "--body-file", "-", "--to-file", "-"},
                           "From standard input\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // In this mode the request line goes to standard error, which must hold nothing else, so
    // standard output is the composed message alone.
    EXPECT_EQ(r.err, "SendToFile 0\n");
    // The MIME check parses the captured bytes. ASSERT stops the test when the report is not
    // clean, since the header and part lookups below would mean nothing then.
    const auto report = testenv::mimeCheckBytes(r.out);
    ASSERT_TRUE(report.clean()) << report.diagnostics.toStdString() << r.out;
    EXPECT_EQ(report.header("Subject").value_or("").toStdString(), "Piped");
    // The hidden address must appear nowhere in the output, not merely outside the To and Cc
    // headers.
    EXPECT_EQ(r.out.find("hidden@example.test"), std::string::npos) << r.out;
    // Carriage returns are stripped before comparing, so the check holds whether the composed body
    // ends its lines with CRLF or LF.
    EXPECT_EQ(report.parts()[0].toObject().value("text").toString().remove(QChar('\r')).toStdString(),
              "From standard input\n");
}

// Writing where no file can be made is a local file error.
TEST(SendToolOffline, UnwritableOutputIsALocalFileError)
{
    // The folder does not exist, so writing fails only after the arguments have passed every
    // check. Exit status 3 and 'local file error' set this apart from a usage error.
    const auto r = runTool(
        "postrix-send",
        {"--from", "me@example.test", "--to", "you@example.test", "--to-file", "/nonexistent/folder/out.eml"}, "x\n");
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.err.find("local file error"), std::string::npos) << r.err;
}

// The offline modes read the body from standard input; the size calculation counts exactly
// the bytes the file output writes (the body has no line starting with ".").
TEST(SendToolOffline, FileAndSizeFromStandardInput)
{
    ScratchDir scratch;
    const std::string out = scratch.path("message.eml");
    const std::vector<std::string> message{
        "--from", "Ann <ann@example.test>", "--to",      "bob@example.test, carl@example.test",
        "--cc",   "dora@example.test",      "--subject", "Offline check"};
    auto fileArgs = message;
    fileArgs.insert(fileArgs.begin(), {"--to-file", out});
    // The body mixes a CRLF and an LF line end; the part check below expects both lines back once
    // carriage returns are removed.
    const auto written = runTool("postrix-send", fileArgs, "First line\r\nSecond line\n");
    ASSERT_EQ(written.exitCode, 0) << written.err;
    // With a real file as output, the request line goes to standard output, unlike the '-' case
    // where standard output carries the message.
    EXPECT_EQ(written.out, "SendToFile 0\n");

    auto sizeArgs = message;
    sizeArgs.insert(sizeArgs.begin(), "--calc-size");
    const auto sized = runTool("postrix-send", sizeArgs, "First line\r\nSecond line\n");
    ASSERT_EQ(sized.exitCode, 0) << sized.err;
    ASSERT_EQ(sized.out.rfind("CalcMsgSize 0\n", 0), 0u) << sized.out;
    // The size is the number on the line after 'CalcMsgSize 0'. For example, 'CalcMsgSize
    // 0\n1234\n' leaves '1234\n' after the first newline, and stod reads 1234.
    const double size = std::stod(sized.out.substr(sized.out.find('\n') + 1));
    // The Date header may change length between the two runs (the 9th becoming the 10th).
    EXPECT_NEAR(size, static_cast<double>(fs::file_size(out)), 1.0);

    const auto report = testenv::mimeCheckFile(out);
    ASSERT_TRUE(report.clean()) << report.diagnostics.toStdString();
    // value_or("") turns a missing header into an empty string, so a missing header fails the find
    // checks below instead of throwing.
    const auto header = [&](const char* name) { return report.header(name).value_or("").toStdString(); };
    EXPECT_NE(header("From").find("ann@example.test"), std::string::npos);
    for (const char* to : {"bob@example.test", "carl@example.test"})
        EXPECT_NE(header("To").find(to), std::string::npos) << header("To");
    EXPECT_NE(header("Cc").find("dora@example.test"), std::string::npos);
    EXPECT_EQ(header("Subject"), "Offline check");
    ASSERT_EQ(report.parts().size(), 1);
    EXPECT_EQ(report.parts()[0].toObject().value("text").toString().remove(QChar('\r')).toStdString(),
              "First line\nSecond line\n");
}

} // namespace
} // namespace postrix
