// Input that must not break a message: line breaks in header values, awkward file
// names, and attachments that shrink or fail while they are read.
#include "ComposeHarness.h"

#include "support/MimeCheck.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <utility>

namespace postrix {
namespace {

using composetest::MemoryPeer;
using composetest::PinnedStamps;
using composetest::TempDir;
using composetest::wireLines;

// Collects header names, in order, from the checker's JSON report, where "headers" is an array of
// arrays whose first element is the name.
std::vector<std::string> headerNames(const testenv::MimeReport& report)
{
    std::vector<std::string> names;
    for (const auto& h : report.json.value("headers").toArray())
        names.push_back(h.toArray().at(0).toString().toStdString());
    return names;
}

TEST(ComposeBadInput, LineBreaksInHeaderValuesAddNoHeaderLines)
{
    PinnedStamps stamps;
    // All four mixes of folding and 8-bit output are tried, since each takes a different path to
    // write the values.
    for (bool fold : {false, true}) {
        for (bool allow8Bit : {true, false}) {
            SCOPED_TRACE(std::string(fold ? "folded" : "unfolded") + (allow8Bit ? ", 8-bit" : ", encoded"));
            MemoryPeer peer;
            auto& c = peer.client();
            c.SetCharSet("utf-8");
            c.FoldHeaders = fold;
            c.Allow8bitChars = allow8Bit;
            // CR LF, bare LF, bare CR and an empty line are planted in From, To, Subject and
            // X-Mailer, each trying to start a header of its own or the body.
            c.HdrFrom = "Sender <s@example.com>\r\nBcc: a@evil.example";
            c.HdrTo = "Name\nX-Injected: 1 <r@example.com>";
            c.HdrSubject = "Alarm\r\nBcc: b@evil.example\r\n\r\nbody injection";
            c.XMailer = "Mailer\rX-Injected: 2";
            c.MailMessage = {"the real body"};
            peer.connect();
            const auto [data, done] = peer.transfer();
            ASSERT_EQ(done.code, 0);

            // Dot-stuffing is undone first, so the checker reads the message as it will be
            // delivered.
            const auto report = testenv::mimeCheckBytes(composetest::unstuffed(data));
            EXPECT_TRUE(report.clean()) << report.diagnostics.toStdString();
            const auto names = headerNames(report);
            EXPECT_EQ(std::count(names.begin(), names.end(), "Bcc"), 0);
            EXPECT_EQ(std::count(names.begin(), names.end(), "X-Injected"), 0);
            // The planted break in From must not push any header ahead of it.
            EXPECT_EQ(names.front(), "From");
            ASSERT_TRUE(report.header("Subject").has_value());
            // simplified() collapses whitespace runs, so whatever the line breaks became shows
            // here as single blanks.
            EXPECT_EQ(report.header("Subject")->simplified().toStdString(), "Alarm Bcc: b@evil.example body injection");
            // The planted empty line in Subject must not open the body early: the first part still
            // holds only the real text.
            EXPECT_EQ(report.parts()[0].toObject().value("text").toString().trimmed(), "the real body");
        }
    }
}

TEST(ComposeBadInput, BareLineEndsInTheTextCannotEndTheData)
{
    PinnedStamps stamps;
    MemoryPeer peer;
    peer.client().SetCharSet("utf-8");
    // A bare LF before and after a lone dot would end DATA on a server that takes LF as a line
    // end, and the second line mixes bare CRs in.
    peer.client().MailMessage = {"first\n.\nMAIL FROM:<x@evil.example>", "second\r.\rthird"};
    peer.connect();
    const auto [data, done] = peer.transfer();
    ASSERT_EQ(done.code, 0);
    // Every LF on the wire must follow a CR and every CR must precede an LF, so each bare line end
    // was turned into CR LF.
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\n') {
            ASSERT_TRUE(i > 0 && data[i - 1] == '\r') << "bare LF at " << i;
        }
        if (data[i] == '\r') {
            ASSERT_TRUE(i + 1 < data.size() && data[i + 1] == '\n') << "bare CR at " << i;
        }
    }
    const auto lines = wireLines(data);
    // Once the lone dot stands on its own CR LF line it must be sent as "..".
    EXPECT_NE(std::find(lines.begin(), lines.end(), ".."), lines.end()) << "a lone dot line is stuffed";
}

// A line goes out up to its first NUL: a NUL in a value or in the text becomes a blank,
// so nothing after it is lost.
TEST(ComposeBadInput, NulBytesBecomeBlanksAndCutNothing)
{
    using namespace std::string_literals;
    PinnedStamps stamps;
    MemoryPeer peer;
    auto& c = peer.client();
    c.SetCharSet("utf-8");
    c.HdrFrom = "s@example.com";
    // The std::string literal suffix keeps the embedded NUL; a plain C string would end at it.
    c.HdrTo = "Nul\0Name <r@example.com>, second@example.com"s;
    c.HdrSubject = "before\0after"s;
    c.MailMessage = {"line one\0rest of line one"s, "\0line two"s};
    peer.connect();
    const auto [data, done] = peer.transfer();
    ASSERT_EQ(done.code, 0);
    // No NUL reaches the wire at all.
    EXPECT_EQ(data.find('\0'), std::string::npos);
    const auto report = testenv::mimeCheckBytes(composetest::unstuffed(data));
    EXPECT_TRUE(report.clean()) << report.diagnostics.toStdString();
    EXPECT_EQ(report.header("Subject").value_or("").toStdString(), "before after");
    EXPECT_EQ(report.header("To").value_or("").toStdString(), "Nul Name <r@example.com>, second@example.com");
    // CRs are removed so the text is compared with LF line ends.
    EXPECT_EQ(report.parts()[0].toObject().value("text").toString().remove(QChar('\r')).toStdString(),
              "line one rest of line one\nline two\n");
}

TEST(ComposeBadInput, AwkwardFileNamesSurviveTheParser)
{
    PinnedStamps stamps;
    TempDir dir;
    const std::string quoted = "say \"hi\" \\ now.txt";
    const std::string cyrillic = "отчёт за март.pdf";
    // 290 plus ten more characters makes 300 characters, but 301 bytes in UTF-8, since ő takes
    // two.
    const std::string longName = std::string(290, 'n') + "ő-long.bin"; // 300 characters
    struct Setting {
        const char* title;
        const char* charset;
        bool allow8Bit;
        bool fold;
    };
    // UTF-8 names are tried raw and as encoded words, each with and without folding.
    for (const Setting& s :
         {Setting{"utf-8 raw", "utf-8", true, false}, Setting{"utf-8 folded", "utf-8", true, true},
          Setting{"encoded words", "utf-8", false, false}, Setting{"encoded and folded", "utf-8", false, true}}) {
        SCOPED_TRACE(s.title);
        MemoryPeer peer;
        auto& c = peer.client();
        c.SetCharSet(s.charset);
        c.Allow8bitChars = s.allow8Bit;
        c.FoldHeaders = s.fold;
        c.HdrFrom = "s@example.com";
        c.MailMessage = {"names"};
        // The long name cannot exist on disk (255 bytes at most): a handler gives it.
        c.SetEmailFiles({dir.write(quoted, "q"), dir.write(cyrillic, "c"), dir.write("long.bin", "l"),
                         dir.write("two\nX-Injected: 1.txt", "t")});
        // The handler gets a 0-based index, so n == 2 is the third file, long.bin, whose name it
        // replaces with the 300-character one.
        c.OnAttachContentType = [&](QObject*, int n, std::string& name, std::string&) {
            if (n == 2)
                name = longName;
        };
        peer.connect();
        const auto [data, done] = peer.transfer();
        ASSERT_EQ(done.code, 0);
        // No wire line may exceed 998 bytes, the message line limit, even with the 300-character
        // name.
        for (const auto& line : wireLines(data))
            EXPECT_LE(line.size(), 998u);

        const auto report = testenv::mimeCheckBytes(composetest::unstuffed(data));
        EXPECT_TRUE(report.clean()) << report.diagnostics.toStdString();
        const auto files = report.attachments();
        ASSERT_EQ(files.size(), 4u);
        // A folded name keeps the TAB of each fold once the header is unfolded.
        const auto name = [&](std::size_t i) {
            QString n = files[i].value("filename").toString();
            if (s.fold)
                n.remove(QChar('\t'));
            return n.toStdString();
        };
        EXPECT_EQ(name(0), quoted);
        EXPECT_EQ(name(1), cyrillic);
        EXPECT_EQ(name(2), longName);
        // The name with a line break comes back with a blank in its place and no extra header.
        EXPECT_EQ(name(3), "two X-Injected: 1.txt") << "a line break in a name is unfolded";
        // The first file's hash checks that its content arrived intact, not only its name.
        EXPECT_EQ(files[0].value("sha256").toString().toStdString(), testenv::sha256Hex("q"));
    }
}

TEST(ComposeBadInput, AttachmentShrinkingDuringTheTransfer)
{
    PinnedStamps stamps;
    TempDir dir;
    std::mt19937 gen(5);
    // 300000 pseudo-random bytes from a fixed seed, so the content is the same on each run.
    std::string bytes(300000, '\0');
    for (char& ch : bytes)
        ch = static_cast<char>(gen());
    const std::string path = dir.write("shrinks.bin", bytes);
    MemoryPeer peer;
    peer.client().SetCharSet("utf-8");
    peer.client().MailMessage = {"x"};
    peer.client().SetEmailFiles({path, dir.write("after.txt", "after")});
    // The text leaves in batches of about 64 KiB: the file shrinks after the first one,
    // while most of it is still to be read.
    bool shrunk = false;
    peer.client().OnMessageDataSent = [&](QObject*, int) {
        // std::exchange returns the old value and stores true, so only the first callback
        // truncates the file.
        if (!std::exchange(shrunk, true))
            std::filesystem::resize_file(path, 10000);
    };
    peer.connect();
    const auto [data, done] = peer.transfer();
    ASSERT_EQ(done.code, 0);
    const auto report = testenv::mimeCheckBytes(composetest::unstuffed(data));
    EXPECT_TRUE(report.clean()) << report.diagnostics.toStdString();
    const auto files = report.attachments();
    // The shortened file ends early, yet the message still carries both parts.
    ASSERT_EQ(files.size(), 2u) << "the message goes on with the next file";
    // The first part must be shorter than the original 300000 bytes.
    EXPECT_LT(files[0].value("length").toInt(), 300000);
    EXPECT_EQ(files[1].value("sha256").toString().toStdString(), testenv::sha256Hex("after"));
}

// A stream whose device fails after some bytes, as a disk or network file can.
class FailingStream : public std::istream {
public:
    // The std::istream base is built before the buf_ member, so it starts with no buffer and the
    // constructed buf_ is attached in the body.
    explicit FailingStream(std::size_t good) : std::istream(nullptr), buf_(good) { rdbuf(&buf_); }

private:
    struct Buf : std::streambuf {
        explicit Buf(std::size_t good) : left(good) {}
        // Each call hands out one 'z' through a one-character get area, so after exactly `good`
        // bytes the next refill throws.
        int_type underflow() override
        {
            if (left == 0)
                throw std::runtime_error("I/O error");
            --left;
            ch = 'z';
            setg(&ch, &ch, &ch + 1);
            return traits_type::to_int_type(ch);
        }
        std::size_t left;
        char ch = 0;
    } buf_;
};

// OnFileOpen hands the client a stream that fails after 5000 bytes in place of a real file; the
// request still completes with code 0 and the client returns to smtpReady.
TEST(ComposeBadInput, UnreadableAttachmentEndsTheBodyAndTheServerDecides)
{
    PinnedStamps stamps;
    MemoryPeer peer;
    peer.client().SetCharSet("utf-8");
    peer.client().MailMessage = {"x"};
    peer.client().EmailFilesList() = {"device.bin"};
    peer.client().OnFileOpen = [](QObject*, int, const std::string&, std::unique_ptr<std::istream>& s) {
        s = std::make_unique<FailingStream>(5000);
    };
    peer.connect();
    const auto [data, done] = peer.transfer();
    EXPECT_EQ(done.code, 0);
    EXPECT_EQ(peer.client().State(), TSmtpState::smtpReady);
    const auto report = testenv::mimeCheckBytes(composetest::unstuffed(data));
    // Only a checker exit code of 2 fails the test; other results of the cut-off message are
    // allowed.
    EXPECT_NE(report.exitCode, 2) << report.diagnostics.toStdString();
}

} // namespace
} // namespace postrix
