// The command line of one postrix-queue command, and reading the files it names.
#include "tools/postrix-queue/QueueTool.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace postrix::queuetool {

// Words are read from index from onward; a flag is stored with an empty value so that has() finds
// it.
Options parseOptions(const std::vector<std::string>& args, std::size_t from, const AcceptedOptions& accepted)
{
    const auto listed = [](const std::vector<std::string>& l, const std::string& s) {
        return std::find(l.begin(), l.end(), s) != l.end();
    };
    Options o;
    for (std::size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (listed(accepted.flags, a)) {
            o.values[a].push_back("");
            continue;
        }
        // A plain word becomes an argument only while fewer than accepted.arguments have been
        // taken; an extra one falls through and is reported as unknown.
        if (!a.starts_with("--") && o.arguments.size() < accepted.arguments) {
            o.arguments.push_back(a);
            continue;
        }
        if (!listed(accepted.withValue, a))
            throw UsageError("unknown argument: " + a);
        // An option needing a value as the last word is rejected rather than read past the end.
        if (i + 1 >= args.size())
            throw UsageError(a + " needs a value");
        // A second use is rejected unless the option is repeatable; Options::get still returns
        // only the first value.
        if (o.has(a) && !listed(accepted.repeatable, a))
            throw UsageError(a + " given twice");
        o.values[a].push_back(args[++i]);
    }
    if (o.arguments.size() < accepted.arguments)
        throw UsageError("missing argument");
    return o;
}

std::string readWholeFile(const std::string& path)
{
    // Binary mode keeps CR bytes, so a file's CRLF line ends reach the caller unchanged.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string readPasswordFile(const std::string& path)
{
    std::string password;
    try {
        password = readWholeFile(path);
    } catch (const std::exception&) {
        throw std::runtime_error("--password-file: cannot read " + path + "; nothing changed");
    }
    // Only trailing CR and LF go, e.g. "secret\r\n" gives "secret"; line ends inside the text
    // stay.
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
        password.pop_back();
    return password;
}

} // namespace postrix::queuetool
