// The size calculation against the real transfer: for every kind of message the size
// equals the bytes written between the 354 reply and the "." line, the file output is
// the same message without dot-stuffing, and the independent parser reads it back with
// every attachment byte for byte.
#include "ComposeHarness.h"

#include "support/FakeSmtpServer.h"
#include "support/MimeCheck.h"
#include "support/ServerEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

namespace postrix {
namespace {

using composetest::MemoryPeer;
using composetest::PinnedStamps;
using composetest::TempDir;

// Fills n bytes from a Mersenne Twister seeded with seed, keeping the low byte of each draw; the
// same seed gives the same bytes on every run, and any byte value, including CR, LF and NUL, can
// occur.
std::string randomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen() & 0xFF);
    return s;
}

// One file to attach: the name it is written under and must be reported under, its bytes, and the
// transfer encoding the attachment handler assigns to it, base64 unless a case sets another.
struct Attachment {
    std::string name;
    std::string bytes;
    TSmtpEncoding encoding = TSmtpEncoding::smtpEncodeBase64;
};

// One kind of message: setup adjusts the client after asciiHeaders, and files lists the
// attachments in the order they are passed to SetEmailFiles, which is also the index the
// attachment handler receives.
struct SizeCase {
    const char* title;
    std::function<void(TSyncSmtpCli&)> setup;
    std::vector<Attachment> files;
};

void asciiHeaders(TSyncSmtpCli& c)
{
    c.SetCharSet("utf-8");
    c.HdrFrom = "Sender <sender@example.com>";
    // The second recipient's display name is quoted and holds a comma.
    c.HdrTo = "a@example.com, \"B, Person\" <b@example.com>";
    c.HdrSubject = "Size check";
}

std::vector<SizeCase> cases()
{
    // Dot lines in several forms: a lone dot, a double dot, a dot-led word, and a final dot with
    // no line end after it.
    const std::string dotText = ".\r\n..two\r\n.start\r\nplain\r\n.";
    std::string mixedLines;
    for (int i = 0; i < 50; ++i)
        mixedLines += (i % 3 == 0 ? ".line " : "line ") + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
    return {
        {"plain ascii",
         [](TSyncSmtpCli& c) {
             // The empty middle line checks that an empty line is sized and sent like the others.
             c.MailMessage = {"Hello", "", "World"};
         },
         {}},
        {"empty body", [](TSyncSmtpCli& c) { c.MailMessage.clear(); }, {}},
        {"dot lines",
         [](TSyncSmtpCli& c) {
             c.MailMessage = {".", "..two", ".start", "  .indented dot", "end"};
         },
         {}},
        {"8bit text",
         [](TSyncSmtpCli& c) {
             c.MailMessage = {"árvíztűrő tükörfúrógép", "ÁRVÍZTŰRŐ"};
         },
         {}},
        {"quoted-printable text",
         [](TSyncSmtpCli& c) {
             // With 8-bit characters not allowed, the accented body must go out quoted-printable,
             // and the accented subject needs header encoding as well.
             c.Allow8bitChars = false;
             c.HdrSubject = "Árvíz tűrő subject";
             // A 300-character first line forces soft breaks, the second starts with a dot, and
             // the third holds an equals sign that quoting must escape.
             c.MailMessage = {std::string(300, 'q') + " árvíz", ".dot first", "x=y"};
         },
         {}},
        {"base64 text",
         [](TSyncSmtpCli& c) {
             // Base64 is requested for text that would fit in 7bit, and a base64 request on plain
             // text is kept.
             c.DefaultEncoding = TSmtpDefaultEncoding::smtpEncBase64;
             c.MailMessage = {"pure ascii but base64", std::string(500, 'b')};
         },
         {}},
        {"wrapped and folded",
         [](TSyncSmtpCli& c) {
             // Wrapping and header folding are both on; the subject is three 40-character words,
             // 122 characters, too long for one header line.
             c.WrapMessageText = true;
             c.FoldHeaders = true;
             c.HdrSubject = std::string(40, 's') + " " + std::string(40, 't') + " " + std::string(40, 'u');
             std::string words;
             while (words.size() < 400)
                 words += "alpha, beta-gamma. ";
             c.MailMessage = {words};
         },
         {}},
        {"OnGetData lines",
         [](TSyncSmtpCli& c) {
             c.MailMessage = {"first"};
             // Each call writes a dot-led line into the 64-byte buffer; the first call with n
             // above 3 clears more instead, which ends the extra lines.
             c.OnGetData = [](QObject*, int n, char* line, int, bool& more) {
                 if (n > 3) {
                     more = false;
                     return;
                 }
                 std::snprintf(line, 64, ".extra %d", n);
             };
         },
         {}},
        {"base64 attachments",
         [](TSyncSmtpCli& c) { c.MailMessage = {"see attached"}; },
         {{"empty.bin", ""},
          {"k1000.bin", randomBytes(1000, 1)},
          {"big.bin", randomBytes(100000, 2)},
          {"exact.bin", randomBytes(1482 * 3, 3)}}},
        {"quoted-printable attachment",
         [](TSyncSmtpCli& c) { c.MailMessage = {"qp"}; },
         {{"bytes.dat", ".\r\n" + randomBytes(5000, 4) + "\r\n.", TSmtpEncoding::smtpEncodeQP},
          {"empty.dat", "", TSmtpEncoding::smtpEncodeQP}}},
        {"unencoded attachment",
         [](TSyncSmtpCli& c) { c.MailMessage = {"none"}; },
         {{"dots.txt", dotText, TSmtpEncoding::smtpEncodeNone},
          {"mixed.txt", mixedLines, TSmtpEncoding::smtpEncodeNone},
          {"empty.txt", "", TSmtpEncoding::smtpEncodeNone}}},
    };
}

// What an unencoded attachment reads as after the transfer: CR dropped, LF line ends.
std::string unencodedAfterTransfer(const std::string& bytes)
{
    std::string out;
    for (char c : bytes)
        if (c != '\r')
            out += c;
    if (out.empty() || out.back() != '\n')
        out += '\n';
    return out;
}

TEST(ComposeSize, SizeFileAndTransferAgreeForEveryKindOfMessage)
{
    // The three runs below each start with a rewind, so each run starts from the same stamps and
    // their outputs can be compared byte for byte.
    PinnedStamps stamps;
    for (const SizeCase& c : cases()) {
        SCOPED_TRACE(c.title);
        TempDir dir;
        MemoryPeer peer;
        asciiHeaders(peer.client());
        c.setup(peer.client());
        TStringList paths;
        for (const Attachment& a : c.files)
            paths.push_back(dir.write(a.name, a.bytes));
        peer.client().SetEmailFiles(paths);
        // The handler receives the zero-based attachment index n and sets that file's encoding; n
        // indexes c.files directly, so it must stay within the list.
        peer.client().OnAttachContentTypeEh = [&](QObject*, int n, std::string&, std::string&, TSmtpEncoding& enc) {
            enc = c.files[static_cast<std::size_t>(n)].encoding;
        };

        PinnedStamps::rewind();
        const auto size = peer.calcSize();
        ASSERT_EQ(size.code, 0);
        // The size request answers with "200 MessageSize=" followed by the size it just stored.
        EXPECT_EQ(peer.client().LastResponse(), "200 MessageSize=" + std::to_string(peer.client().MessageSize()));

        PinnedStamps::rewind();
        const auto [file, fileDone] = peer.toFile(dir.dir() / "out.eml");
        ASSERT_EQ(fileDone.code, 0);

        // Only the transfer needs the connection; sizing and file output run without one.
        peer.connect();
        PinnedStamps::rewind();
        const auto [data, done] = peer.transfer();
        ASSERT_EQ(done.code, 0);
        // The calculated size must equal every byte sent between the 354 reply and the end line,
        // dot-stuffing included.
        EXPECT_EQ(peer.client().MessageSize(), static_cast<std::int64_t>(data.size()));
        // The file holds the same message unstuffed, so stuffing it must give the transfer
        // exactly.
        EXPECT_EQ(composetest::stuffed(file), data);
        EXPECT_EQ(data.find("\r\n.\r\n"), std::string::npos) << "no line of the data reads as its end";

        // The parser reads the message as a receiver would, after the stuffing is removed.
        const auto report = testenv::mimeCheckBytes(composetest::unstuffed(data));
        EXPECT_TRUE(report.clean()) << report.diagnostics.toStdString();
        const auto found = report.attachments();
        ASSERT_EQ(found.size(), c.files.size());
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            const Attachment& a = c.files[i];
            EXPECT_EQ(found[i].value("filename").toString().toStdString(), a.name);
            // Unencoded attachments come back with line ends normalised, so their expected bytes
            // are rebuilt by unencodedAfterTransfer; encoded ones must come back unchanged.
            const std::string expected =
                a.encoding == TSmtpEncoding::smtpEncodeNone ? unencodedAfterTransfer(a.bytes) : a.bytes;
            if (a.encoding == TSmtpEncoding::smtpEncodeNone) {
                // Unencoded attachments are compared as text with CR removed on both sides; the
                // rest are compared by SHA-256 hash.
                QString text = found[i].value("text").toString();
                text.remove(QChar('\r'));
                EXPECT_EQ(text.toStdString(), expected) << a.name;
                continue;
            }
            EXPECT_EQ(found[i].value("sha256").toString().toStdString(), testenv::sha256Hex(expected)) << a.name;
        }
    }
}

// A stream over bytes in memory that counts every read that reaches it.
class CountingStream : public std::istream {
public:
    // The base istream is built before buf_ exists, so it starts with no buffer and buf_ is
    // attached in the body; reads counts the calls that reach the buffer, not the bytes.
    CountingStream(std::string bytes, int& reads) : std::istream(nullptr), buf_(std::move(bytes), reads)
    {
        rdbuf(&buf_);
    }

private:
    class Buf : public std::streambuf {
    public:
        Buf(std::string bytes, int& reads) : data_(std::move(bytes)), reads_(reads) {}

    protected:
        // underflow looks at the next byte without moving on and uflow takes it; both count one
        // read and give eof past the end.
        int_type underflow() override
        {
            ++reads_;
            return pos_ < data_.size() ? traits_type::to_int_type(data_[pos_]) : traits_type::eof();
        }
        int_type uflow() override
        {
            ++reads_;
            return pos_ < data_.size() ? traits_type::to_int_type(data_[pos_++]) : traits_type::eof();
        }
        // A bulk read counts once whatever its length and copies at most the bytes left.
        std::streamsize xsgetn(char* s, std::streamsize n) override
        {
            ++reads_;
            const auto k = std::min<std::streamsize>(n, static_cast<std::streamsize>(data_.size() - pos_));
            std::copy_n(data_.data() + pos_, k, s);
            pos_ += static_cast<std::size_t>(k);
            return k;
        }
        // Seeking moves the position and counts nothing, so a length found by seeking to the end,
        // 1000 for a 1000-byte stream, leaves reads at zero.
        pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override
        {
            const off_type base = dir == std::ios_base::beg   ? 0
                                  : dir == std::ios_base::cur ? static_cast<off_type>(pos_)
                                                              : static_cast<off_type>(data_.size());
            pos_ = static_cast<std::size_t>(base + off);
            return pos_type(static_cast<off_type>(pos_));
        }
        pos_type seekpos(pos_type p, std::ios_base::openmode) override
        {
            pos_ = static_cast<std::size_t>(static_cast<off_type>(p));
            return p;
        }

    private:
        std::string data_;
        std::size_t pos_ = 0;
        int& reads_;
    };
    Buf buf_;
};

TEST(ComposeSize, Base64AttachmentIsSizedWithoutReadingIt)
{
    PinnedStamps stamps;
    MemoryPeer peer;
    asciiHeaders(peer.client());
    peer.client().MailMessage = {"x"};
    // The name is only passed to OnFileOpen; no such file exists on disk, so every byte must come
    // from the handler's stream.
    peer.client().EmailFilesList() = {"k1000.bin"}; // supplied by OnFileOpen, not on disk
    int reads = 0;
    peer.client().OnFileOpen = [&](QObject*, int, const std::string&, std::unique_ptr<std::istream>& stream) {
        stream = std::make_unique<CountingStream>(randomBytes(1000, 9), reads);
    };

    PinnedStamps::rewind();
    ASSERT_EQ(peer.calcSize().code, 0);
    // No read reached the stream, so the base64 size came from the stream's length alone.
    EXPECT_EQ(reads, 0);
    const std::int64_t withFile = peer.client().MessageSize();

    peer.client().OnFileOpen = [&](QObject*, int, const std::string&, std::unique_ptr<std::istream>& stream) {
        // The same attachment is now an empty stream, so the difference in size isolates what the
        // 1000 bytes add.
        stream = std::make_unique<CountingStream>(std::string(), reads);
    };
    PinnedStamps::rewind();
    ASSERT_EQ(peer.calcSize().code, 0);
    // 1000 bytes: 1002 / 3 * 4 = 1336 characters in 18 lines, 1372 bytes with their CR LF,
    // where the empty file's data is one empty line.
    EXPECT_EQ(withFile - peer.client().MessageSize(), 1372 - 2);
}

TEST(ComposeSize, OverTcpTheServerReceivesExactlyTheCalculatedSize)
{
    PinnedStamps stamps;
    TempDir dir;
    // The server follows this script in order, expecting each command or prefix and sending each
    // reply; data() takes in the message up to the end line.
    test::FakeSmtpServer server({test::FakeScript()
                                     .reply("220 fake")
                                     .expectPrefix("HELO ")
                                     .reply("250 ok")
                                     .expectPrefix("MAIL FROM:")
                                     .reply("250 ok")
                                     .expectPrefix("RCPT TO:")
                                     .reply("250 ok")
                                     .expect("DATA")
                                     .reply("354 go")
                                     .data()
                                     .reply("250 queued")
                                     .expect("QUIT")
                                     .reply("221 bye")
                                     .close()});
    TSyncSmtpCli c;
    asciiHeaders(c);
    c.Host = "127.0.0.1";
    c.Port = std::to_string(server.port());
    c.FromName = "sender@example.com";
    c.RcptName = {"a@example.com"};
    // The first two body lines need dot-stuffing on the wire.
    c.MailMessage = {".", "..", "text"};
    c.SetEmailFiles({dir.write("a.bin", randomBytes(200000, 11)), dir.write("b.txt", ".x\n.y\r\nz"),
                     dir.write("c.dat", randomBytes(3000, 12))});
    c.OnAttachContentTypeEh = [](QObject*, int n, std::string&, std::string&, TSmtpEncoding& enc) {
        // Index 1, the text file, goes unencoded, index 2 goes quoted-printable, and index 0 keeps
        // the encoding it arrived with.
        enc = n == 1 ? TSmtpEncoding::smtpEncodeNone : n == 2 ? TSmtpEncoding::smtpEncodeQP : enc;
    };

    // Stamps are rewound before each of the three message outputs, sizing, file copy and DATA, but
    // not before the commands between them.
    PinnedStamps::rewind();
    c.CalcMsgSizeSync();
    PinnedStamps::rewind();
    ASSERT_TRUE(c.SendToFileSync((dir.dir() / "copy.eml").string()));
    ASSERT_TRUE(c.ConnectSync()) << c.ErrorMessage();
    ASSERT_TRUE(c.HeloSync()) << c.ErrorMessage();
    ASSERT_TRUE(c.MailFromSync()) << c.ErrorMessage();
    ASSERT_TRUE(c.RcptToSync()) << c.ErrorMessage();
    PinnedStamps::rewind();
    ASSERT_TRUE(c.DataSync()) << c.ErrorMessage();
    c.QuitSync();
    ASSERT_TRUE(server.waitFinished());
    EXPECT_TRUE(server.errors().empty());

    const std::string received = server.dataContent(0);
    // The bytes the server received must match both the calculated size and the stuffed file copy.
    EXPECT_EQ(static_cast<std::int64_t>(received.size()), c.MessageSize());
    EXPECT_EQ(received, composetest::stuffed(testenv::readFileBytes(dir.dir() / "copy.eml")));
}

TEST(ComposeSize, CalcMsgSizeRestoresModeAndDisplayAndShowsOnlyItsCommand)
{
    PinnedStamps stamps;
    MemoryPeer peer;
    asciiHeaders(peer.client());
    peer.client().MailMessage = {"a", "b"};
    peer.client().SendMode = TSmtpSendMode::smtpCopyToStream;
    std::vector<std::string> commands, responses;
    peer.client().OnCommand = [&](QObject*, const std::string& m) { commands.push_back(m); };
    peer.client().OnResponse = [&](QObject*, const std::string& m) { responses.push_back(m); };

    const auto done = peer.calcSize();
    EXPECT_EQ(done.request, TSmtpRequest::smtpCalcMsgSize);
    EXPECT_EQ(done.code, 0);
    // The size run shows only its own command and reply; none of the composed lines reach the
    // display, command or response handlers.
    EXPECT_EQ(peer.displays, std::vector<std::string>{"> CalcMsgSize"});
    EXPECT_EQ(commands, std::vector<std::string>{"CalcMsgSize"});
    EXPECT_EQ(responses, std::vector<std::string>{"200 MessageSize=" + std::to_string(peer.client().MessageSize())});
    // The send mode set before the request is restored after it, and the client is ready again.
    EXPECT_EQ(peer.client().SendMode, TSmtpSendMode::smtpCopyToStream);
    EXPECT_EQ(peer.client().State(), TSmtpState::smtpReady);
    ASSERT_TRUE(peer.client().OnDisplay);
    // Calling the stored handler still appends to the list, so the request put back the display
    // handler it found.
    peer.client().OnDisplay(nullptr, "still the test's handler");
    EXPECT_EQ(peer.displays.back(), "still the test's handler");
}

} // namespace
} // namespace postrix
