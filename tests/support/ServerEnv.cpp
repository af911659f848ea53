// Values and delivered-mail lookup for the integration test servers (see ServerEnv.h).
#include "support/ServerEnv.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace postrix::testenv {
namespace {

// An empty variable counts as unset, so the fallback is used.
std::string envOr(const char* name, std::string_view fallback)
{
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : std::string(fallback);
}

// std::stoi takes leading digits only, so "10025x" gives 10025. A value with no leading number, or
// one outside the int range, throws invalid_argument naming the variable.
int envOr(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    if (!v || !*v)
        return fallback;
    try {
        return std::stoi(v);
    } catch (const std::exception&) {
        throw std::invalid_argument(std::string(name) + " is not a port number: " + v);
    }
}

// The header block is all the lookup needs, and some messages are tens of megabytes.
std::string readHeaderBlock(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::string head;
    std::string line;
    // Reading stops at the first empty line (bare LF or CR LF files) or once 1 MiB has been
    // collected. getline removes the LF, and each line gets one back.
    while (head.size() < 1024 * 1024 && std::getline(in, line)) {
        if (line.empty() || line == "\r")
            break;
        head += line;
        head += '\n';
    }
    return head;
}

std::string quoteConnValue(std::string_view v)
{
    // Wraps the value in single quotes and backslash-escapes quotes and backslashes, following the
    // libpq keyword/value rule: it's becomes 'it\'s'.
    std::string out = "'";
    for (char c : v) {
        if (c == '\'' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "'";
}

} // namespace

int smtpPortAuth() { return envOr("POSTRIX_SMTP_PORT_AUTH", 10025); }
int smtpPortStartTls() { return envOr("POSTRIX_SMTP_PORT_STARTTLS", 10587); }
int smtpPortImplicitTls() { return envOr("POSTRIX_SMTP_PORT_TLS", 10465); }
int smtpPortNoAuth() { return envOr("POSTRIX_SMTP_PORT_NOAUTH", 10026); }

std::string saslUser() { return envOr("POSTRIX_SASL_USER", "postrix"); }
std::string saslRealm() { return envOr("POSTRIX_SASL_REALM", "postrix.test"); }
std::string saslPassword() { return envOr("POSTRIX_SASL_PASSWORD", "postrix-secret"); }

std::filesystem::path postfixDir() { return envOr("POSTRIX_POSTFIX_DIR", "/tmp/postrix-postfix"); }
std::filesystem::path deliveredMailDir() { return postfixDir() / "mail" / "catchall" / "new"; }
std::filesystem::path caFile() { return postfixDir() / "certs" / "ca.pem"; }
std::filesystem::path serverCertFile() { return postfixDir() / "certs" / "server.pem"; }
std::filesystem::path serverKeyFile() { return postfixDir() / "certs" / "server.key"; }

std::string uniqueToken(std::string_view prefix)
{
    // The counter keeps calls within one process distinct even in the same microsecond; the salt
    // adds a random part, cut to five digits, chosen once per process.
    static std::atomic<unsigned> counter{0};
    static const unsigned salt = std::random_device{}();
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) + "-" +
           std::to_string(salt % 100000) + "-" + std::to_string(++counter);
}

std::vector<std::filesystem::path> waitForDelivered(std::string_view token, std::size_t count,
                                                    std::chrono::milliseconds timeout)
{
    namespace fs = std::filesystem;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<fs::path> found;
    // Each round rescans the whole folder and re-reads every header block, then sleeps 50 ms; a
    // missing folder sets ec and gives an empty round.
    for (;;) {
        found.clear();
        std::error_code ec;
        for (fs::directory_iterator it(deliveredMailDir(), ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_regular_file() && readHeaderBlock(it->path()).find(token) != std::string::npos)
                found.push_back(it->path());
        }
        // At the deadline whatever was found is returned, possibly fewer than count, so the caller
        // checks the size.
        if (found.size() >= count || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Sorting by path keeps the order independent of directory iteration.
    std::sort(found.begin(), found.end());
    return found;
}

std::string readFileBytes(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    // Unlike the header lookup, a file that cannot be opened throws instead of giving an empty
    // string.
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string pgHost() { return envOr("POSTRIX_PG_HOST", kLoopback); }
int pgPort() { return envOr("POSTRIX_PG_PORT", 55432); }
std::string pgUser() { return envOr("POSTRIX_PG_USER", "postrix"); }
std::string pgPassword() { return envOr("POSTRIX_PG_PASSWORD", "postrix-test"); }

std::string pgConnInfo(std::string_view dbname)
{
    // connect_timeout=5 limits each connection attempt to five seconds. Every value is quoted, for
    // example dbname='postgres' with the default.
    return "host=" + quoteConnValue(pgHost()) + " port=" + std::to_string(pgPort()) +
           " user=" + quoteConnValue(pgUser()) + " password=" + quoteConnValue(pgPassword()) +
           " dbname=" + quoteConnValue(dbname) + " connect_timeout=5";
}

} // namespace postrix::testenv
