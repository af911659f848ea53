// The queue tool as operators run it, on SQLite files: init provisions what the program
// reads, add queues mails the program will find pending, list shows them, and wrong
// usage exits with 2.
#include "support/DataTestSupport.h"

#include "data/DataModule.h"

#include <QProcess>
#include <gtest/gtest.h>

using namespace postrix;
using namespace postrix::test;

namespace {

// One tool run: its exit code and everything it wrote to each stream.
struct ToolRun {
    int code;
    std::string out;
    std::string err;
};

// Runs the built postrix-queue with "--ini" and the path ahead of the given arguments. It waits up
// to 30 s, then reads both streams after the exit.
ToolRun queue(const std::string& ini, const QStringList& args)
{
    QProcess p;
    p.start(QString(POSTRIX_BINARY_DIR) + "/postrix-queue", QStringList{"--ini", QString::fromStdString(ini)} + args);
    p.waitForFinished(30000);
    return {p.exitCode(), p.readAllStandardOutput().toStdString(), p.readAllStandardError().toStdString()};
}

} // namespace

TEST(QueueTool, InitAddListFeedTheDataModule)
{
    ProgramFolder f;
    const std::string data = f.root + "data/";
    // The ini gives only Path, not Name, so the module finds the files init made under the default
    // name.
    f.writeIni("[Database]\nPath=" + data + "\n");
    WriteFile(f.root + "pw", "s3cret\n");
    // The password comes from a file, and SmtpPwd later reads "s3cret", so the trailing newline is
    // dropped.
    ASSERT_EQ(
        queue(f.iniFile, {"init", "--smtp-host", "127.0.0.1", "--smtp-port", "10025", "--smtp-user", "u",
                          "--smtp-password-file", QString::fromStdString(f.root + "pw"), "--from", "q@example.test"})
            .code,
        0);
    const std::string iniBefore = f.iniText();
    ASSERT_EQ(queue(f.iniFile, {"init", "--smtp-host", "other"}).code, 0); // a second init adds no row
    EXPECT_EQ(f.iniText(), iniBefore);                                     // and never writes the ini

    // The body keeps its CRLF. Both attachments are joined by CRLF into SentFiles, including a
    // path that does not exist, so add does not check them. The output is the new row's ID.
    const ToolRun a =
        queue(f.iniFile, {"add", "--to", "a@example.test", "--subject", "Árvíztűrő tükörfúrógép", "--body",
                          "első sor\r\nmásodik", "--attach", "/etc/hostname", "--attach", "/nincs ilyen"});
    ASSERT_EQ(a.code, 0) << a.err;
    EXPECT_EQ(a.out, "1\n");
    WriteFile(f.root + "body.txt", "from a file");
    // --body-file is the other way to give the body, and this row gets ID 2.
    ASSERT_EQ(queue(f.iniFile, {"add", "--to", "b@example.test", "--subject", "s", "--body-file",
                                QString::fromStdString(f.root + "body.txt")})
                  .out,
              "2\n");

    // The module opens what the tool wrote with no banner or log line. SmtpLocalPort is left null
    // by init.
    TDM dm(f.exe);
    EXPECT_TRUE(f.reports.banners.empty());
    EXPECT_TRUE(f.reports.logs.empty());
    ASSERT_TRUE(dm.SettingsT.active());
    EXPECT_EQ(dm.SettingsT.fieldByName("SmtpServer").asString(), "127.0.0.1");
    EXPECT_EQ(dm.SettingsT.fieldByName("SmtpPwd").asString(), "s3cret");
    EXPECT_EQ(dm.SettingsT.fieldByName("SmtpHdrFrom").asString(), "q@example.test");
    EXPECT_TRUE(dm.SettingsT.fieldByName("SmtpLocalPort").isNull());
    auto q = dm.NewPendingMailQuery();
    q->open();
    ASSERT_FALSE(q->eof());
    EXPECT_EQ(q->fieldByName("Subject").asString(), "Árvíztűrő tükörfúrógép");
    EXPECT_EQ(q->fieldByName("Uzenet").asString(), "első sor\r\nmásodik");
    EXPECT_EQ(q->fieldByName("SentFiles").asString(), "/etc/hostname\r\n/nincs ilyen");
    // Row 1 is completed with the module's own statement. list --pending then omits it, and the
    // full list shows it with Processed 1 ("1\t1\t").
    dm.PrepareCompletion(q->fieldByName("ID").asInteger());
    dm.Command.execute();

    const ToolRun pending = queue(f.iniFile, {"list", "--pending"});
    EXPECT_EQ(pending.code, 0);
    EXPECT_EQ(pending.out.find("a@example.test"), std::string::npos);
    EXPECT_NE(pending.out.find("b@example.test"), std::string::npos);
    const ToolRun all = queue(f.iniFile, {"list"});
    EXPECT_NE(all.out.find("1\t1\t"), std::string::npos) << all.out;
}

TEST(QueueTool, WrongUsageExitsWithTwoAndFailuresWithOne)
{
    // The ini points at a folder that does not exist, yet every bad command line exits with 2 and
    // the usage, so arguments are checked before any database is opened.
    ProgramFolder f("[Database]\nPath=/nonexistent/postrix/\n");
    for (const QStringList& args :
         {QStringList{}, QStringList{"frobnicate"}, QStringList{"add", "--to", "x"},
          QStringList{"add", "--to", "x", "--subject", "s", "--body", "b", "--body-file", "f"},
          QStringList{"list", "--bogus"}, QStringList{"init", "--smtp-host"},
          QStringList{"add", "--to", "x", "--to", "y", "--subject", "s"}}) {
        const ToolRun r = queue(f.iniFile, args);
        EXPECT_EQ(r.code, 2) << args.join(' ').toStdString();
        EXPECT_NE(r.err.find("usage:"), std::string::npos);
    }
    // A valid list exits with 1 because the data cannot be opened. A missing ini file gives the
    // exact one-line message on stderr.
    const ToolRun missing = queue(f.iniFile, {"list"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(queue(f.root + "no.ini", {"list"}).err, "postrix-queue: Ini file not found\n");
}
