// The exit status of postrix-send: one number for each kind of failure, the same in every
// version, so that scripts can tell "the password is wrong" from "the server is down".
//
// Promises: the kind is decided from ClassifyResult (smtp/ResultCode.h) and the request
// that failed, never from the text of a reply; every code a request can end with has
// exactly one status; the table in usageText(), postrix-send(1) and the README lists
// the same numbers.
#pragma once

#include "smtp/SmtpTypes.h"

#include <cstdint>
#include <string_view>

namespace postrix::sendtool {

enum class ExitStatus : int {
    Accepted = 0,        // every message accepted (or the file or size produced)
    Failure = 1,         // none of the kinds below: a reply without a code, a refused call
    Usage = 2,           // a bad command line, an address that is not one
    LocalFile = 3,       // an input file missing or unreadable, --to-file not writable
    NameResolution = 4,  // the server's name was not found (11001 and its kin)
    Connection = 5,      // refused, timed out, unreachable, or lost (10061, 10060, 10004, ...)
    Tls = 6,             // STARTTLS refused, TLS handshake or certificate verification failed
    AuthRefused = 7,     // the login was refused (535), or the server wants one (530)
    ServerTransient = 8, // the server refused for now (4xx): try again later
    ServerPermanent = 9, // the server refused for good (5xx)
};

// The status for a run whose request `failed` ended with `code` (0: Accepted).
ExitStatus ExitStatusFor(TSmtpRequest failed, std::uint16_t code, TSmtpSslType tls);

// A few words for the kind, shown with the failure ("authentication refused").
std::string_view ExitStatusName(ExitStatus status);

} // namespace postrix::sendtool
