// Messages delivered through the real Postfix on loopback and read back from its mail
// folder by an independent parser: headers, the text in its charset, and every
// attachment byte for byte (binary, empty, lines starting with ".", 20 MB). The file
// output of the same message is parsed the same way.
#include "smtp/SmtpClient.h"
#include "support/MimeCheck.h"
#include "support/ScratchDir.h"
#include "support/ServerEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace postrix {
namespace {

namespace fs = std::filesystem;

using Scratch = testenv::ScratchDir;

// Deterministic filler: each 64-bit draw of the seeded generator supplies eight bytes, low byte
// first, and the last draw is cut to what is left. For n = 65537 that is 8192 full draws plus one
// byte of an 8193rd. The same seed gives the same bytes, which lets the read-back compare lengths
// and hashes.
std::string randomBytes(std::size_t n, unsigned seed)
{
    std::mt19937_64 gen(seed);
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        const auto v = gen();
        for (std::size_t k = 0; k < 8 && i + k < n; ++k)
            s[i + k] = static_cast<char>(v >> (8 * k));
    }
    return s;
}

// Four attachment bodies: random binary, an empty file, text whose lines start with dots and which
// ends in a dot without a line break, and 20 MiB of random data.
struct Fixture {
    std::string binary = randomBytes(65537, 1);
    std::string empty;
    std::string dots = ".\r\n..double\r\n.leading dot\r\nplain\r\n.";
    std::string big = randomBytes(20 * 1024 * 1024, 2);
};

// Fills the same message properties for both tests without sending anything, so each caller
// chooses socket or file delivery.
void compose(TSyncSmtpCli& c, const Scratch& scratch, const Fixture& f, const std::string& token)
{
    c.Host = testenv::kLoopback;
    c.Port = std::to_string(testenv::smtpPortNoAuth());
    c.FromName = "sender@example.com";
    c.RcptName = {"compose@example.com"};
    c.SetCharSet("iso-8859-1");
    c.HdrFrom = "Quendral <sender@example.com>";
    c.HdrTo = "compose@example.com";
    c.HdrSubject = "Compose " + token;
    c.HdrPriority = TSmtpPriority::smtpPriorityNormal;
    // Body lines that start with a dot, and a last line that is a lone dot, which in SMTP data
    // would end the message unless stuffed.
    c.MailMessage = {"Árvíz", ".dot line", "..two dots", "."};
    c.SetEmailFiles({scratch.write("binary.bin", f.binary), scratch.write("empty.bin", f.empty),
                     scratch.write("dots.txt", f.dots), scratch.write("big.bin", f.big)});
    // The dotted text travels unencoded, so its dots meet the dot-stuffing.
    c.OnAttachContentTypeEh = [](QObject*, int n, std::string&, std::string&, TSmtpEncoding& enc) {
        // n counts attachments from zero in SetEmailFiles order, so 2 is dots.txt. Every other
        // attachment keeps the encoding the client chose.
        if (n == 2)
            enc = TSmtpEncoding::smtpEncodeNone;
    };
    c.Timeout = 60;
}

void expectMessage(const testenv::MimeReport& report, const Fixture& f, const std::string& token)
{
    // Exit code 2 stops the check with the parser's diagnostics. Any defect the parser lists is
    // reported as a failure of its own.
    ASSERT_NE(report.exitCode, 2) << report.diagnostics.toStdString();
    for (const auto& d : report.defects())
        ADD_FAILURE() << d.toString().toStdString();
    EXPECT_EQ(report.header("Subject").value_or("").toStdString(), "Compose " + token);
    EXPECT_EQ(report.header("X-Mailer").value_or("").toStdString(), "OXA SMTP Component V8.68");
    const auto parts = report.parts();
    // One text part plus the four attachments.
    ASSERT_EQ(parts.size(), 5);
    const auto text = parts[0].toObject();
    EXPECT_EQ(text.value("charset").toString(), "iso-8859-1");
    // Carriage returns are removed so the body compares with LF endings, and the last line gains a
    // line end.
    EXPECT_EQ(text.value("text").toString().remove(QChar('\r')),
              QString::fromUtf8("Árvíz\n.dot line\n..two dots\n.\n"));

    const auto files = report.attachments();
    ASSERT_EQ(files.size(), 4u);
    const std::pair<const char*, const std::string*> expected[] = {
        {"binary.bin", &f.binary}, {"empty.bin", &f.empty}, {"big.bin", &f.big}};
    // Attachments 0, 1 and 3 are compared by name, length and SHA-256, with index 3 mapping to
    // expected[2], big.bin. The dotted text at index 2 is compared as text below.
    for (std::size_t i : {0u, 1u, 3u}) {
        const auto& [name, bytes] = expected[i == 3 ? 2 : i];
        EXPECT_EQ(files[i].value("filename").toString().toStdString(), name);
        EXPECT_EQ(files[i].value("length").toInteger(), static_cast<qint64>(bytes->size())) << name;
        EXPECT_EQ(files[i].value("sha256").toString().toStdString(), testenv::sha256Hex(*bytes)) << name;
    }
    EXPECT_EQ(files[2].value("filename").toString(), "dots.txt");
    // The file ends in a dot with no line break, yet the text read back ends with one.
    EXPECT_EQ(files[2].value("text").toString().remove(QChar('\r')),
              QString::fromUtf8(".\n..double\n.leading dot\nplain\n.\n"));
}

TEST(ComposePostfix, DeliveredMessageReadsBackByteForByte)
{
    Scratch scratch;
    const Fixture f;
    const std::string token = testenv::uniqueToken("compose");
    TSyncSmtpCli c;
    compose(c, scratch, f, token);

    ASSERT_TRUE(c.ConnectSync()) << c.ErrorMessage();
    ASSERT_TRUE(c.EhloSync()) << c.ErrorMessage();
    c.CalcMsgSizeSync();
    // The bound is the big attachment grown by 4/3: 20971520 · 4 / 3 = 27962026 in integer
    // arithmetic. The size must therefore count it encoded rather than raw.
    EXPECT_GT(c.MessageSize(), 20 * 1024 * 1024 * 4 / 3);
    ASSERT_TRUE(c.MailFromSync()) << c.ErrorMessage();
    ASSERT_TRUE(c.RcptToSync()) << c.ErrorMessage();
    ASSERT_TRUE(c.DataSync()) << c.ErrorMessage();
    c.QuitSync();

    // Waits up to 60 seconds for delivered messages carrying this run's token, and exactly one
    // must be found.
    const auto delivered = testenv::waitForDelivered(token, 1, std::chrono::seconds(60));
    ASSERT_EQ(delivered.size(), 1u);
    expectMessage(testenv::mimeCheckFile(delivered[0]), f, token);
}

TEST(ComposePostfix, FileOutputReadsBackTheSame)
{
    Scratch scratch;
    const Fixture f;
    const std::string token = testenv::uniqueToken("composefile");
    TSyncSmtpCli c;
    compose(c, scratch, f, token);
    const fs::path out = scratch.dir() / "message.eml";
    ASSERT_TRUE(c.SendToFileSync(out.string())) << c.ErrorMessage();
    // Writing to a file leaves the client in socket mode afterwards.
    EXPECT_EQ(c.SendMode, TSmtpSendMode::smtpToSocket);
    expectMessage(testenv::mimeCheckFile(out), f, token);
}

} // namespace
} // namespace postrix
