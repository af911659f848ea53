// Where the integration tests find the real servers that the CTest fixtures `postfix`
// and `postgres` start (tests/servers/*.sh), and helpers to read what Postfix delivered.
// Every value has the default the scripts use and follows the same environment
// variable, so a test and the server it talks to never disagree.
//
// Postfix on 127.0.0.1 (fixture `postfix`):
//   smtpPortAuth()        10025  AUTH PLAIN LOGIN CRAM-MD5 in clear, no STARTTLS
//   smtpPortStartTls()    10587  STARTTLS offered, AUTH only after it
//   smtpPortImplicitTls() 10465  TLS from the first byte, AUTH offered
//   smtpPortNoAuth()      10026  neither STARTTLS nor AUTH
// Every recipient of every domain is accepted (no AUTH needed from loopback) and each
// recipient's copy lands as one file in deliveredMailDir(). Postfix prepends
// Return-Path, X-Original-To, Delivered-To and Received, stores LF line ends and
// removes dot-stuffing; nothing else in the message changes.
// The server certificate names localhost and 127.0.0.1 and chains to caFile().
//
// PostgreSQL on 127.0.0.1:55432 (fixture `postgres`): superuser `postrix`/`postrix-test`.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace postrix::testenv {

inline constexpr const char* kLoopback = "127.0.0.1";

int smtpPortAuth();        // POSTRIX_SMTP_PORT_AUTH
int smtpPortStartTls();    // POSTRIX_SMTP_PORT_STARTTLS
int smtpPortImplicitTls(); // POSTRIX_SMTP_PORT_TLS
int smtpPortNoAuth();      // POSTRIX_SMTP_PORT_NOAUTH

std::string saslUser();     // POSTRIX_SASL_USER, "postrix" (also accepted as user@realm)
std::string saslRealm();    // POSTRIX_SASL_REALM, "postrix.test"
std::string saslPassword(); // POSTRIX_SASL_PASSWORD, "postrix-secret"

std::filesystem::path postfixDir();       // POSTRIX_POSTFIX_DIR, /tmp/postrix-postfix
std::filesystem::path deliveredMailDir(); // <postfixDir>/mail/catchall/new
std::filesystem::path caFile();           // test CA that signed the server certificate
std::filesystem::path serverCertFile();   // leaf for localhost / 127.0.0.1
std::filesystem::path serverKeyFile();    // its unencrypted key

// A token unique across processes and calls (prefix, pid, time, counter), to put in a
// Subject or Message-ID so a test finds its own delivered mail among everyone else's.
std::string uniqueToken(std::string_view prefix = "postrix");

// Waits until at least `count` delivered files hold `token` verbatim in their header
// block, or until `timeout`; returns those found (sorted), so a test asserts the size.
// The token must be plain ASCII where it stands (an RFC 2047-encoded subject hides it).
std::vector<std::filesystem::path> waitForDelivered(std::string_view token, std::size_t count = 1,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

std::string readFileBytes(const std::filesystem::path& file);

std::string pgHost();     // POSTRIX_PG_HOST, 127.0.0.1
int pgPort();             // POSTRIX_PG_PORT, 55432
std::string pgUser();     // POSTRIX_PG_USER, "postrix"
std::string pgPassword(); // POSTRIX_PG_PASSWORD, "postrix-test"
// A libpq keyword/value connection string for the test server (values quoted).
std::string pgConnInfo(std::string_view dbname = "postgres");

} // namespace postrix::testenv
