// The deployed program folder of the process tests.
#include "ProgramFolder.h"

#include "support/TestPki.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace postrix::runtest {
namespace {

// Joins a program name to the compile-time POSTRIX_BINARY_DIR, so the folder gets copies of
// freshly built binaries rather than anything on PATH.
std::string bin(const char* name) { return std::string(POSTRIX_BINARY_DIR) + "/" + name; }

} // namespace

// Opens in binary mode and truncates, so the bytes land exactly as given, with no newline
// translation and nothing left from an earlier file of the same name.
void writeFile(const fs::path& p, const std::string& bytes)
{
    std::ofstream(p, std::ios::binary) << bytes;
}

// Each folder gets its own temporary root, so tests running side by side never share binaries,
// databases, logs or the runtime directory. The steps run in order: binaries, PEM folder, CA
// bundle, run directory, Quendral.ini, password file, and then queue init, which needs the tool
// and the password file already in place.
ProgramFolder::ProgramFolder(const std::string& password, int port, const fs::path& ca, const std::string& emailKeys)
{
    std::string tmpl = (fs::temp_directory_path() / "postrix-run-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place with a unique name and creates that directory
    // with owner-only permissions.
    root = mkdtemp(tmpl.data());
    fs::copy_file(bin("postrix"), root / "postrix");
    fs::copy_file(bin("postrix-queue"), root / "postrix-queue");
    test::TestPki::instance().writePemFolder(root);
    // The server's chain, so that peer verification stays on.
    fs::copy_file(ca, root / "PEM/TrustedCABundle.pem", fs::copy_options::overwrite_existing);
    // The runtime directory that start() passes to the program as XDG_RUNTIME_DIR. Replacing its
    // permissions with owner_all gives mode 0700 whatever the umask, which is what Qt expects of a
    // runtime directory.
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    writeFile(root / "Quendral.ini",
              "[Database]\nName=Quendral.accdb\nMsSql adat szerver=0\n[Email]\nVerifyPeer=1\n" + emailKeys);
    writeFile(root / "pw", password);
    // The SMTP password is handed over through the "pw" file instead of on the command line.
    queue({"init", "--smtp-host", "localhost", "--smtp-port", std::to_string(port), "--smtp-user", testenv::saslUser(),
           "--smtp-password-file", "pw", "--local-port", "", "--from", "Quendral <quendral@example.test>"});
}

ProgramFolder::~ProgramFolder()
{
    std::error_code ec;
    // HasFailure looks at the current test, so a failing test leaves its folder for inspection;
    // the error_code keeps a failed removal from throwing out of the destructor.
    if (!::testing::Test::HasFailure())
        fs::remove_all(root, ec);
    else
        std::fprintf(stderr, "program folder kept: %s\n", root.c_str());
}

// Runs the tool synchronously, with the folder as its working directory, so the relative paths in
// args (pw, files/...) resolve inside root. A nonzero exit fails the test and shows the tool's
// stderr, but stdout is still returned.
std::string ProgramFolder::queue(const std::vector<std::string>& args)
{
    QProcess p;
    p.setWorkingDirectory(QString::fromStdString(root.string()));
    QStringList a;
    for (const auto& s : args)
        a << QString::fromStdString(s);
    p.start(QString::fromStdString((root / "postrix-queue").string()), a);
    EXPECT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return p.readAllStandardOutput().toStdString();
}

// The caller owns the returned process and must wait for it to end or kill it. The offscreen
// platform lets the GUI program run without a display.
std::unique_ptr<QProcess> ProgramFolder::start()
{
    auto p = std::make_unique<QProcess>();
    p->setWorkingDirectory(QString::fromStdString(root.string()));
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString((root / "run").string()));
    p->setProcessEnvironment(env);
    // The child's stderr goes straight to the test's stderr, while stdout stays readable through
    // the QProcess.
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->start(QString::fromStdString((root / "postrix").string()), {});
    EXPECT_TRUE(p->waitForStarted(10000));
    return p;
}

// Concatenates every file in LOG in directory iteration order, which has no set order. It returns
// an empty string before the program has created LOG.
std::string ProgramFolder::logText() const
{
    std::string all;
    if (fs::exists(root / "LOG"))
        for (const auto& e : fs::directory_iterator(root / "LOG"))
            all += testenv::readFileBytes(e.path());
    return all;
}

// Parses the output of "list". Each line after the header that starts with two integers becomes id
// to flag; for example "3 1 ..." gives rows[3] = 1. Lines that don't parse are skipped, and a
// repeated id keeps its last value.
std::map<int, int> ProgramFolder::processed()
{
    std::map<int, int> rows;
    std::istringstream in(queue({"list"}));
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        int id = 0, p = 0;
        if (f >> id >> p)
            rows[id] = p;
    }
    return rows;
}

// Polls every 100 ms and rereads all log files each time, so 30000 ms means up to 300 looks. With
// ms of 0 or less it returns false without looking at all.
bool waitForLog(const ProgramFolder& f, const std::string& text, int ms)
{
    for (int waited = 0; waited < ms; waited += 100) {
        if (f.logText().find(text) != std::string::npos)
            return true;
        usleep(100000);
    }
    return false;
}

} // namespace postrix::runtest
