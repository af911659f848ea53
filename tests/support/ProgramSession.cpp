/*
 * Builds the fake-server script for the program's whole session, stage by stage. Each stage gets
 * the good reply unless the requested fault sits there. The lambda at makes that choice for each
 * stage and reports whether the script has ended, and every caller returns the script at once when
 * it has. FakePeer wraps the fake server with a TLS upgrade from the test PKI and counts finished
 * messages in its transcripts.
 */
#include "support/ProgramSession.h"

#include "smtp/Base64.h"
#include "support/TestPki.h"
#include "support/TlsTestServer.h"

#include <algorithm>

namespace postrix::test {

FakeScript ProgramSession(const SessionFault& f, const SessionLogin& login, const std::string& queuedAs)
{
    using Stage = SessionFault::Stage;
    using Action = SessionFault::Action;
    FakeScript s;
    // The good reply, or the fault; true when the script ends here.
    const auto at = [&](Stage stage, const std::string& good) {
        if (f.stage != stage) {
            s.reply(good);
            return false;
        }
        // Only Delay carries on; every other action ends the script after its reply, close or
        // silence.
        switch (f.action) {
        case Action::Delay: s.delay(f.delayMs).reply(good); return false;
        case Action::Reply: s.reply(f.reply).silence(); break;
        case Action::ReplyThenDrop: s.reply(f.reply).close(); break;
        case Action::Drop: s.close(); break;
        case Action::Stall: s.silence(); break;
        }
        return true;
    };
    const bool dropped = f.action == Action::Drop;

    if (at(Stage::Greeting, "220 fake ESMTP"))
        return s;
    s.expectPrefix("EHLO ");
    if (at(Stage::Ehlo, "250-fake\r\n250-STARTTLS\r\n250 AUTH LOGIN PLAIN"))
        return s;
    s.expect("STARTTLS");
    if (at(Stage::StartTls, "220 go ahead"))
        return s;
    s.startTls().expectPrefix("EHLO ");
    if (at(Stage::Ehlo2, "250-fake\r\n250 AUTH LOGIN PLAIN"))
        return s;
    s.expect("AUTH LOGIN").reply("334 VXNlcm5hbWU6").expect(Base64Encode(login.user));
    // Drop at Auth closes after the user name arrives and before the password prompt, so the Auth
    // check below never sees it.
    if (f.stage == Stage::Auth && dropped)
        return s.close();
    s.reply("334 UGFzc3dvcmQ6").expect(Base64Encode(login.password));
    if (at(Stage::Auth, "235 ok"))
        return s;
    s.expectPrefix("MAIL FROM:");
    if (at(Stage::MailFrom, "250 ok"))
        return s;
    s.expectPrefix("RCPT TO:");
    if (at(Stage::RcptTo, "250 ok"))
        return s;
    s.expect("DATA");
    if (at(Stage::Data, "354 go ahead"))
        return s;
    // Drop at Dot reads any two lines after the 354 reply and closes in the middle of the message.
    if (f.stage == Stage::Dot && dropped)
        return s.expectPrefix("").expectPrefix("").close();
    s.data();
    if (at(Stage::Dot, "250 2.0.0 Ok: queued as " + queuedAs))
        return s;
    s.expect("QUIT");
    if (at(Stage::Quit, "221 bye"))
        return s;
    return s.close();
}

FakePeer::FakePeer(std::vector<FakeScript> scripts, int port) : server(std::move(scripts), 30000, port)
{
    const TestPki& pki = TestPki::instance();
    server.setTlsUpgrade(fakeServerTlsUpgrade({pki.goodCert, pki.serverKey}));
}

int FakePeer::completeMails() const
{
    int n = 0;
    for (int i = 0; i < server.connectionCount(); ++i) {
        const auto t = server.transcript(i);
        // Sums, over all connections, the transcript entries that equal "." exactly.
        n += static_cast<int>(std::count(t.begin(), t.end(), "."));
    }
    return n;
}

} // namespace postrix::test
