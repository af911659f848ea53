// The stream send modes: a copy of the transfer into a caller's stream, who owns the
// stream and when it is released, and what a failing stream or file does to the request.
#include "ComposeHarness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace postrix {
namespace {

using composetest::MemoryPeer;
using composetest::PinnedStamps;
using composetest::TempDir;

// The ".two" line starts with a dot, so the wire copy is stuffed and the stream and file copies
// can be told apart from it.
void basics(TSyncSmtpCli& c)
{
    c.SetCharSet("utf-8");
    c.HdrFrom = "s@example.com";
    c.HdrTo = "r@example.com";
    c.MailMessage = {"one", ".two", "three"};
}

TEST(ComposeStreams, CopyModeWritesTheMessageAsComposedAndHandsTheStreamOver)
{
    PinnedStamps stamps;
    MemoryPeer peer;
    basics(peer.client());
    peer.client().SendMode = TSmtpSendMode::smtpCopyToStream;
    // The client holds the stream it is given; the handler below is the point where it can be
    // taken before release.
    peer.client().OutStream = std::make_unique<std::ostringstream>();
    std::unique_ptr<std::ostream> kept;
    int freed = 0;
    // Called once per stream, just before the client would free it; moving OutStream out leaves
    // the client with nothing to free.
    peer.client().OnBeforeOutStreamFree = [&](QObject*) {
        ++freed;
        kept = std::move(peer.client().OutStream); // the handler keeps it
    };
    peer.connect();
    const auto [data, done] = peer.transfer();
    EXPECT_EQ(done.code, 0);
    EXPECT_EQ(freed, 1);
    ASSERT_TRUE(kept);
    // The copy holds the message as composed, without the dot-stuffing the wire data carries.
    EXPECT_EQ(static_cast<std::ostringstream&>(*kept).str(), composetest::unstuffed(data));
    EXPECT_FALSE(peer.client().OutStream);

    // Without a new stream the next message is sent without a copy.
    const auto [again, againDone] = peer.transfer();
    EXPECT_EQ(againDone.code, 0);
    EXPECT_EQ(freed, 1);
}

// A stream whose device refuses every byte.
class FullDisk : public std::ostream {
public:
    // Every write fails: overflow returns eof and xsputn accepts nothing, so the stream goes bad
    // on the first write.
    FullDisk() : std::ostream(&buf_) {}

private:
    struct Buf : std::streambuf {
        int_type overflow(int_type) override { return traits_type::eof(); }
        std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
    } buf_;
};

TEST(ComposeStreams, FailingCopyStreamEndsTheRequestAndTheConnection)
{
    PinnedStamps stamps;
    MemoryPeer peer;
    basics(peer.client());
    peer.client().SendMode = TSmtpSendMode::smtpCopyToStream;
    peer.client().OutStream = std::make_unique<FullDisk>();
    peer.connect();
    const auto [data, done] = peer.transfer();
    EXPECT_EQ(done.request, TSmtpRequest::smtpData);
    // The refused write turns the DATA request into a 500 reply, closes the connection and frees
    // the stream before any line is sent.
    EXPECT_EQ(done.code, 500);
    EXPECT_EQ(peer.client().LastResponse().rfind("500 ", 0), 0u) << peer.client().LastResponse();
    EXPECT_FALSE(peer.client().Connected());
    EXPECT_FALSE(peer.client().OutStream) << "the stream is released";
    EXPECT_TRUE(data.empty()) << "the line the stream refused is not sent either";
}

TEST(ComposeStreams, FileOutputChecksAndFailures)
{
    TempDir dir;
    MemoryPeer peer;
    basics(peer.client());
    auto& c = peer.client();
    // SendToFile throws unless the send mode is smtpToStream; with that mode an empty name throws
    // SmtpException and a path in a missing folder throws some std::exception.
    EXPECT_THROW(c.SendToFile((dir.dir() / "x.eml").string()), SmtpException) << "needs smtpToStream";
    c.SendMode = TSmtpSendMode::smtpToStream;
    EXPECT_THROW(c.SendToFile(""), SmtpException);
    EXPECT_THROW(c.SendToFile((dir.dir() / "no/such/folder/x.eml").string()), std::exception);
    // None of the failed calls leaves the client out of the ready state.
    EXPECT_EQ(c.State(), TSmtpState::smtpReady);
    EXPECT_THROW(c.SendToFileSync(""), SmtpException);

    // Twice in a row: each request writes and closes its own file.
    c.SendMode = TSmtpSendMode::smtpToSocket;
    const auto [first, firstDone] = peer.toFile(dir.dir() / "first.eml");
    const auto [second, secondDone] = peer.toFile(dir.dir() / "second.eml");
    EXPECT_EQ(firstDone.code, 0);
    EXPECT_EQ(secondDone.code, 0);
    EXPECT_NE(first.find("\r\n.two\r\n"), std::string::npos) << "no dot-stuffing in a file";
    // The file ends with the last body line and its CR LF, 7 bytes, with no end-of-data line after
    // it.
    EXPECT_EQ(first.substr(first.size() - 7), "three\r\n") << "and no end-of-data line";

    EXPECT_TRUE(c.SendToFileSync((dir.dir() / "sync.eml").string()));
    EXPECT_EQ(c.SendMode, TSmtpSendMode::smtpToSocket);
    EXPECT_TRUE(std::filesystem::exists(dir.dir() / "sync.eml"));
}

TEST(ComposeStreams, AbortDuringSizeCalculationReportsTheSizeSoFar)
{
    PinnedStamps stamps;
    MemoryPeer peer;
    basics(peer.client());
    auto& c = peer.client();
    int produced = 0;
    // Each call writes "line" into the buffer and never clears more, so the lines only stop when
    // the request is aborted.
    c.OnGetData = [&](QObject*, int, char* line, int, bool&) {
        ++produced;
        std::snprintf(line, 8, "line");
    };
    c.CalcMsgSize();
    // The request runs from the event loop, so events are processed until at least 20 lines exist.
    while (produced < 20)
        waitAndProcessMessages(5);
    // Abort during sizing keeps the size counted so far, restores the send mode and returns the
    // client to ready.
    c.Abort();
    EXPECT_EQ(c.State(), TSmtpState::smtpReady);
    EXPECT_EQ(c.SendMode, TSmtpSendMode::smtpToSocket);
    const std::int64_t size = c.MessageSize();
    // Each "line" is 4 characters plus CR LF, 6 bytes, so 20 lines alone make 120 bytes and the
    // headers add more.
    EXPECT_GT(size, 20 * 6);
    EXPECT_EQ(c.LastResponse(), "200 MessageSize=" + std::to_string(size));
    // Events keep being processed after the abort to show that no second completion arrives and at
    // most one more line is produced.
    for (int i = 0; i < 20; ++i)
        waitAndProcessMessages(5);
    ASSERT_EQ(peer.completions.size(), 1u);
    EXPECT_EQ(peer.completions[0].request, TSmtpRequest::smtpCalcMsgSize);
    EXPECT_EQ(peer.completions[0].code, 0);
    EXPECT_LE(produced, 21) << "no line is produced after the abort";
}

} // namespace
} // namespace postrix
