// The program's two kinds of message, reproduced line by line on the wire with a pinned
// clock, random state and zone: a plain Hungarian text, and the same text with one PDF
// attachment. Each is also sized, written to a file, and read by an independent parser.
#include "ComposeHarness.h"

#include "platform/os/SystemInfo.h"
#include "support/MimeCheck.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <gtest/gtest.h>

#include <random>

namespace postrix {
namespace {

using composetest::MemoryPeer;
using composetest::PinnedStamps;
using composetest::TempDir;

// The Message-ID the pinned clock and rewound generator produce. headerBlock appends the host
// name, which depends on the machine running the test.
const std::string kMessageId = "20221209130509000.000404089DCC1255@";

// The program's values are given as UTF-8, and the expected output is Latin-1 bytes. Characters
// with no Latin-1 form, such as ű and ő, come out as u and o. The ";" separators become ",", a
// display name gets quoted, and the third body line loses its outer blanks.
void programSettings(TSyncSmtpCli& c)
{
    c.SetCharSet("iso-8859-1");
    c.HdrFrom = "Quendral Plant <quendral@plant.example>";
    c.HdrTo = "operator@plant.example; Kovács Béla <kb@plant.example>";
    c.HdrCc = "";
    c.HdrSubject = "Riasztás: tűzjelző";
    c.HdrPriority = TSmtpPriority::smtpPriorityNormal;
    c.MailMessage = {"Tisztelt Kovács úr!", "", "  A kazán hőmérséklete túl magas.  ", ".pont", "Üdvözlettel"};
}

// Expected header lines in order. The two message kinds differ only in the Content-Type and
// encoding lines, and the final empty string is the separator before the body.
std::vector<std::string> headerBlock(bool multipart)
{
    std::vector<std::string> lines = {
        "From: \"Quendral Plant\" <quendral@plant.example>",
        "To: operator@plant.example,\"Kov\xE1"
        "cs B\xE9la\" <kb@plant.example>",
        "Subject: Riaszt\xE1s: tuzjelzo",
        "Sender: \"Quendral Plant\" <quendral@plant.example>",
        "Mime-Version: 1.0",
    };
    if (multipart) {
        lines.push_back("Content-Type: multipart/mixed;");
        lines.push_back("\tboundary=\"= Multipart Boundary 1209221405\"");
    } else {
        lines.push_back("Content-Type: text/plain; charset=\"iso-8859-1\"");
        lines.push_back("Content-Transfer-Encoding: 8bit");
    }
    const std::vector<std::string> rest = {
        "Date: Fri, 9 Dec 2022 14:05:09 +0100",
        "X-Priority: 3",
        "Priority: Normal",
        "X-MSMail-Priority: Normal",
        "Message-ID: <" + kMessageId + HostName() + ">",
        "X-Mailer: OXA SMTP Component V8.68",
        "",
    };
    lines.insert(lines.end(), rest.begin(), rest.end());
    return lines;
}

const std::vector<std::string> kTextLines = {
    "Tisztelt Kov\xE1"
    "cs \xFAr!",
    "",
    "A kaz\xE1n hom\xE9rs\xE9klete t\xFAl magas.",
    "..pont",
    "\xDC"
    "dv\xF6zlettel",
};

std::string pdfBytes()
{
    // Deterministic content: "%PDF-1.4\n", then the low byte of each draw of a mt19937 seeded with
    // 7, until the string is exactly 3000 bytes.
    std::mt19937 gen(7);
    std::string bytes = "%PDF-1.4\n";
    while (bytes.size() < 3000)
        bytes += static_cast<char>(gen() & 0xFF);
    return bytes;
}

// Runs the message through the wire, the size calculation and the file output and
// checks that the three agree; returns the wire bytes.
std::string composeEveryWay(MemoryPeer& peer, const TempDir& dir)
{
    std::int64_t reported = 0;
    // This handler adds up sizes during all three runs. reported is reset before the wire
    // transfer, so only the DATA bytes are counted.
    peer.client().OnMessageDataSent = [&](QObject*, int size) { reported += size; };

    // Rewinding before each run gives the size calculation, the file and the wire the same
    // Message-ID. Without it, the later outputs would differ and the comparisons would fail.
    PinnedStamps::rewind();
    const auto size = peer.calcSize();
    EXPECT_EQ(size.request, TSmtpRequest::smtpCalcMsgSize);
    EXPECT_EQ(size.code, 0);

    PinnedStamps::rewind();
    const auto [file, fileDone] = peer.toFile(dir.dir() / "message.eml");
    EXPECT_EQ(fileDone.request, TSmtpRequest::smtpToFile);
    EXPECT_EQ(fileDone.code, 0);
    EXPECT_EQ(peer.client().LastResponse(), "200 Message sent to file");

    reported = 0;
    peer.connect();
    PinnedStamps::rewind();
    const auto [data, done] = peer.transfer();
    EXPECT_EQ(done.request, TSmtpRequest::smtpData);
    EXPECT_EQ(done.code, 0);

    // The size the client reports after sending must equal the wire byte count. The file, with
    // dot-stuffing redone, must match the wire byte for byte.
    EXPECT_EQ(peer.client().MessageSize(), static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(composetest::stuffed(file), data) << "the file holds the message without its dot-stuffing";
    EXPECT_EQ(reported, static_cast<std::int64_t>(data.size())) << "OnMessageDataSent counts every byte with CR LF";
    return data;
}

// The program sends Latin-1 bytes in raw headers by design; the parser notes them, and
// nothing else may be wrong with the message.
void expectOnlyRawHeaderBytes(const testenv::MimeReport& report)
{
    // A failed ASSERT inside this helper returns only from the helper; the calling test goes on.
    ASSERT_NE(report.exitCode, 2) << report.diagnostics.toStdString();
    // Every defect must mention UndecodableBytes. Any other kind of defect fails the test.
    for (const auto& d : report.defects())
        EXPECT_NE(d.toString().indexOf("UndecodableBytes"), -1) << d.toString().toStdString();
}

TEST(ComposeExamples, PlainMessageLineByLine)
{
    PinnedStamps stamps;
    TempDir dir;
    MemoryPeer peer;
    programSettings(peer.client());

    const std::string data = composeEveryWay(peer, dir);
    std::vector<std::string> expected = headerBlock(false);
    expected.insert(expected.end(), kTextLines.begin(), kTextLines.end());
    EXPECT_EQ(composetest::wireLines(data), expected);

    const auto report = testenv::mimeCheckBytes(composetest::unstuffed(data));
    expectOnlyRawHeaderBytes(report);
    ASSERT_EQ(report.parts().size(), 1);
    const auto part = report.parts()[0].toObject();
    EXPECT_EQ(part.value("content_type").toString(), "text/plain");
    EXPECT_EQ(part.value("charset").toString(), "iso-8859-1");
    // Comparing after removing CR. The parser undoes the stuffing, so "..pont" reads back as
    // ".pont".
    EXPECT_EQ(part.value("text").toString().remove(QChar('\r')),
              QString::fromUtf8("Tisztelt Kovács úr!\n\nA kazán homérséklete túl magas.\n.pont\nÜdvözlettel\n"));
}

TEST(ComposeExamples, MessageWithOnePdfLineByLine)
{
    PinnedStamps stamps;
    TempDir dir;
    const std::string pdf = pdfBytes();
    const std::string path = dir.write("jelentés.pdf", pdf);
    MemoryPeer peer;
    programSettings(peer.client());
    peer.client().SetEmailFiles({path});
    // The program's handler leaves the action alone.
    peer.client().OnBeforeFileOpen = [](QObject*, int, const std::string&, TSmtpBeforeOpenFileAction&) {};

    const std::string data = composeEveryWay(peer, dir);
    const std::string boundary = "--= Multipart Boundary 1209221405";
    std::vector<std::string> expected = headerBlock(true);
    // The multipart preamble, an empty line, the first boundary, and the text part's own header
    // ending in its empty line.
    for (const std::string& l : {std::string("This is a multipart MIME message."), std::string(), boundary,
                                 std::string("Content-Type: text/plain; charset=\"iso-8859-1\""),
                                 std::string("Content-Transfer-Encoding: 8bit"), std::string()})
        expected.push_back(l);
    expected.insert(expected.end(), kTextLines.begin(), kTextLines.end());
    for (const std::string& l :
         {std::string(), boundary, std::string("Content-Type: application/octet-stream;"),
          std::string("\tname=\"jelent\xE9s.pdf\""), std::string("Content-Transfer-Encoding: base64"),
          std::string("Content-Disposition: attachment;"), std::string("\tfilename=\"jelent\xE9s.pdf\""),
          std::string()})
        expected.push_back(l);
    // The 3000 bytes encode to 4000 base64 characters. Cut at 76, that gives 52 full lines and a
    // last line of 48.
    const QByteArray b64 = QByteArray(pdf.data(), static_cast<qsizetype>(pdf.size())).toBase64();
    for (qsizetype i = 0; i < b64.size(); i += 76)
        expected.push_back(b64.mid(i, 76).toStdString());
    expected.push_back("");
    expected.push_back(boundary + "--");
    EXPECT_EQ(composetest::wireLines(data), expected);

    const auto report = testenv::mimeCheckBytes(composetest::unstuffed(data));
    expectOnlyRawHeaderBytes(report);
    const auto files = report.attachments();
    ASSERT_EQ(files.size(), 1u);
    // The parser decodes the attachment back to the original length and digest.
    EXPECT_EQ(files[0].value("length").toInt(), 3000);
    EXPECT_EQ(files[0].value("sha256").toString().toStdString(), testenv::sha256Hex(pdf));
}

} // namespace
} // namespace postrix
