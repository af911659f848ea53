/*
 * Deploys the program into a scratch folder and drives it from outside as separate processes. The
 * constructor copies both binaries, writes the PEM folder and Quendral.ini, then runs the queue
 * tool's init with the SMTP login. Later calls either run postrix-queue (queueTool, queue, add,
 * processed, listJson) or start postrix itself, always with the folder as working directory.
 * Results are read back from the LOGMAIL files under LOG, which waitForLog polls.
 */
#include "support/DeployedProgram.h"

#include "support/ServerEnv.h"
#include "support/TestPki.h"

#include <QJsonDocument>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace postrix::testenv {
namespace fs = std::filesystem;

namespace {

std::string bin(const char* name) { return std::string(POSTRIX_BINARY_DIR) + "/" + name; }

// Counts non-overlapping matches by resuming after each match, so "aaaa" holds "aa" twice, not
// three times.
std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

} // namespace

void WriteBytes(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

ProgramOptions PostfixLogin(const std::string& password, int port, const fs::path& ca, const std::string& emailKeys)
{
    return {.smtpPort = port, .user = saslUser(), .password = password, .ca = ca, .email = emailKeys, .database = ""};
}

DeployedProgram::DeployedProgram(const ProgramOptions& o)
{
    fs::copy_file(bin("postrix"), root / "postrix");
    fs::copy_file(bin("postrix-queue"), root / "postrix-queue");
    test::TestPki::instance().writePemFolder(root);
    // The given CA bundle replaces the file in PEM; overwrite_existing keeps copy_file from
    // throwing when that file already exists.
    fs::copy_file(o.ca, root / "PEM/TrustedCABundle.pem", fs::copy_options::overwrite_existing);
    fs::create_directories(runFolder());
    // start() points XDG_RUNTIME_DIR here, and that runtime-directory convention expects the
    // folder to be accessible to its owner only (0700).
    fs::permissions(runFolder(), fs::perms::owner_all, fs::perm_options::replace);
    const std::string database = o.database.empty() ? "Name=Quendral.accdb\nMsSql adat szerver=0\n" : o.database;
    // The Database lines must end with a newline, or "[Email]" runs onto their last line; the
    // default text does end with one.
    WriteBytes(root / "Quendral.ini", "[Database]\n" + database + "[Email]\nVerifyPeer=1\n" + o.email);
    WriteBytes(root / "pw", o.password);
    queue({"init", "--smtp-host", "localhost", "--smtp-port", std::to_string(o.smtpPort), "--smtp-user", o.user,
           "--smtp-password-file", "pw", "--local-port", "", "--from", "Quendral <quendral@example.test>"});
}

DeployedProgram::~DeployedProgram()
{
    // HasFailure covers the current test so far; scratch_ is declared first, so it is destroyed
    // after this body and keep() takes effect before any removal.
    if (::testing::Test::HasFailure()) {
        scratch_.keep();
        std::fprintf(stderr, "program folder kept: %s\n", root.c_str());
    }
}

ToolResult DeployedProgram::queueTool(const std::vector<std::string>& args) const
{
    QProcess p;
    p.setWorkingDirectory(QString::fromStdString(root.string()));
    QStringList a;
    for (const auto& s : args)
        a << QString::fromStdString(s);
    p.start(QString::fromStdString((root / "postrix-queue").string()), a);
    ToolResult r;
    // The exit code is set only when the tool ends normally within 30 s; otherwise ToolResult
    // keeps its default exit code, though the output is still returned.
    if (p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit)
        r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
}

std::string DeployedProgram::queue(const std::vector<std::string>& args) const
{
    const ToolResult r = queueTool(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

std::int64_t DeployedProgram::add(const std::string& token) const
{
    return std::stoll(queue({"add", "--to", token + "@example.test", "--subject", token, "--body", "Mail " + token}));
}

std::unique_ptr<QProcess> DeployedProgram::start(const QStringList& args) const
{
    auto p = std::make_unique<QProcess>();
    p->setWorkingDirectory(QString::fromStdString(root.string()));
    auto env = QProcessEnvironment::systemEnvironment();
    // offscreen lets the Qt program run without a display, and XDG_RUNTIME_DIR gives each
    // deployment its own single-instance lock.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runFolder().string()));
    p->setProcessEnvironment(env);
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->start(QString::fromStdString((root / "postrix").string()), args);
    EXPECT_TRUE(p->waitForStarted(10000));
    return p;
}

std::string DeployedProgram::logText() const
{
    std::string all;
    if (fs::exists(root / "LOG"))
        for (const auto& e : fs::directory_iterator(root / "LOG"))
            if (e.path().filename().string().starts_with("LOGMAIL"))
                all += readFileBytes(e.path());
    return all;
}

bool DeployedProgram::waitForLog(const std::string& text, int timeoutMs, int count) const
{
    // Rereads the whole log every 50 ms. With timeoutMs 1000 it checks 20 times and makes no
    // further check at the deadline.
    for (int waited = 0; waited < timeoutMs; waited += 50) {
        if (occurrences(logText(), text) >= static_cast<std::size_t>(count))
            return true;
        usleep(50000);
    }
    return false;
}

std::map<std::int64_t, int> DeployedProgram::processed() const
{
    std::map<std::int64_t, int> rows;
    std::istringstream in(queue({"list"}));
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::int64_t id = 0;
        int p = 0;
        // Only lines that begin with two integers are kept, as the ID and its flag; a repeated ID
        // keeps its last value.
        if (f >> id >> p)
            rows[id] = p;
    }
    return rows;
}

QJsonArray DeployedProgram::listJson() const
{
    const std::string out = queue({"list", "--json"});
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(out), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << out;
    EXPECT_TRUE(doc.isArray()) << out;
    return doc.array();
}

} // namespace postrix::testenv
