// The installed product as an operator gets it, from the build that the other tests use
// (nothing is rebuilt): `cmake --install` into a temporary prefix and the program and
// tools run from there, the Debian package's contents and dependencies, the man pages
// rendered by man, and the systemd units checked by systemd-analyze.
#include "support/ServerEnv.h"
#include "support/ToolProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace postrix {
namespace {

namespace fs = std::filesystem;
using testenv::ProgramSetup;
using testenv::runProgram;
using testenv::ScratchDir;
using testenv::ToolResult;

// Failure text for assertions: the exit code on one line, then the run's stdout and stderr.
std::string describe(const ToolResult& r) { return "exit " + std::to_string(r.exitCode) + "\n" + r.out + r.err; }

// Reads the whole file in binary so bytes compare exactly; a file that cannot be opened gives an
// empty string.
std::string readText(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Asks the shell whether a program is on PATH; command -v exits 0 only when it finds it, and the
// tests that need the program skip otherwise.
bool have(const char* program) { return runProgram("sh", {"-c", std::string("command -v ") + program}).exitCode == 0; }

// `cmake --install` of this build into a fresh prefix.
class Installed : public ::testing::Test {
protected:
    // Fields are initialised in declaration order, so prefix, data and runtime can be built from
    // scratch.
    ScratchDir scratch{"postrix-install"};
    fs::path prefix = scratch.dir() / "prefix";
    // The data folder under the prefix, into which the install places LOG, ADAT, PEM and the
    // site's ini.
    fs::path data = prefix / "var/lib/postrix";
    // Kept outside the prefix and given to the programs as XDG_RUNTIME_DIR, so a test can see
    // whether any of them wrote there.
    fs::path runtime = scratch.dir() / "run";

    void SetUp() override
    {
        // Every test of this fixture starts from a fresh install of the existing build; a failed
        // install stops the test before any check.
        const auto r = runProgram("cmake", {"--install", POSTRIX_BINARY_DIR, "--prefix", prefix.string()});
        ASSERT_EQ(r.exitCode, 0) << describe(r);
        fs::create_directories(runtime);
        // Owner-only, replacing the default mode, as the XDG base directory rules ask of a runtime
        // folder.
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    }

    // An installed program or tool, in the data folder as the units run it, with a private
    // runtime folder (where the single-instance lock would be).
    ToolResult run(const std::string& name, const std::vector<std::string>& args, int timeoutMs = 60000) const
    {
        // The working folder is the data folder, as the units run the program; QT_QPA_PLATFORM
        // offscreen lets the Qt programs start without a display.
        ProgramSetup setup;
        setup.workingDir = data;
        setup.environment = {{"QT_QPA_PLATFORM", "offscreen"}, {"XDG_RUNTIME_DIR", runtime.string()}};
        setup.timeoutMs = timeoutMs;
        // Runs through the bin link, the path an operator would type.
        return runProgram((prefix / "bin" / name).string(), args, setup);
    }
};

TEST_F(Installed, LayoutLinksIntoTheDataFolderAndEveryProgramAnswersVersionAndHelp)
{
    for (const char* tool : {"postrix", "postrix-queue", "postrix-send"}) {
        // Each bin entry is a relative link into lib/postrix, so it still resolves wherever the
        // prefix is.
        EXPECT_EQ(fs::read_symlink(prefix / "bin" / tool), fs::path("../lib/postrix") / tool);
        EXPECT_TRUE(fs::is_regular_file(prefix / "lib/postrix" / tool)) << tool;
        const auto version = run(tool, {"--version"});
        EXPECT_EQ(version.exitCode, 0) << describe(version);
        // The version output must be exactly the tool's name, a space, two or three dot-separated
        // numbers and a newline, e.g. "postrix-send 1.4" or "postrix 1.4.2".
        EXPECT_TRUE(std::regex_match(version.out, std::regex(std::string(tool) + " \\d+\\.\\d+(\\.\\d+)?\n")))
            << version.out;
        const auto help = run(tool, {"--help"});
        EXPECT_EQ(help.exitCode, 0) << describe(help);
        // "sage:" matches both "Usage:" and "usage:".
        EXPECT_NE(help.out.find("sage:"), std::string::npos) << help.out;
    }
    // Neither took the single-instance lock nor made a socket.
    EXPECT_TRUE(fs::is_empty(runtime));

    // lib/postrix holds links, not copies, of the site's folders and ini, each pointing at the
    // same name in the data folder.
    for (const char* entry : {"LOG", "ADAT", "PEM", "Quendral.ini"})
        EXPECT_EQ(fs::read_symlink(prefix / "lib/postrix" / entry), data / entry) << entry;
    EXPECT_TRUE(fs::is_directory(data / "PEM/TrustedCaStore"));
    // A fresh install makes the site's ini a byte-for-byte copy of the shipped example.
    EXPECT_EQ(readText(data / "Quendral.ini"), readText(prefix / "share/postrix/Quendral.ini.example"));
    for (const char* unit : {"postrix.service", "postrix.path", "postrix.timer"})
        EXPECT_TRUE(fs::exists(prefix / "lib/systemd/user" / unit)) << unit;
    // The autostart entry starts the program in the data folder, the same working folder run()
    // uses.
    EXPECT_NE(readText(prefix / "etc/xdg/autostart/postrix.desktop").find("Path=" + data.string()), std::string::npos);

    // A second install keeps the ini the site has edited.
    std::ofstream(data / "Quendral.ini", std::ios::app) << "[Email]\nVerifyPeer=0\n";
    // Snapshot after the append; the second install must leave exactly these bytes.
    const std::string edited = readText(data / "Quendral.ini");
    ASSERT_EQ(runProgram("cmake", {"--install", POSTRIX_BINARY_DIR, "--prefix", prefix.string()}).exitCode, 0);
    EXPECT_EQ(readText(data / "Quendral.ini"), edited);
}

// The first configuration of a fresh install, then the installed program delivers a mail
// through the real Postfix and logs into the data folder.
TEST_F(Installed, FirstConfigurationThenTheInstalledProgramDelivers)
{
    // The password is written to a file in scratch, outside the data folder, so settings reads it
    // with --password-file and it never appears among the arguments.
    std::ofstream(scratch.dir() / "pw") << testenv::saslPassword() << "\n";
    // init in a fresh data folder creates the saved-data database, reports the missing key file
    // and prints the openssl command that makes it.
    const auto init = run("postrix-queue", {"init"});
    ASSERT_EQ(init.exitCode, 0) << describe(init);
    EXPECT_NE(init.out.find("Saved-data database " + (data / "ADAT/QuendralData.mdb").string() + ": created"),
              std::string::npos)
        << init.out;
    EXPECT_NE(init.out.find("missing PEM/01key.pem"), std::string::npos) << init.out;
    EXPECT_NE(init.out.find("openssl req -x509"), std::string::npos) << init.out;
    EXPECT_TRUE(fs::exists(data / "ADAT/Quendral.accdb"));

    const auto set = run("postrix-queue",
                         {"settings", "--server", "localhost", "--port", std::to_string(testenv::smtpPortStartTls()),
                          "--user", testenv::saslUser(), "--password-file", (scratch.dir() / "pw").string(), "--from",
                          "Quendral <quendral@example.test>", "--local-port", ""});
    ASSERT_EQ(set.exitCode, 0) << describe(set);
    // The output must show the password only masked, never in clear text.
    EXPECT_EQ(set.out.find(testenv::saslPassword()), std::string::npos) << "the password is shown";
    EXPECT_NE(set.out.find("password    ******** (set)"), std::string::npos) << set.out;

    // The key pair as the hint makes it (the pass phrase given on the line instead of asked).
    const auto pem = runProgram("sh", {"-c", "cd '" + data.string() +
                                                 "' && openssl req -x509 -newkey rsa:2048 -days 30 -subj /CN=test "
                                                 "-passout pass:bluekite -keyout PEM/01key.pem -out PEM/01cert.pem"});
    // The openssl command runs in the data folder, so the relative PEM paths put the key and
    // certificate where init said they were missing.
    ASSERT_EQ(pem.exitCode, 0) << describe(pem);
    // Trusts the test environment's CA so the STARTTLS handshake with the local Postfix can verify
    // the server.
    fs::copy_file(testenv::caFile(), data / "PEM/TrustedCABundle.pem");

    // A unique token in the address and subject lets waitForDelivered pick out just this mail
    // among others on the test server.
    const std::string token = testenv::uniqueToken("installed");
    const auto add = run("postrix-queue", {"add", "--to", token + "@example.test", "--subject", "installed " + token,
                                           "--body", "Sent by the installed program."});
    ASSERT_EQ(add.exitCode, 0) << describe(add);

    // Runs the main program with no arguments and a two-minute limit; it must end on its own with
    // exit 0 after working through the queue.
    const auto program = run("postrix", {}, 120000);
    EXPECT_EQ(program.exitCode, 0) << describe(program);
    // Exactly one delivered message carries the token, so the mail went out once.
    EXPECT_EQ(testenv::waitForDelivered(token).size(), 1u);
    std::string log;
    // Joins every log file whose name starts with LOGMAIL; rfind with position 0 is a prefix test.
    for (const auto& entry : fs::directory_iterator(data / "LOG"))
        if (entry.path().filename().string().rfind("LOGMAIL", 0) == 0)
            log += readText(entry.path());
    // The log must contain this line written by the program.
    EXPECT_NE(log.find("Email lezárva"), std::string::npos) << log;
}

// postrix.path watches the default saved-data file; init says how to point it at the queue
// of a site whose ini names another folder (and nothing when they agree).
TEST_F(Installed, InitNamesAPathUnitThatWatchesAnotherFile)
{
    // Writes the given ini, then runs init with HOME in scratch and XDG_CONFIG_HOME empty, so the
    // user unit folder init reads is scratch/.config/systemd/user, where the drop-in below goes,
    // and not the real user's.
    const auto initIn = [&](const std::string& ini) {
        std::ofstream(data / "Quendral.ini", std::ios::trunc) << ini;
        ProgramSetup setup;
        setup.workingDir = data;
        setup.environment = {{"HOME", scratch.dir().string()}, {"XDG_CONFIG_HOME", ""}};
        return runProgram((prefix / "bin/postrix-queue").string(), {"init"}, setup);
    };
    // An empty ini keeps the default database folder, the file postrix.path watches, so no note is
    // printed.
    const auto plain = initIn("");
    ASSERT_EQ(plain.exitCode, 0) << describe(plain);
    EXPECT_EQ(plain.out.find("postrix.path watches"), std::string::npos) << plain.out;

    const fs::path elsewhere = scratch.dir() / "elsewhere";
    // The ini names another folder, ending in a slash; the queue becomes
    // elsewhere/QuendralData.mdb, which the note names beside the watched default.
    const auto moved = initIn("[Database]\nPath=" + elsewhere.string() + "/\n");
    ASSERT_EQ(moved.exitCode, 0) << describe(moved);
    EXPECT_NE(moved.out.find("Note: postrix.path watches " + (data / "ADAT/QuendralData.mdb").string() +
                             ", but this site's queue is " + (elsewhere / "QuendralData.mdb").string()),
              std::string::npos)
        << moved.out;
    // The note also gives the PathModified line to use for the site's file.
    EXPECT_NE(moved.out.find("PathModified=" + (elsewhere / "QuendralData.mdb").string()), std::string::npos);

    // The same drop-in as systemctl --user edit writes silences the note.
    const fs::path dropIn = scratch.dir() / ".config/systemd/user/postrix.path.d";
    fs::create_directories(dropIn);
    // The empty PathModified= clears the list the unit set, as systemd does for list settings, and
    // the next line adds the site's file; init then finds the watched file equal to the queue.
    std::ofstream(dropIn / "override.conf")
        << "[Path]\nPathModified=\nPathModified=" << (elsewhere / "QuendralData.mdb").string() << "\n";
    const auto pointed = initIn("[Database]\nPath=" + elsewhere.string() + "/\n");
    EXPECT_EQ(pointed.out.find("postrix.path watches"), std::string::npos) << pointed.out;
}

// Bad input to settings changes nothing.
TEST_F(Installed, SettingsRefusesBadValuesAndChangesNothing)
{
    // init with a host and port gives settings a known state; before is its listing, compared
    // again at the end.
    ASSERT_EQ(run("postrix-queue", {"init", "--smtp-host", "mail.example.test", "--smtp-port", "587"}).exitCode, 0);
    const std::string before = run("postrix-queue", {"settings"}).out;
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* message;
    };
    // Exit 2 for values that fail parsing or a limit, 1 for an unreadable password file; some
    // cases pair a bad value with a valid --server, and the final comparison shows that good value
    // was not saved either.
    for (const Case& c : std::vector<Case>{
             {{"--port", "25x"}, 2, "--port: '25x' is not a port number"},
             {{"--port", "0"}, 2, "--port: '0' is not a port number"},
             {{"--server", "other.example.test", "--port", "70000"}, 2, "--port: '70000'"},
             {{"--local-port", "any"}, 2, "--local-port: 'any' is not a port number"},
             {{"--server", "x.example.test", "--password-file", "/nonexistent/pw"},
              1,
              "--password-file: cannot read /nonexistent/pw; nothing changed"},
             {{"--server", std::string(51, 'a')}, 2, "--server: longer than the 50 characters"},
         }) {
        std::vector<std::string> args{"settings"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run("postrix-queue", args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.message << "\n" << describe(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // The listing is unchanged after all the refused runs.
    EXPECT_EQ(run("postrix-queue", {"settings"}).out, before);
}

TEST(DebianPackage, ContentsAndDependencies)
{
    // Both programs come from dpkg-dev; without them the test is skipped, not failed.
    if (!have("dpkg-deb") || !have("dpkg-shlibdeps"))
        GTEST_SKIP() << "dpkg-dev is not installed (scripts/install-deps.sh installs it)";
    ScratchDir scratch("postrix-deb");
    // cpack packs the existing build from its CPack config into scratch, with a five-minute limit.
    const auto pack = runProgram(
        "cpack",
        {"-G", "DEB", "-B", scratch.dir().string(), "--config", std::string(POSTRIX_BINARY_DIR) + "/CPackConfig.cmake"},
        {.workingDir = POSTRIX_BINARY_DIR, .timeoutMs = 300000});
    ASSERT_EQ(pack.exitCode, 0) << describe(pack);
    fs::path deb;
    // The package is the .deb found in scratch; if there is none, deb stays empty and the test
    // stops.
    for (const auto& entry : fs::directory_iterator(scratch.dir()))
        if (entry.path().extension() == ".deb")
            deb = entry.path();
    ASSERT_FALSE(deb.empty());

    const auto info = runProgram("dpkg-deb", {"-I", deb.string()});
    ASSERT_EQ(info.exitCode, 0) << describe(info);
    std::smatch depends;
    // Captures the Depends field to its end of line; dpkg-deb -I indents control fields with a
    // space.
    ASSERT_TRUE(std::regex_search(info.out, depends, std::regex(" Depends: ([^\n]*)\n"))) << info.out;
    for (const char* package :
         {"adduser", "libqt6core6", "libqt6widgets6", "libqt6network6", "libssl3", "libsqlite3-0", "libpq5", "libc6"})
        EXPECT_TRUE(std::regex_search(depends[1].str(), std::regex(std::string("(^|, )") + package + "( |,|$)")))
            << package << " missing in: " << depends[1];
    EXPECT_NE(info.out.find(" Recommends: openssl"), std::string::npos);
    // postinst must appear in the control listing, since it makes the site's ini.
    EXPECT_NE(info.out.find("postinst"), std::string::npos);

    const auto contents = runProgram("dpkg-deb", {"-c", deb.string()});
    ASSERT_EQ(contents.exitCode, 0) << describe(contents);
    // dpkg-deb -c shows links as "name -> target", so each link entry here checks both the name
    // and where it points.
    for (const char* path : {"./usr/lib/postrix/postrix",
                             "./usr/lib/postrix/postrix-queue",
                             "./usr/lib/postrix/postrix-send",
                             "./usr/bin/postrix -> ../lib/postrix/postrix",
                             "./usr/bin/postrix-queue -> ../lib/postrix/postrix-queue",
                             "./usr/bin/postrix-send -> ../lib/postrix/postrix-send",
                             "./usr/lib/postrix/LOG -> /var/lib/postrix/LOG",
                             "./usr/lib/postrix/ADAT -> /var/lib/postrix/ADAT",
                             "./usr/lib/postrix/PEM -> /var/lib/postrix/PEM",
                             "./usr/lib/postrix/Quendral.ini -> /var/lib/postrix/Quendral.ini",
                             "./usr/share/man/man1/postrix.1.gz",
                             "./usr/share/man/man1/postrix-queue.1.gz",
                             "./usr/share/man/man1/postrix-send.1.gz",
                             "./usr/lib/systemd/user/postrix.service",
                             "./usr/lib/systemd/user/postrix.path",
                             "./usr/lib/systemd/user/postrix.timer",
                             "./etc/xdg/autostart/postrix.desktop",
                             "./usr/share/postrix/Quendral.ini.example",
                             "./var/lib/postrix/LOG/",
                             "./var/lib/postrix/PEM/TrustedCaStore/"})
        EXPECT_NE(contents.out.find(path), std::string::npos) << path << "\n" << contents.out;
    // The site's ini is made by postinst and never shipped, so an upgrade cannot replace it.
    EXPECT_EQ(contents.out.find("./var/lib/postrix/Quendral.ini"), std::string::npos);

    // The stripped binaries of the package run.
    const fs::path root = scratch.dir() / "root";
    // Extracts the package into scratch/root and runs the shipped postrix-send from there.
    ASSERT_EQ(runProgram("dpkg-deb", {"-x", deb.string(), root.string()}).exitCode, 0);
    const auto version = runProgram((root / "usr/lib/postrix/postrix-send").string(), {"--version"});
    EXPECT_EQ(version.exitCode, 0) << describe(version);
    // The shipped service runs the program from /usr/lib/postrix with the data folder as working
    // directory; each pattern ends in a newline so a longer value does not match.
    const std::string units = readText(root / "usr/lib/systemd/user/postrix.service");
    EXPECT_NE(units.find("ExecStart=/usr/lib/postrix/postrix\n"), std::string::npos) << units;
    EXPECT_NE(units.find("WorkingDirectory=/var/lib/postrix\n"), std::string::npos) << units;
}

// Each page renders without a warning, and postrix-send's page lists the exit statuses
// that its --help lists.
TEST(ManPages, RenderWithoutWarningsAndAgreeWithHelp)
{
    if (!have("man"))
        GTEST_SKIP() << "man-db is not installed (scripts/install-deps.sh installs it)";
    for (const char* page : {"postrix.1", "postrix-queue.1", "postrix-send.1"}) {
        // --warnings makes man report formatting problems on stderr, -l renders the built page
        // file directly, and MANWIDTH fixes the width at 80 columns.
        const auto r = runProgram("man", {"--warnings", "-l", std::string(POSTRIX_BINARY_DIR) + "/man/" + page + ".gz"},
                                  {.environment = {{"MANWIDTH", "80"}, {"MAN_KEEP_FORMATTING", ""}}});
        EXPECT_EQ(r.exitCode, 0) << page << "\n" << describe(r);
        EXPECT_EQ(r.err, "") << page;
        EXPECT_NE(r.out.find("NAME"), std::string::npos) << page;
        EXPECT_NE(r.out.find("SEE ALSO"), std::string::npos) << page;
    }
    // Exit statuses are gathered from both texts: in --help, a line of two spaces, one digit, two
    // spaces; in the page source, a .TP item whose .B line is a single digit.
    const std::string help = testenv::runTool("postrix-send", {"--help"}).out;
    const std::string page = readText(std::string(POSTRIX_SOURCE_DIR) + "/dist/man/postrix-send.1");
    std::set<std::string> inHelp, inPage;
    const std::regex helpLine(R"(\n  (\d)  )"), pageItem(R"(\n\.TP\n\.B (\d)\n)");
    for (std::sregex_iterator it(help.begin(), help.end(), helpLine), end; it != end; ++it)
        inHelp.insert((*it)[1]);
    for (std::sregex_iterator it(page.begin(), page.end(), pageItem), end; it != end; ++it)
        inPage.insert((*it)[1]);
    // Ten distinct single digits can only be 0 through 9, so --help lists every one of them.
    EXPECT_EQ(inHelp.size(), 10u);
    // Equal sets: a status added to one text and not the other fails here.
    EXPECT_EQ(inHelp, inPage);
}

// systemd-analyze checks the installed units as systemd would load them (their programs,
// folders and man pages exist); a path unit with a relative path is refused, one whose
// file does not exist yet is accepted (systemd waits for the file).
TEST_F(Installed, SystemdUnitsVerify)
{
    if (!have("systemd-analyze"))
        GTEST_SKIP() << "systemd is not installed (scripts/install-deps.sh installs it)";
    const fs::path units = prefix / "lib/systemd/user";
    // Runs systemd-analyze verify --user on the given files, with the private runtime folder and a
    // MANPATH that searches the installed pages first; the trailing colon appends the default
    // search path.
    const auto verify = [&](const std::vector<fs::path>& files) {
        std::vector<std::string> args{"verify", "--user"};
        for (const auto& f : files)
            args.push_back(f.string());
        return runProgram("systemd-analyze", args,
                          {.environment = {{"XDG_RUNTIME_DIR", runtime.string()},
                                           {"MANPATH", (prefix / "share/man").string() + ":"}}});
    };
    // The three installed units must verify with exit 0 and nothing on stderr.
    const auto good = verify({units / "postrix.service", units / "postrix.path", units / "postrix.timer"});
    EXPECT_EQ(good.exitCode, 0) << describe(good);
    EXPECT_EQ(good.err, "");

    const fs::path bad = scratch.dir() / "bad";
    fs::create_directories(bad);
    // The service is copied beside the changed path unit because a path unit starts the service of
    // the same name, and verify checks that it exists.
    fs::copy_file(units / "postrix.service", bad / "postrix.service");
    std::string path = readText(units / "postrix.path");
    const std::string original = path;
    // Replaces every PathModified line of the unit with a relative path, which verify refuses.
    path = std::regex_replace(original, std::regex("PathModified=.*"), "PathModified=ADAT/QuendralData.mdb");
    std::ofstream(bad / "postrix.path") << path;
    const auto relative = verify({bad / "postrix.path"});
    EXPECT_NE(relative.exitCode, 0);
    EXPECT_NE(relative.err.find("not absolute"), std::string::npos) << relative.err;

    // Built again from the original text; an absolute path to a file that does not exist passes
    // verify.
    path = std::regex_replace(original, std::regex("PathModified=.*"), "PathModified=/nonexistent/ADAT/Q.mdb");
    std::ofstream(bad / "postrix.path", std::ios::trunc) << path;
    const auto missing = verify({bad / "postrix.path"});
    EXPECT_EQ(missing.exitCode, 0) << describe(missing);
}

} // namespace
} // namespace postrix
