// The command line of postrix-send: what it accepts, the checks that refuse a bad
// combination before anything is sent, and the reading of the secret files.
//
// Promises: parseOptions either returns a complete, consistent set of options or raises
// UsageError (a bad command line, an address that is not one) or FileError (an input file
// missing or unreadable) with a text that names the offending option, value or file; it
// never takes a password from the command line (only --password-file), every address has
// passed the checks of Addresses.h, and every file the send will need (body, attachments,
// password, TLS files) has been found readable by the time it returns.
#pragma once

#include "smtp/SmtpTypes.h"

#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

namespace postrix::sendtool {

// A bad command line; main prints the text with the usage and exits with 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An input file that is missing or unreadable; main prints the text and exits with 3.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The name that stands for standard input (--body-file) or standard output (--to-file).
inline constexpr const char* kStdStream = "-";

struct SendOptions {
    bool help = false;
    bool version = false;

    std::string host;
    int port = 25;
    TSmtpSslType tls = TSmtpSslType::smtpTlsNone;
    TSmtpAuthType auth = TSmtpAuthType::smtpAuthNone;
    std::string user;
    std::string password; // the first line of --password-file (a token for the OAuth mechanisms)

    std::string from;
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::vector<std::string> bcc; // envelope only: no header names them
    std::string subject;
    std::string body; // bytes of --body-file, or of standard input (no --body-file, or "-")
    std::vector<std::string> attach;
    std::string charset = "utf-8";

    std::string caFile;
    std::string caPath;
    bool noVerify = false;
    std::string certFile;
    std::string keyFile;
    std::string passPhrase; // the first line of --pass-phrase-file

    int count = 1;
    bool reconnect = false; // each of the --count messages on a new connection
    // The SMTP extensions, each used when the server announces it (on unless turned off).
    bool pipelining = true;
    bool chunking = true;
    bool envelopeParams = true; // SIZE=, BODY=8BITMIME, SMTPUTF8
    std::string toFile;         // "-": standard output
    bool calcSize = false;
    int timeout = 60; // seconds without progress; 0 waits for ever
    // --verbose given once: commands, replies and the message's header lines; twice:
    // every line of the message too. Login secrets are masked at every level.
    int verbose = 0;
    bool progress = false;

    // True when the run talks to a server (neither --to-file nor --calc-size).
    bool sends() const { return toFile.empty() && !calcSize; }
};

// args excludes the program name. The body is read from `input` when --body-file is absent
// and the run composes a message.
SendOptions parseOptions(const std::vector<std::string>& args, std::istream& input);

// The option summary printed by --help and after a usage error.
const char* usageText();

} // namespace postrix::sendtool
