// The session the program speaks (greeting, EHLO, STARTTLS, EHLO, AUTH LOGIN, MAIL FROM,
// RCPT TO, DATA, ".", QUIT) as a script of the fake SMTP server, with one fault placed at
// any of its stages, and the fake server that answers it with a real TLS upgrade.
//
//   FakePeer peer({ProgramSession({SessionFault::Stage::RcptTo, SessionFault::Action::Reply,
//                                  "451 4.3.0 try later"}),
//                  ProgramSession()});   // connection 0 fails, every later one succeeds
#pragma once

#include "support/FakeSmtpServer.h"

#include <string>
#include <vector>

namespace postrix::test {

struct SessionFault {
    enum class Stage { None, Greeting, Ehlo, StartTls, Ehlo2, Auth, MailFrom, RcptTo, Data, Dot, Quit };
    enum class Action {
        Reply,         // `reply` instead of the good reply, then nothing more is said
        ReplyThenDrop, // `reply`, then the connection is closed
        Drop,          // the connection is closed where the reply would be; at Auth after
                       // the user name, at Dot after two lines of the message
        Stall,         // nothing is ever said again
        Delay          // the good reply after `delayMs`, and the session goes on
    };
    Stage stage = Stage::None;
    Action action = Action::Reply;
    std::string reply;
    int delayMs = 0;
};

struct SessionLogin {
    std::string user = "quendral";
    std::string password = "secret";
};

// The final reply to "." is "250 2.0.0 Ok: queued as <queuedAs>".
FakeScript ProgramSession(const SessionFault& fault = {}, const SessionLogin& login = {},
                          const std::string& queuedAs = "FAKE1");

// The fake server with the test PKI's server certificate for STARTTLS.
struct FakePeer {
    explicit FakePeer(std::vector<FakeScript> scripts, int port = 0);
    std::string port() const { return std::to_string(server.port()); }
    FakeSmtpServer server;
    // Connections whose message ended with "." (complete mails received).
    int completeMails() const;
};

} // namespace postrix::test
