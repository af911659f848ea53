// Parsing and checking of the postrix-send command line (see Options.h).
#include "tools/postrix-send/Options.h"

#include "tools/postrix-send/Addresses.h"

#include "smtp/AttachmentStream.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace postrix::sendtool {
namespace {

namespace fs = std::filesystem;

// The numbered exit-status table here matches the ExitStatus enumerators 0 to 9.
const char* const kUsage = "Usage: postrix-send --host H --from ADDR --to LIST [options]\n"
                           "       postrix-send --to-file OUT | --calc-size --from ADDR --to LIST [options]\n"
                           "\n"
                           "Connection:\n"
                           "  --host H              SMTP server\n"
                           "  --port P              server port (default 25)\n"
                           "  --tls MODE            none | starttls | implicit (default none)\n"
                           "  --timeout S           give up after S seconds without progress (default 60, 0 = never)\n"
                           "Login:\n"
                           "  --auth MECH           none | plain | login | cram-md5 | cram-sha1 | ntlm | auto |\n"
                           "                        xoauth2 | oauthbearer (default none)\n"
                           "  --user U              login name\n"
                           "  --password-file F     first line of F is the password (the bearer token for\n"
                           "                        xoauth2 and oauthbearer); never given on the command line\n"
                           "TLS:\n"
                           "  --ca-file F           trusted CA certificates (PEM bundle)\n"
                           "  --ca-path D           trusted CA directory (default /etc/ssl/certs when verifying\n"
                           "                        and no --ca-file is given)\n"
                           "  --no-verify           accept any server certificate\n"
                           "  --cert F              client certificate (PEM); needs --key\n"
                           "  --key F               client private key (PEM)\n"
                           "  --pass-phrase-file F  first line of F decrypts --key\n"
                           "Message:\n"
                           "  --from ADDR           envelope sender and From header\n"
                           "  --to LIST             recipients, separated by ',' or ';' (repeatable); each\n"
                           "                        local@domain or Name <local@domain>\n"
                           "  --cc LIST             copy recipients (repeatable)\n"
                           "  --bcc LIST            blind copy recipients: envelope only (repeatable)\n"
                           "  --subject TEXT        subject\n"
                           "  --body-file F         message text; - or none: standard input\n"
                           "  --attach FILE         attachment (repeatable)\n"
                           "  --charset NAME        charset of the message (default utf-8)\n"
                           "Run:\n"
                           "  --count N             send the message N times over one connection (RSET only after\n"
                           "                        a refused message, which ends the run)\n"
                           "  --reconnect           send each of the --count messages on a new connection\n"
                           "  --no-pipelining       send each command after the reply to the one before\n"
                           "  --no-chunking         send the message with DATA even where BDAT is offered\n"
                           "  --no-envelope-params  no SIZE=, BODY=8BITMIME or SMTPUTF8 on MAIL FROM\n"
                           "  --to-file OUT         write the composed message to OUT (- : standard output)\n"
                           "                        instead of sending it\n"
                           "  --calc-size           print the size of the DATA transfer and exit\n"
                           "  --verbose             show the SMTP dialogue on stderr: commands, replies, the\n"
                           "                        message's header lines and its size; twice: every line\n"
                           "                        (login lines masked)\n"
                           "  --progress            show a progress bar on stderr while the message is sent\n"
                           "  --help                this text\n"
                           "  --version             the version\n"
                           "\n"
                           "Prints one line per finished request (name and code) on stdout (on stderr with\n"
                           "--to-file -); a failure also names its code, the server's text and its kind on stderr.\n"
                           "Exit status:\n"
                           "  0  every message accepted (or the file or size produced)\n"
                           "  1  another failure (a reply without a code, a call the client refused)\n"
                           "  2  bad command line, or an address that is not one\n"
                           "  3  local file error: an input file missing or unreadable, --to-file not writable\n"
                           "  4  the server's name was not found\n"
                           "  5  connection refused, timed out or lost\n"
                           "  6  TLS failed: STARTTLS refused, handshake or certificate verification failed\n"
                           "  7  authentication refused (535), or required by the server (530)\n"
                           "  8  refused by the server for now (4xx): try again later\n"
                           "  9  refused by the server (5xx)\n";

// Takes the text up to the first '\n' and drops one trailing '\r'. For "secret\r\nnext" the result
// is "secret". Text without a newline is returned whole, and an empty first line gives "".
std::string firstLine(const std::string& text)
{
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// Files the client opens later (attachments, TLS files) must at least open now; they are
// not read here, so a large attachment costs no memory before it is streamed.
std::ifstream openFile(const std::string& option, const std::string& name)
{
    // The error_code overloads keep filesystem errors from throwing. When exists cannot decide, it
    // reports false, so the name is reported as not found.
    std::error_code ec;
    if (!fs::exists(name, ec))
        throw FileError(option + ": file not found: " + name);
    if (fs::is_directory(name, ec))
        throw FileError(option + ": is a directory: " + name);
    // Binary mode keeps the bytes unchanged for readFile.
    std::ifstream in(name, std::ios::binary);
    if (!in.is_open())
        throw FileError(option + ": cannot read " + name);
    return in;
}

// Reads the whole file into memory. bad() after the copy signals a read error, and an empty file
// yields "".
std::string readFile(const std::string& option, const std::string& name)
{
    std::ifstream in = openFile(option, name);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad())
        throw FileError(option + ": cannot read " + name);
    return bytes.str();
}

// An empty name means the option was not given, so nothing is checked. The stream returned by
// openFile is discarded, which closes it again.
void requireReadable(const std::string& option, const std::string& name)
{
    if (!name.empty())
        openFile(option, name);
}

// The whole text must be consumed by from_chars. "25x", " 25", "+25" and "" are refused, and a
// number outside int sets ec. For example, "--port 70000" is out of 1..65535, so it raises
// UsageError with the range.
int parseInt(const std::string& option, const std::string& text, int min, int max)
{
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < min || value > max)
        throw UsageError(option + ": expected a number from " + std::to_string(min) + " to " + std::to_string(max) +
                         ", got '" + text + "'");
    return value;
}

// Matches exactly and case-sensitively. The error lists the accepted names in the map's sorted key
// order, for example "implicit, none, starttls".
template <typename T>
T parseChoice(const std::string& option, const std::string& text, const std::map<std::string, T>& choices)
{
    if (const auto it = choices.find(text); it != choices.end())
        return it->second;
    std::string names;
    for (const auto& [name, value] : choices)
        names += (names.empty() ? "" : ", ") + name;
    throw UsageError(option + ": unknown value '" + text + "' (one of " + names + ")");
}

const std::map<std::string, TSmtpSslType> kTlsModes{
    {"none", TSmtpSslType::smtpTlsNone},
    {"starttls", TSmtpSslType::smtpTlsExplicit},
    {"implicit", TSmtpSslType::smtpTlsImplicit},
};

const std::map<std::string, TSmtpAuthType> kAuthTypes{
    {"none", TSmtpAuthType::smtpAuthNone},
    {"plain", TSmtpAuthType::smtpAuthPlain},
    {"login", TSmtpAuthType::smtpAuthLogin},
    {"cram-md5", TSmtpAuthType::smtpAuthCramMD5},
    {"cram-sha1", TSmtpAuthType::smtpAuthCramSha1},
    {"ntlm", TSmtpAuthType::smtpAuthNtlm},
    {"auto", TSmtpAuthType::smtpAuthAutoSelect},
    {"xoauth2", TSmtpAuthType::smtpAuthXOAuth2},
    {"oauthbearer", TSmtpAuthType::smtpAuthOAuthBearer},
};

// Holds file names that are only read after every usage check. bodyGiven tells an absent
// --body-file apart from one that was given.
struct RawFiles {
    std::string passwordFile;
    std::string passPhraseFile;
    std::string bodyFile;
    bool bodyGiven = false;
};

// Checks run in this order, and the first failure is the message shown. When sends() is false,
// every connection option must keep its default, and any --count other than 1 counts as given.
// When sends() is true, --host is required.
void checkCombinations(const SendOptions& o, const RawFiles& f)
{
    if (o.calcSize && !o.toFile.empty())
        throw UsageError("--calc-size and --to-file exclude each other");
    if (o.to.empty() && o.cc.empty() && o.bcc.empty())
        throw UsageError("--to: at least one recipient is needed");
    if (o.from.empty())
        throw UsageError("--from is needed");
    if (!o.sends()) {
        if (!o.host.empty() || o.tls != TSmtpSslType::smtpTlsNone || o.auth != TSmtpAuthType::smtpAuthNone ||
            o.count != 1 || o.progress || o.reconnect)
            throw UsageError("--to-file and --calc-size make no connection: --host, --tls, --auth, --count, "
                             "--reconnect and --progress do not apply");
    } else if (o.host.empty()) {
        throw UsageError("--host is needed");
    }
    // Any TLS file or verification option requires --tls starttls or implicit.
    const bool tlsFiles = !o.caFile.empty() || !o.caPath.empty() || o.noVerify || !o.certFile.empty() ||
                          !o.keyFile.empty() || !f.passPhraseFile.empty();
    if (tlsFiles && o.tls == TSmtpSslType::smtpTlsNone)
        throw UsageError("--ca-file, --ca-path, --no-verify, --cert, --key and --pass-phrase-file need --tls "
                         "starttls or implicit");
    // Both of --cert and --key must be given, or neither.
    if (o.certFile.empty() != o.keyFile.empty())
        throw UsageError("--cert and --key go together");
    if (!f.passPhraseFile.empty() && o.keyFile.empty())
        throw UsageError("--pass-phrase-file needs --key");
    // Without --auth, --user and --password-file are refused. With --auth, both are required, and
    // the message says "token" for xoauth2 and oauthbearer.
    if (o.auth == TSmtpAuthType::smtpAuthNone) {
        if (!o.user.empty() || !f.passwordFile.empty())
            throw UsageError("--user and --password-file need --auth");
    } else {
        if (o.user.empty())
            throw UsageError(
                "--auth " +
                std::string(o.auth == TSmtpAuthType::smtpAuthXOAuth2 || o.auth == TSmtpAuthType::smtpAuthOAuthBearer
                                ? "with a token"
                                : "with a password") +
                " needs --user");
        if (f.passwordFile.empty())
            throw UsageError("--auth needs --password-file (the password is never taken on the command line)");
    }
}

} // namespace

const char* usageText() { return kUsage; }

// Works in two phases. The loop only collects raw values. Afterwards, unless --help or --version
// was seen, it parses the choices, checks combinations and then addresses (usage errors, status
// 2), then reads or opens files (file errors, status 3). Unknown arguments still throw inside the
// loop, even with --help.
SendOptions parseOptions(const std::vector<std::string>& args, std::istream& input)
{
    SendOptions o;
    RawFiles f;
    // The modes stay as text until after the loop. The last one given wins, and a bad name is
    // reported only when neither --help nor --version was given.
    std::string tls = "none";
    std::string auth = "none";

    // Repeating a single-valued option overwrites the earlier value. --to, --cc, --bcc and
    // --attach append instead. Number limits are enforced at once: port 1..65535, count
    // 1..100000000, timeout 0..86400.
    const std::map<std::string, std::function<void(const std::string&)>> valued{
        {"--host", [&](const std::string& v) { o.host = v; }},
        {"--port", [&](const std::string& v) { o.port = parseInt("--port", v, 1, 65535); }},
        {"--tls", [&](const std::string& v) { tls = v; }},
        {"--auth", [&](const std::string& v) { auth = v; }},
        {"--user", [&](const std::string& v) { o.user = v; }},
        {"--password-file", [&](const std::string& v) { f.passwordFile = v; }},
        {"--from", [&](const std::string& v) { o.from = v; }},
        {"--to", [&](const std::string& v) { o.to.push_back(v); }},
        {"--cc", [&](const std::string& v) { o.cc.push_back(v); }},
        {"--bcc", [&](const std::string& v) { o.bcc.push_back(v); }},
        {"--subject", [&](const std::string& v) { o.subject = v; }},
        {"--body-file",
         [&](const std::string& v) {
             // Records that --body-file was given even when its value is the standard-stream name,
             // so the later test can tell the two apart.
             f.bodyFile = v;
             f.bodyGiven = true;
         }},
        {"--attach", [&](const std::string& v) { o.attach.push_back(v); }},
        {"--charset", [&](const std::string& v) { o.charset = v; }},
        {"--ca-file", [&](const std::string& v) { o.caFile = v; }},
        {"--ca-path", [&](const std::string& v) { o.caPath = v; }},
        {"--cert", [&](const std::string& v) { o.certFile = v; }},
        {"--key", [&](const std::string& v) { o.keyFile = v; }},
        {"--pass-phrase-file", [&](const std::string& v) { f.passPhraseFile = v; }},
        {"--count", [&](const std::string& v) { o.count = parseInt("--count", v, 1, 100000000); }},
        {"--to-file", [&](const std::string& v) { o.toFile = v; }},
        {"--timeout", [&](const std::string& v) { o.timeout = parseInt("--timeout", v, 0, 86400); }},
    };
    // Repeating a flag just sets it true again.
    const std::map<std::string, bool*> flags{
        {"--no-verify", &o.noVerify}, {"--calc-size", &o.calcSize}, {"--progress", &o.progress},
        {"--help", &o.help},          {"--version", &o.version},    {"--reconnect", &o.reconnect},
    };
    // Flags that switch a default off.
    const std::map<std::string, bool*> offFlags{
        {"--no-pipelining", &o.pipelining},
        {"--no-chunking", &o.chunking},
        {"--no-envelope-params", &o.envelopeParams},
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool inlineValue = false;
        // Only arguments starting with "--" are split, and only at the first '='. "--to=a=b@x"
        // gives name "--to" and value "a=b@x". A value taken from the next argument is never
        // examined for '='.
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            inlineValue = true;
        }
        if (const auto it = flags.find(name); it != flags.end()) {
            if (inlineValue)
                throw UsageError(name + " takes no value");
            *it->second = true;
        } else if (const auto ot = offFlags.find(name); ot != offFlags.end()) {
            if (inlineValue)
                throw UsageError(name + " takes no value");
            *ot->second = false;
        } else if (name == "--verbose") {
            if (inlineValue)
                throw UsageError(name + " takes no value");
            // Each --verbose raises the level by one; the second one shows every line.
            ++o.verbose;
        } else if (const auto vt = valued.find(name); vt != valued.end()) {
            // The next argument is taken as the value even if it starts with "--". "--subject
            // --help" sets the subject to "--help".
            if (!inlineValue) {
                if (i + 1 >= args.size())
                    throw UsageError(name + " needs a value");
                value = args[++i];
            }
            vt->second(value);
        } else if (name == "--password") {
            throw UsageError("--password is not accepted: put the password in a file and use --password-file");
        } else {
            // The message quotes the argument as written, including any inline value.
            throw UsageError("unknown argument '" + args[i] + "'");
        }
    }
    // Returns before any check, so help and version work without the otherwise required options.
    if (o.help || o.version)
        return o;

    o.tls = parseChoice("--tls", tls, kTlsModes);
    o.auth = parseChoice("--auth", auth, kAuthTypes);
    checkCombinations(o, f);
    // The option name for each message is chosen by comparing the list's address with the three
    // members.
    for (const auto* list : {&o.to, &o.cc, &o.bcc})
        for (const std::string& value : *list)
            CheckRecipientList(list == &o.to ? "--to" : list == &o.cc ? "--cc" : "--bcc", value);
    CheckSender("--from", o.from);

    // The password must have a non-empty first line. The pass phrase may be empty.
    if (!f.passwordFile.empty()) {
        o.password = firstLine(readFile("--password-file", f.passwordFile));
        if (o.password.empty())
            throw FileError("--password-file: the first line is empty: " + f.passwordFile);
    }
    if (!f.passPhraseFile.empty())
        o.passPhrase = firstLine(readFile("--pass-phrase-file", f.passPhraseFile));
    requireReadable("--ca-file", o.caFile);
    requireReadable("--cert", o.certFile);
    requireReadable("--key", o.keyFile);
    // The caPath test uses the throwing is_directory overload.
    if (!o.caPath.empty() && !fs::is_directory(o.caPath))
        throw FileError("--ca-path: directory not found: " + o.caPath);
    // A missing attachment skips the regular-file test, and requireReadable then reports it as not
    // found.
    for (const auto& file : o.attach) {
        // The client attaches regular files only; opening a FIFO here would wait for a writer.
        std::error_code ec;
        if (fs::exists(file, ec) && !IsAttachableFile(file))
            throw FileError("--attach: not a regular file: " + file);
        requireReadable("--attach", file);
    }

    // A named body file is read whole. When --body-file is absent or names the standard stream,
    // all of input is read into the body instead. An empty input gives an empty body.
    if (f.bodyGiven && f.bodyFile != kStdStream) {
        o.body = readFile("--body-file", f.bodyFile);
    } else {
        std::ostringstream all;
        all << input.rdbuf();
        o.body = all.str();
    }
    return o;
}

} // namespace postrix::sendtool
