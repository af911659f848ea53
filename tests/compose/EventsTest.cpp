// The events that steer a message: attachment opening (before, instead of, after),
// header processing, own headers, and handlers that fail.
#include "ComposeHarness.h"

#include "support/MimeCheck.h"

#include <gtest/gtest.h>

#include <sstream>

namespace postrix {
namespace {

using composetest::MemoryPeer;
using composetest::PinnedStamps;
using composetest::TempDir;
using composetest::wireLines;

// The boundary line as it appears in the data: two dashes, then a boundary value that stays the
// same between runs only because PinnedStamps holds the clock still. Appending "--" gives the
// closing delimiter.
const std::string kBoundary = "--= Multipart Boundary 1209221405";

// Sets the minimum each test needs: a charset, one sender, one recipient, a subject and a one-line
// body "body". tailAfterBody uses that body line as its anchor.
void basics(TSyncSmtpCli& c)
{
    c.SetCharSet("utf-8");
    c.HdrFrom = "s@example.com";
    c.HdrTo = "r@example.com";
    c.HdrSubject = "events";
    c.MailMessage = {"body"};
}

// Lines of the data from the text part's last line on.
std::vector<std::string> tailAfterBody(const std::string& data)
{
    const auto lines = wireLines(data);
    // Finds the first line that is exactly "body". If there is none, the result is empty;
    // otherwise it is every line after it. For example, {..., "body", "", "", "--=...--"} gives
    // {"", "", "--=...--"}.
    const auto it = std::find(lines.begin(), lines.end(), "body");
    return {it == lines.end() ? lines.end() : it + 1, lines.end()};
}

TEST(ComposeEvents, BeforeFileOpenNextForTheOnlyFile)
{
    // Each composing test creates PinnedStamps before anything else, so the date, identifier and
    // boundary in the output match the fixed expected strings.
    PinnedStamps stamps;
    TempDir dir;
    MemoryPeer peer;
    basics(peer.client());
    peer.client().SetEmailFiles({dir.write("a.bin", "abc")});
    // Next skips the only attachment before it is opened. After the text, just empty lines and the
    // closing delimiter remain, and the parser finds no attachment part.
    peer.client().OnBeforeFileOpen = [](QObject*, int, const std::string&, TSmtpBeforeOpenFileAction& a) {
        a = TSmtpBeforeOpenFileAction::smtpBeforeOpenFileNext;
    };
    peer.connect();
    const auto [data, done] = peer.transfer();
    EXPECT_EQ(done.code, 0);
    EXPECT_EQ(tailAfterBody(data), (std::vector<std::string>{"", "", kBoundary + "--"}));
    const auto report = testenv::mimeCheckBytes(composetest::unstuffed(data));
    EXPECT_TRUE(report.clean()) << report.diagnostics.toStdString();
    EXPECT_TRUE(report.attachments().empty());
}

TEST(ComposeEvents, AfterFileOpenRetryNextAndAbort)
{
    PinnedStamps stamps;
    TempDir dir;
    // Only a path at this point. The file does not exist until the handler writes it, so the first
    // open attempt has to fail.
    const std::string late = (dir.dir() / "late.txt").string();
    const std::string present = dir.write("present.bin", "present");

    {
        SCOPED_TRACE("retry after a failure opens the file once it is there");
        MemoryPeer peer;
        basics(peer.client());
        peer.client().EmailFilesList() = {late};
        std::vector<bool> failures;
        // The handler is called after every open attempt. On the first call the exception is set,
        // so it creates the file and asks for Retry. On the second call the exception is null and
        // the action is left alone, which gives {true, false}.
        peer.client().OnAfterFileOpen = [&](QObject*, int, const std::string&, const std::exception* e,
                                            TSmtpAfterOpenFileAction& a) {
            failures.push_back(e != nullptr);
            if (e) {
                dir.write("late.txt", "arrived");
                a = TSmtpAfterOpenFileAction::smtpAfterOpenFileRetry;
            }
        };
        peer.connect();
        const auto [data, done] = peer.transfer();
        EXPECT_EQ(done.code, 0);
        EXPECT_EQ(failures, (std::vector<bool>{true, false}));
        const auto tail = tailAfterBody(data);
        ASSERT_GE(tail.size(), 3u);
        EXPECT_EQ((std::vector<std::string>(tail.begin(), tail.begin() + 3)),
                  (std::vector<std::string>{"", "", kBoundary}))
            << "one empty line for every attempt";
        const auto report = testenv::mimeCheckBytes(composetest::unstuffed(data));
        ASSERT_EQ(report.attachments().size(), 1u);
        // A digest equal to that of "arrived" shows that the retried open read the file the
        // handler wrote during the transfer.
        EXPECT_EQ(report.attachments()[0].value("sha256").toString().toStdString(), testenv::sha256Hex("arrived"));
    }
    {
        SCOPED_TRACE("next skips a missing file and an opened one");
        MemoryPeer peer;
        basics(peer.client());
        // Three entries: a missing path, then the same present file twice. Next is chosen for
        // indices 0 and 1, so only the third entry is sent. The handler still runs for all three,
        // which is why calls is 3 and exactly one attachment remains.
        peer.client().EmailFilesList() = {(dir.dir() / "missing").string(), present, present};
        int calls = 0;
        peer.client().OnAfterFileOpen = [&](QObject*, int idx, const std::string&, const std::exception*,
                                            TSmtpAfterOpenFileAction& a) {
            ++calls;
            if (idx < 2)
                a = TSmtpAfterOpenFileAction::smtpAfterOpenFileNext;
        };
        peer.connect();
        const auto [data, done] = peer.transfer();
        EXPECT_EQ(done.code, 0);
        EXPECT_EQ(calls, 3);
        const auto report = testenv::mimeCheckBytes(composetest::unstuffed(data));
        EXPECT_TRUE(report.clean()) << report.diagnostics.toStdString();
        ASSERT_EQ(report.attachments().size(), 1u);
    }
    {
        SCOPED_TRACE("abort ends the body and the connection");
        MemoryPeer peer;
        basics(peer.client());
        peer.client().SetEmailFiles({present});
        // Abort is chosen right after a successful open, so the transfer stops before any
        // attachment content is written.
        peer.client().OnAfterFileOpen = [](QObject*, int, const std::string&, const std::exception*,
                                           TSmtpAfterOpenFileAction& a) {
            a = TSmtpAfterOpenFileAction::smtpAfterOpenFileAbort;
        };
        peer.connect();
        const auto [data, done] = peer.transfer();
        // The completion still belongs to the DATA request but carries a nonzero code. The client
        // is disconnected, and the captured bytes never contain the terminating dot line.
        EXPECT_EQ(done.request, TSmtpRequest::smtpData);
        EXPECT_NE(done.code, 0);
        EXPECT_FALSE(peer.client().Connected());
        EXPECT_EQ(data.find("\r\n.\r\n"), std::string::npos) << "no end of data after an abort";
    }
}

TEST(ComposeEvents, UnopenableAttachmentWithoutHandlerEndsTheBody)
{
    PinnedStamps stamps;
    TempDir dir;
    MemoryPeer peer;
    basics(peer.client());
    // No OnAfterFileOpen handler is set and the file does not exist. Without a handler the text
    // part is the last thing sent, and the request still completes with code 0.
    peer.client().EmailFilesList() = {(dir.dir() / "gone.bin").string()};
    peer.connect();
    const auto [data, done] = peer.transfer();
    EXPECT_EQ(done.code, 0) << "the server accepted the truncated message";
    EXPECT_EQ(tailAfterBody(data), std::vector<std::string>{}) << "no part follows the text";
    const auto report = testenv::mimeCheckBytes(composetest::unstuffed(data));
    // Only exit code 2 is ruled out here. Defects that come from the multipart never getting its
    // closing delimiter are tolerated, and the text part must still carry "body".
    EXPECT_NE(report.exitCode, 2) << report.diagnostics.toStdString();
    ASSERT_GE(report.parts().size(), 1);
    EXPECT_EQ(report.parts()[0].toObject().value("text").toString().trimmed(), "body");
}

TEST(ComposeEvents, FileOpenSuppliesTheStreamAndHandlersShapeThePart)
{
    PinnedStamps stamps;
    MemoryPeer peer;
    basics(peer.client());
    // A path that does not exist on disk. OnFileOpen supplies the stream, so nothing is read from
    // the path; the handler receives the full path.
    peer.client().EmailFilesList() = {"/nowhere/virtual.dat"};
    peer.client().OnFileOpen = [](QObject*, int, const std::string& name, std::unique_ptr<std::istream>& s) {
        EXPECT_EQ(name, "/nowhere/virtual.dat");
        s = std::make_unique<std::istringstream>(std::string("from a stream\n"));
    };
    // Handler order matters here. OnAttachContentType sees the bare file name and the default type
    // and renames the file. OnAttachContentTypeEh then sees the new name and the default base64,
    // and switches the part to text/plain and quoted-printable.
    peer.client().OnAttachContentType = [](QObject*, int, std::string& name, std::string& type) {
        EXPECT_EQ(name, "virtual.dat");
        EXPECT_EQ(type, "application/octet-stream");
        name = "renamed.txt";
    };
    peer.client().OnAttachContentTypeEh = [](QObject*, int, std::string& name, std::string& type, TSmtpEncoding& enc) {
        EXPECT_EQ(name, "renamed.txt");
        EXPECT_EQ(enc, TSmtpEncoding::smtpEncodeBase64);
        type = "text/plain";
        enc = TSmtpEncoding::smtpEncodeQP;
    };
    // Lines appended here go into the attachment's part header. The check below requires the line
    // to stand alone between CR LF pairs.
    peer.client().OnAttachHeader = [](QObject*, int, const std::string&, TStringList& lines) {
        lines.push_back("Content-Description: supplied");
    };
    peer.connect();
    const auto [data, done] = peer.transfer();
    EXPECT_EQ(done.code, 0);
    EXPECT_NE(data.find("\r\nContent-Description: supplied\r\n"), std::string::npos);
    const auto report = testenv::mimeCheckBytes(composetest::unstuffed(data));
    EXPECT_TRUE(report.clean()) << report.diagnostics.toStdString();
    ASSERT_EQ(report.attachments().size(), 1u);
    const auto part = report.attachments()[0];
    EXPECT_EQ(part.value("filename").toString(), "renamed.txt");
    EXPECT_EQ(part.value("transfer_encoding").toString(), "quoted-printable");
    EXPECT_EQ(part.value("sha256").toString().toStdString(), testenv::sha256Hex("from a stream\n"));
}

TEST(ComposeEvents, HeaderEventsSeeTheFinishedAndRewrittenLines)
{
    PinnedStamps stamps;
    TempDir dir;
    MemoryPeer peer;
    basics(peer.client());
    peer.client().SetEmailFiles({dir.write("a.txt", "a")});
    int processCalls = 0;
    // OnProcessHeader is raised once, with the finished header lines but before the empty
    // separator line. It drops X-Mailer and appends X-Plant.
    peer.client().OnProcessHeader = [&](QObject*, TStringList& lines) {
        ++processCalls;
        EXPECT_FALSE(lines.empty());
        EXPECT_NE(lines.back(), "") << "raised before the empty line is added";
        std::erase_if(lines, [](const std::string& l) { return l.rfind("X-Mailer:", 0) == 0; });
        lines.push_back("X-Plant: Quendral");
    };
    std::vector<std::string> seen;
    // OnHeaderLine then receives each line in a 2048-byte buffer that it may rewrite in place; the
    // rewrite shows up in the sent header. The folded Content-Type arrives as one buffer holding
    // its CR LF TAB continuation.
    peer.client().OnHeaderLine = [&](QObject*, char* msg, int size) {
        EXPECT_EQ(size, 2048);
        seen.emplace_back(msg);
        if (std::string_view(msg).rfind("X-Plant:", 0) == 0)
            std::snprintf(msg, static_cast<std::size_t>(size), "X-Plant: rewritten");
    };
    peer.connect();
    const auto [data, done] = peer.transfer();
    EXPECT_EQ(done.code, 0);
    EXPECT_EQ(processCalls, 1);
    EXPECT_NE(std::find(seen.begin(), seen.end(),
                        "Content-Type: multipart/mixed;\r\n\tboundary=\"= Multipart Boundary 1209221405\""),
              seen.end());
    const auto report = testenv::mimeCheckBytes(composetest::unstuffed(data));
    EXPECT_TRUE(report.clean()) << report.diagnostics.toStdString();
    EXPECT_EQ(report.header("X-Plant").value_or(""), "rewritten");
    EXPECT_FALSE(report.header("X-Mailer").has_value());
}

TEST(ComposeEvents, OwnHeadersSendsTheCallersBlockOnly)
{
    PinnedStamps stamps;
    MemoryPeer peer;
    basics(peer.client());
    // With OwnHeaders on, MailMessage is sent as the whole message, header included. The Hdr
    // fields set by basics and both header events are bypassed. Only dot-stuffing still applies,
    // so ".dot" becomes "..dot".
    peer.client().OwnHeaders = true;
    peer.client().MailMessage = {"From: own@example.com", "Subject: mine", "", "own body", ".dot"};
    bool headerEvents = false;
    peer.client().OnProcessHeader = [&](QObject*, TStringList&) { headerEvents = true; };
    peer.client().OnHeaderLine = [&](QObject*, char*, int) { headerEvents = true; };
    peer.connect();
    const auto [data, done] = peer.transfer();
    EXPECT_EQ(done.code, 0);
    EXPECT_FALSE(headerEvents);
    EXPECT_EQ(data, "From: own@example.com\r\nSubject: mine\r\n\r\nown body\r\n..dot\r\n");

    // A second DATA on the same connection with an empty message. Nothing is sent between the 354
    // reply and the dot line.
    peer.client().MailMessage.clear();
    const auto [empty, emptyDone] = peer.transfer();
    EXPECT_EQ(emptyDone.code, 0);
    EXPECT_EQ(empty, "") << "no header, no separator line: the data is just its end";
}

TEST(ComposeEvents, GetDataThatThrowsEndsTheBody)
{
    PinnedStamps stamps;
    MemoryPeer peer;
    basics(peer.client());
    // OnGetData is called with an increasing n. Call 1 adds "extra 1". The exception at n == 2
    // ends the body at that point, yet the request completes with code 0 and the client returns to
    // the ready state.
    peer.client().OnGetData = [](QObject*, int n, char* line, int, bool&) {
        if (n == 2)
            throw std::runtime_error("database went away");
        std::snprintf(line, 32, "extra %d", n);
    };
    peer.connect();
    const auto [data, done] = peer.transfer();
    EXPECT_EQ(done.code, 0);
    EXPECT_EQ(tailAfterBody(data), std::vector<std::string>{"extra 1"});
    EXPECT_EQ(peer.client().State(), TSmtpState::smtpReady);
}

TEST(ComposeEvents, EmailFilesMustExist)
{
    TempDir dir;
    const std::string a = dir.write("a.bin", "a");
    // A bare TSmtpCli is enough, because only path validation is exercised and nothing is
    // composed. Surrounding blanks are trimmed, and empty or blank entries are dropped.
    TSmtpCli client;
    client.SetEmailFiles({"  " + a + "  ", "", "   "});
    EXPECT_EQ(client.EmailFiles(), TStringList{a});
    try {
        // The missing middle path throws SmtpException naming that path. The list afterwards is
        // {a}, so the entry after the missing path is never added.
        client.SetEmailFiles({a, (dir.dir() / "nope.bin").string(), a});
        FAIL() << "a missing file was accepted";
    } catch (const SmtpException& e) {
        EXPECT_EQ(std::string(e.what()), "File not found '" + (dir.dir() / "nope.bin").string() + "'");
    }
    EXPECT_EQ(client.EmailFiles(), TStringList{a}) << "the paths before the missing one stay";
    // A directory and a device file both exist but are still rejected, just as a missing path is.
    for (const std::string& notAFile : {dir.dir().string(), std::string("/dev/zero")})
        EXPECT_THROW(client.SetEmailFiles({notAFile}), SmtpException) << notAFile << " is not a regular file";
}

} // namespace
} // namespace postrix
