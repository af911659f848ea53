// The steps init prints after its work. The folder the program runs in is where PEM/
// resolves from the tool's own folder (a link into the data folder in an installed
// layout, the program folder in a one-folder deployment).
#include "tools/postrix-queue/QueueTool.h"

#include "dispatch/ClientPem.h"
#include "platform/os/SystemInfo.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace postrix::queuetool {
namespace {

namespace fs = std::filesystem;

// The files that PathModified= names in a unit file, after `watched` (an empty value
// clears the list, as systemd reads it).
void readPathModified(const fs::path& unit, std::vector<std::string>& watched)
{
    // A file that cannot be opened yields no lines and leaves watched unchanged.
    std::ifstream in(unit);
    constexpr std::string_view key = "PathModified=";
    for (std::string line; std::getline(in, line);) {
        // Only lines that begin exactly with the key count; leading spaces are not trimmed and the
        // section is not checked.
        if (line.rfind(key, 0) != 0)
            continue;
        const std::string value = line.substr(key.size());
        // The lines "PathModified=/a", "PathModified=" and "PathModified=/b" leave only /b.
        if (value.empty())
            watched.clear();
        else
            watched.push_back(value);
    }
}

// What the installed postrix.path watches, with the user's drop-ins applied; empty when
// the unit is not installed beside this tool.
std::vector<std::string> pathUnitWatches(const fs::path& programFolder)
{
    std::vector<std::string> watched;
    // The unit is looked for beside programFolder, e.g. an executable in A/B/C gives programFolder
    // A/B and the unit A/systemd/user/postrix.path.
    const fs::path unit = programFolder.parent_path() / "systemd/user/postrix.path";
    std::error_code ec;
    if (!fs::exists(unit, ec))
        return watched;
    readPathModified(unit, watched);
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // A non-empty XDG_CONFIG_HOME wins; otherwise HOME/.config is used; with neither set, no
    // drop-ins are read.
    const fs::path dropIns = configHome && *configHome ? fs::path(configHome) / "systemd/user/postrix.path.d"
                             : home                    ? fs::path(home) / ".config/systemd/user/postrix.path.d"
                                                       : fs::path();
    std::vector<fs::path> confs;
    if (!dropIns.empty() && fs::is_directory(dropIns, ec))
        for (const auto& entry : fs::directory_iterator(dropIns, ec))
            if (entry.path().extension() == ".conf")
                confs.push_back(entry.path());
    // Drop-ins are applied in sorted path order, each after the unit, so a later file can clear or
    // extend what earlier ones set.
    std::sort(confs.begin(), confs.end());
    for (const auto& conf : confs)
        readPathModified(conf, watched);
    return watched;
}

bool sameFile(const std::string& a, const std::string& b)
{
    std::error_code ec;
    // weakly_canonical also works on paths that do not exist, so a queue file not yet written
    // still compares.
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

void printPathUnitNote(const Targets& t, const fs::path& programFolder)
{
    const std::vector<std::string> watched = pathUnitWatches(programFolder);
    if (watched.empty())
        return;
    if (t.server) {
        std::cout << "     The queue is on a database server: postrix.timer starts the program every few minutes;\n"
                     "     postrix.path has no file to watch.\n";
        return;
    }
    // If any watched path is the queue file, there is nothing to note.
    if (std::any_of(watched.begin(), watched.end(), [&](const std::string& w) { return sameFile(w, t.savedDataFile); }))
        return;
    std::error_code ec;
    // Only the first watched path is named; the advice clears the list and then sets the queue
    // file as its only entry.
    std::cout << "     Note: postrix.path watches " << watched.front() << ", but this site's queue is "
              << fs::weakly_canonical(t.savedDataFile, ec).string() << ".\n"
              << "     Point it there: systemctl --user edit postrix.path, and write\n"
              << "       [Path]\n       PathModified=\n       PathModified="
              << fs::weakly_canonical(t.savedDataFile, ec).string() << "\n";
}

} // namespace

void printNextSteps(const Targets& t)
{
    std::error_code ec;
    // programFolder is the parent of the executable's folder; because weakly_canonical resolves
    // links, runFolder is the parent of wherever PEM really points.
    const fs::path programFolder = fs::weakly_canonical(fs::path(ExecutableFolder()).parent_path(), ec);
    const fs::path pem = fs::weakly_canonical(fs::path(ExecutableFolder()) / "PEM", ec);
    const fs::path runFolder = pem.parent_path();

    std::cout << "\nNext:\n"
              << "  1. Check the SMTP settings:   postrix-queue settings\n"
              << "     change them with --server --port --user --password-file --from --local-port\n"
              << "  2. TLS files in " << pem.string() << "/:\n";
    bool missing = false;
    // Each file is looked for relative to runFolder, and every missing one is listed before the
    // advice.
    for (const char* file : {kClientKeyFile, kClientCertFile})
        if (!fs::exists(runFolder / file, ec)) {
            std::cout << "     missing " << file << "\n";
            missing = true;
        }
    if (missing)
        std::cout << "     make the client key and certificate there:\n"
                  << "       cd " << runFolder.string() << " && " << ClientPemCommand() << "\n"
                  << "     (it asks for a pass phrase: give PemPassPhrase of [Email] in "
                  << fs::weakly_canonical(t.iniFile, ec).string() << ", default bluekite)\n";
    std::cout << "     TrustedCABundle.pem: the CA that signed the server's certificate (or VerifyPeer=0 in [Email])\n"
              << "  3. Queue a test mail:         postrix-queue add --to you@example.com --subject Test --body Hello\n"
              << "  4. Send it:                   cd " << runFolder.string() << " && postrix\n"
              << "     or let systemd start it:   systemctl --user enable --now postrix.path postrix.timer\n";
    printPathUnitNote(t, programFolder);
}

} // namespace postrix::queuetool
