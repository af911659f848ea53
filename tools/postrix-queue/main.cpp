// postrix-queue: does what Quendral does to the mail queue, for operators, demos and
// tests. It reads the same Quendral.ini as the program and reaches the same databases:
//   init   creates SentEmail and Settings (with one row of SMTP values) when missing
//   add    queues one mail (sent now, not processed) and prints its ID
//   list      prints the queue with each row's delivery status (--pending, --failed, --json)
//   requeue   puts a row back into the queue and clears its retry schedule
//   settings  shows the SMTP settings (password masked) and sets those given
//   help      prints the usage
// It never writes to Quendral.ini. Exit codes: 0 done, 1 failed, 2 wrong usage.
#include "PostrixVersion.h"
#include "data/QuendralConfig.h"
#include "platform/os/SystemInfo.h"
#include "tools/postrix-queue/QueueTool.h"

#include <filesystem>
#include <iostream>

namespace postrix::queuetool {
namespace {

constexpr const char* kUsage =
    "usage: postrix-queue [--ini FILE] init [--smtp-host HOST] [--smtp-port PORT] [--smtp-user USER]\n"
    "                                       [--smtp-password-file FILE] [--local-port PORT] [--from ADDR]\n"
    "       postrix-queue [--ini FILE] add --to ADDR --subject TEXT [--body TEXT | --body-file FILE]\n"
    "                                      [--attach PATH]...\n"
    "       postrix-queue [--ini FILE] list [--pending] [--failed] [--json]\n"
    "       postrix-queue [--ini FILE] requeue ID\n"
    "       postrix-queue [--ini FILE] settings [--server HOST] [--port PORT] [--user USER]\n"
    "                                           [--password-file FILE] [--from ADDR] [--local-port PORT]\n"
    "       postrix-queue help | --help | --version\n"
    "Without --ini, Quendral.ini is looked for beside this program, then at ../Quendral.ini.\n"
    "list shows beside each row its delivery status (pending, deferred, delivered, refused),\n"
    "attempts, last reply and next attempt; --failed keeps the refused and deferred rows;\n"
    "--json prints one array of objects with the keys id, to, subject, processed, status,\n"
    "attempts, last_code, last_reply and next_attempt (ISO 8601 or null).\n"
    "Exit codes: 0 done, 1 failed, 2 wrong usage.\n";

struct Command {
    const char* name;
    AcceptedOptions options;
    int (*run)(const Targets&, const Options&);
};

const std::vector<Command>& commands()
{
    static const std::vector<Command> table{
        {"init",
         {{"--smtp-host", "--smtp-port", "--smtp-user", "--smtp-password-file", "--local-port", "--from"}, {}, {}},
         runInit},
        {"add", {{"--to", "--subject", "--body", "--body-file", "--attach"}, {}, {"--attach"}}, runAdd},
        {"list", {{}, {"--pending", "--failed", "--json"}, {}}, runList},
        {"requeue", {{}, {}, {}, 1}, runRequeue},
        {"settings",
         {{"--server", "--port", "--user", "--password-file", "--from", "--local-port"}, {}, {}},
         runSettings},
    };
    return table;
}

int run(const std::vector<std::string>& args)
{
    if (args.size() == 2 && args[1] == "--version") {
        std::cout << "postrix-queue " << kPostrixVersion << "\n";
        return 0;
    }
    std::size_t i = 1;
    std::optional<std::string> iniFile;
    if (i < args.size() && args[i] == "--ini") {
        if (i + 1 >= args.size())
            throw UsageError("--ini needs a value");
        iniFile = args[i + 1];
        i += 2;
    }
    if (i >= args.size())
        throw UsageError("no command given");
    const std::string name = args[i++];
    if (name == "help" || name == "--help" || name == "-h") {
        std::cout << kUsage;
        return 0;
    }
    const Command* command = nullptr;
    for (const Command& c : commands())
        if (name == c.name)
            command = &c;
    if (!command)
        throw UsageError("unknown command: " + name);
    const Options o = parseOptions(args, i, command->options);
    if (!iniFile)
        iniFile = LocateQuendralIni(ExecutableFolder());
    if (!iniFile || !std::filesystem::exists(*iniFile))
        throw std::runtime_error("Ini file not found");
    return command->run(readTargets(*iniFile), o);
}

} // namespace
} // namespace postrix::queuetool

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv, argv + argc);
    try {
        return postrix::queuetool::run(args);
    } catch (const postrix::queuetool::UsageError& e) {
        std::cerr << "postrix-queue: " << e.what() << "\n" << postrix::queuetool::kUsage;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "postrix-queue: " << e.what() << "\n";
        return 1;
    }
}
