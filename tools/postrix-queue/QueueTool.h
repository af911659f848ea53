// What the commands of postrix-queue share: the parsed options of one command, the
// databases the program reads (found through Quendral.ini exactly as the program finds
// them), and the errors that decide the exit code (UsageError: 2, anything else: 1).
//
// Each command lives in a file of its own (InitCommand.cpp, AddCommand.cpp, ...) and is
// listed once in main.cpp's command table with the options it accepts.
#pragma once

#include "data/Connection.h"
#include "data/DeliveryJournal.h"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace postrix::queuetool {

// A bad command line: main prints the text with the usage and exits with 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Options of one command: each name may appear once, except those listed as repeatable;
// words that are not options are kept in order as the command's arguments.
struct Options {
    std::map<std::string, std::vector<std::string>> values;
    std::vector<std::string> arguments;
    std::optional<std::string> get(const std::string& name) const
    {
        const auto it = values.find(name);
        return it == values.end() ? std::nullopt : std::optional(it->second.front());
    }
    bool has(const std::string& name) const { return values.count(name) != 0; }
};

// What a command accepts.
struct AcceptedOptions {
    std::vector<std::string> withValue;
    std::vector<std::string> flags;
    std::vector<std::string> repeatable;
    std::size_t arguments = 0; // exactly this many plain words
};

Options parseOptions(const std::vector<std::string>& args, std::size_t from, const AcceptedOptions& accepted);

std::string readWholeFile(const std::string& path);
// The SMTP password of a --password-file: the file without its trailing line ends. A
// file that cannot be read raises, naming the option and the file.
std::string readPasswordFile(const std::string& path);

// Where the program's databases are, read from Quendral.ini as the program reads it.
struct Targets {
    std::string iniFile;
    bool server = false;
    std::string dataPath;
    std::string savedDataFile;
    std::string configFile;
    std::string configPassword;
    std::string saPwd;
    std::string serverName;
    std::string serverDatabase;
    JournalPlace journal;
};

Targets readTargets(const std::string& iniFile);

// Opens the saved-data database; with `create`, makes the file or server database first.
void openSavedData(const Targets& t, TDbConnection& cn, bool create);
// Makes an empty database file (and its folder) when it does not exist yet.
void ensureFile(const std::string& file, const std::string& connectionString);

// The commands; each returns the exit code.
int runInit(const Targets& t, const Options& o);
int runAdd(const Targets& t, const Options& o);
int runList(const Targets& t, const Options& o);
int runRequeue(const Targets& t, const Options& o);
int runSettings(const Targets& t, const Options& o);

// What init says after its work: the settings, the TLS files, a test mail, and how the
// program is started (with a note when postrix.path watches another file than the queue).
void printNextSteps(const Targets& t);

} // namespace postrix::queuetool
