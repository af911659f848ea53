// Proves the integration-test servers keep the contract the other tests rely on: the
// four Postfix ports offer what they promise, every login mechanism works, a message
// sent by an independent client (curl) arrives unchanged and parses cleanly, and the
// PostgreSQL test role logs in as superuser.
#include "support/MimeCheck.h"
#include "support/ServerEnv.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpSocket>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <memory>

namespace postrix::testenv {
namespace {

// The EHLO reply lines of a plain-text port, after its 220 greeting.
QStringList ehloLines(int port)
{
    // The socket is used without an event loop: each step blocks on a waitFor call, and the
    // five-second limits keep a port that never answers from hanging the test.
    QTcpSocket sock;
    sock.connectToHost(kLoopback, static_cast<quint16>(port));
    if (!sock.waitForConnected(5000))
        return {};
    QStringList lines;
    // Reads one whole SMTP reply into `lines`. A line whose fourth character is '-' continues the
    // reply, and any other line, including one shorter than four characters, ends it. Returns
    // false if no complete line arrives within five seconds.
    auto readReply = [&]() {
        for (;;) {
            while (!sock.canReadLine()) {
                if (!sock.waitForReadyRead(5000))
                    return false;
            }
            const QString line = QString::fromLatin1(sock.readLine()).trimmed();
            lines << line;
            // For example, "250-STARTTLS" continues the reply and "250 HELP" ends it.
            if (line.size() < 4 || line[3] != u'-')
                return true;
        }
    };
    // Only a single-line greeting passes: a multi-line one begins with "220-", so the caller gets
    // an empty list, just as it does after a timeout.
    if (!readReply() || !lines.first().startsWith("220 "))
        return {};
    // Dropping the greeting leaves only the EHLO reply, so the caller's last() is the EHLO reply's
    // final line.
    lines.clear();
    sock.write("EHLO infra.test\r\n");
    if (!readReply())
        return {};
    // The reply to QUIT is never read. Waiting for the bytes to be written gives the command a
    // chance to leave before the socket is destroyed on return.
    sock.write("QUIT\r\n");
    sock.waitForBytesWritten(1000);
    return lines;
}

// The implicit-TLS port is not among the cases, because ehloLines speaks plain text from the first
// byte.
TEST(PostfixFixture, PortsAdvertiseTheirExtensions)
{
    struct Case {
        int port;
        bool startTls;
        bool auth;
    };
    // The auth port must offer AUTH without STARTTLS, the STARTTLS port the reverse, and the
    // no-auth port neither.
    for (const Case& c : {Case{smtpPortAuth(), false, true}, Case{smtpPortStartTls(), true, false},
                          Case{smtpPortNoAuth(), false, false}}) {
        SCOPED_TRACE(c.port);
        const QStringList lines = ehloLines(c.port);
        ASSERT_FALSE(lines.isEmpty()) << "no EHLO reply";
        EXPECT_TRUE(lines.last().startsWith("250 "));
        // STARTTLS may be a middle line or the last line of the reply, so both forms count.
        EXPECT_EQ(lines.contains("250-STARTTLS") || lines.contains("250 STARTTLS"), c.startTls);
        // value(0) yields an empty string when no AUTH line matched, which the check below reads
        // as "AUTH not offered".
        const QString authLine = lines.filter(QRegularExpression("^250[- ]AUTH ")).value(0);
        EXPECT_EQ(!authLine.isEmpty(), c.auth) << lines.join('\n').toStdString();
        if (c.auth) {
            // Each mechanism must be a whole word: "250-AUTH PLAIN LOGIN CRAM-MD5" splits into
            // "250-AUTH", "PLAIN", "LOGIN" and "CRAM-MD5".
            for (const char* mech : {"PLAIN", "LOGIN", "CRAM-MD5"})
                EXPECT_TRUE(authLine.split(' ').contains(mech)) << mech;
        }
    }
}

// message is the exact text uploaded. attachment keeps the raw bytes so their length and hash can
// be checked after delivery. token marks the subject, the Message-ID and the recipients, so the
// delivered files can be found.
struct Sent {
    std::string message;
    std::string attachment;
    std::string token;
};

// A multipart message with lines that need dot-stuffing and a binary attachment.
Sent composeMessage()
{
    Sent s;
    s.token = uniqueToken("it-infra");
    // 49152 random bytes become 65536 base64 characters, wrapped below into 862 lines of 76 and
    // one last line of 24.
    s.attachment.resize(48 * 1024);
    for (char& ch : s.attachment)
        ch = static_cast<char>(QRandomGenerator::global()->bounded(256));
    QByteArray b64 = QByteArray::fromStdString(s.attachment).toBase64();
    std::string wrapped;
    for (qsizetype i = 0; i < b64.size(); i += 76)
        wrapped += b64.mid(i, 76).toStdString() + "\r\n";
    // The ".leading dot" and "..two dots" lines must be dot-stuffed by the sender and unstuffed by
    // the server; the delivery test expects them back unchanged.
    s.message = "From: Infra <infra@example.test>\r\n"
                "To: someone@example.test\r\n"
                "Subject: fixture check " +
                s.token +
                "\r\n"
                "Message-ID: <" +
                s.token +
                "@example.test>\r\n"
                "MIME-Version: 1.0\r\n"
                "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
                "\r\n"
                "--b1\r\n"
                "Content-Type: text/plain; charset=\"utf-8\"\r\n"
                "Content-Transfer-Encoding: 8bit\r\n"
                "\r\n"
                "\xC3\xA1rv\xC3\xADzt\xC5\xB1r\xC5\x91 t\xC3\xBCk\xC3\xB6rf\xC3\xBAr\xC3\xB3g\xC3\xA9p\r\n"
                ".leading dot\r\n"
                "..two dots\r\n"
                "--b1\r\n"
                "Content-Type: application/octet-stream; name=\"blob.bin\"\r\n"
                "Content-Transfer-Encoding: base64\r\n"
                "Content-Disposition: attachment; filename=\"blob.bin\"\r\n"
                "\r\n" +
                wrapped + "--b1--\r\n";
    return s;
}

struct CurlRun {
    int exitCode = -1;
    QString log;
};

// curl reads the message from standard input. -v writes the SMTP dialogue to standard error, with
// server lines marked "< ", and that is kept in log. exitCode stays -1 if curl cannot start or
// does not exit normally.
CurlRun curl(const QStringList& args, const std::string& upload)
{
    QProcess proc;
    proc.start("curl", QStringList{"-sS", "-v", "--max-time", "30", "--upload-file", "-"} + args);
    CurlRun r;
    if (!proc.waitForStarted(5000))
        return r;
    proc.write(upload.data(), static_cast<qint64>(upload.size()));
    proc.closeWriteChannel();
    // The 40-second wait outlasts curl's own 30-second --max-time, so curl normally ends itself
    // first.
    proc.waitForFinished(40000);
    r.exitCode = proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -1;
    r.log = QString::fromUtf8(proc.readAllStandardError());
    return r;
}

struct Route {
    const char* name;
    QString url;
    QStringList options;
};

// The parameter is an index into routes().
class DeliveryTest : public ::testing::TestWithParam<int> {};

// The list is rebuilt on every call, and both the instantiation and the test index into it, so its
// order must not depend on anything that changes between calls. The TLS routes pass the fixture CA
// so that curl verifies the server, and --ssl-reqd makes curl fail rather than continue without
// STARTTLS.
std::vector<Route> routes()
{
    const QString login = QString::fromStdString(saslUser() + ":" + saslPassword());
    const QString ca = QString::fromStdString(caFile().string());
    auto url = [](const char* scheme, int port) { return QString("%1://127.0.0.1:%2").arg(scheme).arg(port); };
    return {
        {"plain-no-auth", url("smtp", smtpPortNoAuth()), {}},
        {"auth-plain", url("smtp", smtpPortAuth()), {"--login-options", "AUTH=PLAIN", "-u", login}},
        {"auth-login", url("smtp", smtpPortAuth()), {"--login-options", "AUTH=LOGIN", "-u", login}},
        {"auth-cram-md5", url("smtp", smtpPortAuth()), {"--login-options", "AUTH=CRAM-MD5", "-u", login}},
        {"starttls-auth",
         url("smtp", smtpPortStartTls()),
         {"--ssl-reqd", "--cacert", ca, "--login-options", "AUTH=PLAIN", "-u", login}},
        {"implicit-tls-auth",
         url("smtps", smtpPortImplicitTls()),
         {"--cacert", ca, "--login-options", "AUTH=CRAM-MD5", "-u", login}},
    };
}

TEST_P(DeliveryTest, ArrivesUnchangedAndParsesCleanly)
{
    const Route route = routes().at(static_cast<std::size_t>(GetParam()));
    SCOPED_TRACE(route.name);
    const Sent sent = composeMessage();
    // Both recipients carry the token, in two different domains, so each gets its own delivered
    // file.
    const QString rcptA = QString::fromStdString("a-" + sent.token + "@example.test");
    const QString rcptB = QString::fromStdString("b-" + sent.token + "@other.example");
    const CurlRun run = curl(route.options + QStringList{"--mail-from", "infra@example.test", "--mail-rcpt", rcptA,
                                                         "--mail-rcpt", rcptB, route.url},
                             sent.message);
    ASSERT_EQ(run.exitCode, 0) << run.log.toStdString();
    // Routes that log in must show a 235 reply, which is the sign the login succeeded.
    if (route.options.contains("-u")) {
        EXPECT_TRUE(run.log.contains("< 235 ")) << "no successful AUTH in:\n" << run.log.toStdString();
    }

    // One file per recipient.
    const auto files = waitForDelivered(sent.token, 2);
    ASSERT_EQ(files.size(), 2u);
    QStringList deliveredTo;
    for (const auto& file : files) {
        const MimeReport report = mimeCheckFile(file);
        ASSERT_TRUE(report.clean()) << report.diagnostics.toStdString();
        // A missing header becomes an empty string, which then fails the comparison of recipients
        // below.
        deliveredTo << report.header("Delivered-To").value_or("");
        EXPECT_EQ(report.header("Subject"), QString::fromStdString("fixture check " + sent.token));
        const QJsonArray parts = report.parts();
        ASSERT_EQ(parts.size(), 2);
        // The line break before a boundary belongs to the boundary.
        EXPECT_EQ(parts[0].toObject().value("text").toString().toStdString(),
                  "árvíztűrő tükörfúrógép\n.leading dot\n..two dots");
        const auto attachments = report.attachments();
        ASSERT_EQ(attachments.size(), 1u);
        EXPECT_EQ(attachments[0].value("filename").toString(), "blob.bin");
        // 49152, the size of the random attachment.
        EXPECT_EQ(attachments[0].value("length").toInt(), static_cast<int>(sent.attachment.size()));
        EXPECT_EQ(attachments[0].value("sha256").toString().toStdString(), sha256Hex(sent.attachment));
    }
    // Sorting puts "a-" before "b-", so the order in which the files are found does not matter.
    deliveredTo.sort();
    EXPECT_EQ(deliveredTo, (QStringList{rcptA, rcptB}));
}

// Hyphens are not allowed in test names, so "auth-cram-md5" becomes "auth_cram_md5".
INSTANTIATE_TEST_SUITE_P(Routes, DeliveryTest, ::testing::Range(0, static_cast<int>(routes().size())),
                         [](const auto& info) {
                             std::string n = routes().at(static_cast<std::size_t>(info.param)).name;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

TEST(PostfixFixture, WrongPasswordIsRefused)
{
    const Sent sent = composeMessage();
    const CurlRun run =
        curl({"--login-options", "AUTH=CRAM-MD5", "-u", QString::fromStdString(saslUser() + ":not-the-password"),
              "--mail-from", "infra@example.test", "--mail-rcpt", "x@example.test",
              QString("smtp://127.0.0.1:%1").arg(smtpPortAuth())},
             sent.message);
    EXPECT_EQ(run.exitCode, 67) << run.log.toStdString(); // curl: login denied
    // 535 is the server's refusal of the credentials.
    EXPECT_TRUE(run.log.contains("< 535 ")) << run.log.toStdString();
}

// The message never closes its boundary and carries a malformed base64 line. The test requires the
// checker's exit code 1 and a report of the missing close boundary.
TEST(MimeCheck, ReportsDefectsOfABrokenMessage)
{
    const MimeReport report = mimeCheckBytes("Subject: x\r\nMIME-Version: 1.0\r\n"
                                             "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                                             "--b\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJD=x\r\n");
    EXPECT_EQ(report.exitCode, 1) << report.diagnostics.toStdString();
    // The whole defect list is searched as JSON text, so the test does not depend on where the
    // defect appears in it.
    const QString all = QJsonDocument(report.defects()).toJson();
    EXPECT_TRUE(all.contains("CloseBoundaryNotFoundDefect")) << all.toStdString();
}

TEST(PostgresFixture, TestRoleLogsInAsSuperuser)
{
    // Both handles are freed even when an ASSERT returns early.
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(pgConnInfo().c_str()), &PQfinish);
    ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    std::unique_ptr<PGresult, decltype(&PQclear)> res(
        PQexec(conn.get(), "SELECT rolsuper FROM pg_roles WHERE rolname = current_user"), &PQclear);
    ASSERT_EQ(PQresultStatus(res.get()), PGRES_TUPLES_OK) << PQerrorMessage(conn.get());
    ASSERT_EQ(PQntuples(res.get()), 1);
    // PostgreSQL returns booleans as text, "t" or "f".
    EXPECT_STREQ(PQgetvalue(res.get(), 0, 0), "t");
}

} // namespace
} // namespace postrix::testenv
