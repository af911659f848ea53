// Reply reading and judging, EHLO reply parsing, address parsing and the lookup path,
// driven through the in-memory socket so every byte boundary can be chosen.
#include "EngineHarness.h"

#include <gtest/gtest.h>
#include <thread>

using namespace postrix;
using namespace postrix::test;
using V = std::vector<std::string>;

namespace {

// Exposes StartCommand so a command with any accepted list can be tested.
struct RawClient : TSyncSmtpCli {
    using TSyncSmtpCli::TSyncSmtpCli;
    void Command(const std::string& cmd, std::initializer_list<int> ok)
    {
        StartCommand(TSmtpRequest::smtpCustom, cmd, ok, {});
    }
};

} // namespace

TEST(ReplyCode, IsThreeDigitsBeforeTheEndABlankOrAHyphen)
{
    struct Case {
        std::string text;
        int code;
        std::size_t pos;
    } cases[] = {
        {"250-more", 250, 3},
        {"250 ok", 250, 3},
        {"250", 250, 3},
        {"  \t250 ok", 250, 6},
        {"250\r\n", 250, 3},
        // Not a reply code: no code at all, too few or too many digits, a sign, a letter.
        {"no digits", 0, 0},
        {"", 0, 0},
        {"25", 0, 0},
        {"25 x", 0, 0},
        {"2500 ok", 0, 0},
        {"-250 x", 0, 0},
        {"+250", 0, 0},
        {"250x", 0, 0},
        // A megabyte of digits once read as code 58254.
        {std::string(1 << 20, '9'), 0, 0},
    };
    for (const auto& c : cases) {
        const auto r = ParseReplyCode(c.text);
        EXPECT_EQ(r.Code, c.code) << c.text.substr(0, 20);
        EXPECT_EQ(r.Pos, c.pos) << c.text.substr(0, 20);
    }
}

// The reply is split at every cut point, from 0 (everything in the second send) to its full length
// (everything in the first), with a fresh harness each time. This puts each line end, each CR/LF
// pair and the middle of each code between two reads at least once. The single "done Ehlo 0" shows
// that the hyphen lines never end the request.
TEST(Replies, MultiLineReplySplitAtEveryByteIsJudgedOnceOnItsLastLine)
{
    const std::string reply = "250-first\r\n250-second\r\n250 third\r\n";
    for (std::size_t cut = 0; cut <= reply.size(); ++cut) {
        MemoryHarness h;
        h.connectGreeted();
        h.cli->Ehlo();
        // This pump lets the EHLO command be written before any reply byte arrives, which is the
        // order the displays expect.
        h.pump();
        h.sock->PeerSend(reply.substr(0, cut));
        h.pump();
        h.sock->PeerSend(reply.substr(cut));
        h.pump();
        EXPECT_EQ(h.responses, (V{"250-first", "250-second", "250 third"})) << "cut at " << cut;
        // Displays mark sent lines with "> " and received lines with "< ", while responses hold
        // the received text with neither a prefix nor a line end.
        EXPECT_EQ(h.displays, (V{"> EHLO client.example.test", "< 250-first", "< 250-second", "< 250 third"}));
        EXPECT_EQ(h.events, V{"done Ehlo 0"}) << "cut at " << cut;
    }
}

// Each row sends one NOOP through RawClient on a fresh socket. code is what OnRequestDone reports,
// and errorKept says whether ErrorMessage holds the reply afterwards. An accepted reply reports 0
// and leaves ErrorMessage empty, and a refused one reports its own code. A line without a valid
// three-digit code reports 20600. With an empty accepted list the rows expect 499 to pass and 500
// to be refused.
TEST(Replies, JudgementTable)
{
    // The string must outlive the table, because the row keeps only its c_str pointer.
    const std::string megabyte(1 << 20, '5');
    struct Case {
        const char* name;
        std::initializer_list<int> ok;
        const char* reply;
        int code;
        bool errorKept;
    } cases[] = {
        {"accepted", {250}, "250 ok", 0, false},
        {"second accepted code", {250, 251}, "251 forwarded", 0, false},
        {"refused", {250}, "452 full", 452, true},
        {"no code", {250}, "garbage line", 20600, true},
        {"four digits", {250}, "2500 ok", 20600, true},
        {"a megabyte of digits", {250}, megabyte.c_str(), 20600, true},
        {"empty list takes 499", {}, "499 odd", 0, false},
        {"empty list refuses 500", {}, "500 bad", 500, true},
        {"only digits", {250}, "250", 0, false},
        {"blanks before code", {250}, "   250 ok", 0, false},
    };
    for (const auto& c : cases) {
        auto sock = std::make_unique<MemorySocket>();
        // The raw pointer is taken before the socket is moved into the client; it stays usable
        // only while cli lives and is how the test feeds peer bytes.
        MemorySocket* s = sock.get();
        RawClient cli(std::move(sock));
        std::vector<int> done;
        cli.OnRequestDone = [&](QObject*, TSmtpRequest, std::uint16_t code) { done.push_back(code); };
        cli.Host = "h";
        cli.Connect();
        // Several rounds of message processing let the queued connect steps run before the
        // greeting is sent.
        for (int i = 0; i < 5; ++i)
            processMessages();
        s->PeerSend("220 hi\r\n");
        for (int i = 0; i < 5; ++i)
            processMessages();
        // Reports from connecting are dropped so that only the NOOP's report is compared.
        done.clear();
        cli.Command("NOOP", c.ok);
        s->PeerSend(std::string(c.reply) + "\r\n");
        for (int i = 0; i < 5; ++i)
            processMessages();
        EXPECT_EQ(done, std::vector<int>{c.code}) << c.name;
        // LastResponse holds the reply line without its line end, whether or not the code was
        // accepted.
        EXPECT_EQ(cli.LastResponse(), c.reply) << c.name;
        EXPECT_EQ(cli.ErrorMessage(), c.errorKept ? c.reply : "") << c.name;
    }
}

// A bare CRLF arrives before the greeting, and two arrive before the RSET reply. Each is passed to
// OnResponse as an empty string, yet a request ends only on a coded line, so every request gets
// exactly one done event.
TEST(Replies, EmptyLineIsShownButNeitherEndsNorContinuesAReply)
{
    MemoryHarness h;
    h.cli->Connect();
    h.pump();
    h.sock->PeerSend("\r\n220 hello\r\n");
    h.pump();
    EXPECT_EQ(h.events, (V{"connected 0", "done Connect 0"}));
    h.events.clear();
    h.cli->Rset();
    h.sock->PeerSend("\r\n\r\n250 reset\r\n");
    h.pump();
    EXPECT_EQ(h.events, V{"done Rset 0"});
    EXPECT_EQ(h.responses, (V{"", "220 hello", "", "", "250 reset"}));
}

// Only the final CRLF is stripped. The inner bare LF and the CR just before the CRLF stay, so "250
// a\nb\r" is a single response line, judged by its leading 250.
TEST(Replies, LineEndsAreRemovedOnceAndBareLfStaysInsideTheLine)
{
    MemoryHarness h;
    h.connectGreeted();
    h.cli->Rset();
    h.sock->PeerSend("250 a\nb\r\r\n");
    h.pump();
    EXPECT_EQ(h.responses, V{"250 a\nb\r"});
    EXPECT_EQ(h.events, V{"done Rset 0"});
}

// With no request in progress, a 421 line is displayed but raises no event and leaves ErrorMessage
// empty, so an unasked-for line cannot end or fail later work.
TEST(Replies, UnsolicitedLineIsShownAndIgnored)
{
    MemoryHarness h;
    h.connectGreeted();
    h.sock->PeerSend("421 shutting down\r\n");
    h.pump();
    EXPECT_EQ(h.displays, V{"< 421 shutting down"});
    EXPECT_TRUE(h.events.empty());
    EXPECT_EQ(h.cli->ErrorMessage(), "");
}

// Three megabytes with no line end arrive as exactly three responses, so the reader hands out an
// unterminated line in pieces. The pieces carry no valid code, and the RSET fails with 20600.
TEST(Replies, VeryLongLineWithoutLineEndIsDeliveredInPieces)
{
    MemoryHarness h;
    h.connectGreeted();
    h.cli->Rset();
    h.sock->PeerSend(std::string(3 << 20, 'x'));
    h.pump();
    EXPECT_EQ(h.events, V{"done Rset 20600"});
    EXPECT_EQ(h.responses.size(), 3u);
}

// AUTH lines are merged into one upper-cased list with repeats dropped, so "AUTH=LOGIN" adds
// nothing after "AUTH LOGIN PLAIN". Keywords must match whole, so AUTHX and XSIZE count for
// nothing. SIZE alone marks support with limit 0, a blank after the number also gives limit 0, and
// only the first SIZE line sets the limit.
TEST(Ehlo, ReplyLinesFillAuthListAndSize)
{
    struct Case {
        const char* name;
        const char* reply;
        V auth;
        bool size;
        std::int64_t limit;
    } cases[] = {
        {"auth merged", "250-x\r\n250-AUTH LOGIN PLAIN\r\n250 AUTH=LOGIN\r\n", {"LOGIN", "PLAIN"}, false, 0},
        {"authx ignored", "250-x\r\n250 AUTHX PLAIN\r\n", {}, false, 0},
        {"lower case auth", "250-x\r\n250 auth cram-md5 login\r\n", {"CRAM-MD5", "LOGIN"}, false, 0},
        {"size with limit", "250-x\r\n250 SIZE 10240000\r\n", {}, true, 10240000},
        {"size alone", "250-x\r\n250 SIZE\r\n", {}, true, 0},
        {"size trailing blank", "250-x\r\n250-SIZE 10240000 \r\n250 ok\r\n", {}, true, 0},
        {"first size wins", "250-SIZE 100\r\n250 SIZE 200\r\n", {}, true, 100},
        {"size elsewhere", "250 XSIZE 5\r\n", {}, false, 0},
    };
    for (const auto& c : cases) {
        MemoryHarness h;
        h.connectGreeted();
        h.cli->Ehlo();
        h.sock->PeerSend(c.reply);
        h.pump();
        EXPECT_EQ(h.events, V{"done Ehlo 0"}) << c.name;
        EXPECT_EQ(h.cli->AuthTypesSupported(), c.auth) << c.name;
        EXPECT_EQ(h.cli->SizeExtSupported(), c.size) << c.name;
        EXPECT_EQ(h.cli->MaxMsgSize(), c.limit) << c.name;
        // ESmtpSupported is expected after every successful EHLO here, even when no extension is
        // recognised.
        EXPECT_TRUE(h.cli->ESmtpSupported()) << c.name;
    }
}

// Blanks in SignOn become underscores in both EHLO and HELO ("plant pc 1" gives "plant_pc_1"). A
// later HELO clears the SIZE support and the 99 limit learned from EHLO.
TEST(Ehlo, GreetingNameReplacesBlanksAndHeloResetsSize)
{
    MemoryHarness h;
    h.connectGreeted();
    h.cli->SignOn = "plant pc 1";
    h.cli->Ehlo();
    h.sock->PeerSend("250 SIZE 99\r\n");
    h.pump();
    h.cli->Helo();
    h.sock->PeerSend("250 hi\r\n");
    h.pump();
    EXPECT_EQ(h.takeWritten(), (V{"EHLO plant_pc_1", "HELO plant_pc_1"}));
    EXPECT_FALSE(h.cli->SizeExtSupported());
    EXPECT_EQ(h.cli->MaxMsgSize(), 0);
}

// Angle brackets mark the address, even without the closing one. Double or single quotes around
// the name are removed, which keeps a quoted comma inside the name. Empty or blank input gives two
// empty parts, and a lone word with no at sign becomes the name with no address.
TEST(Addresses, SplitAddressTable)
{
    struct Case {
        const char* text;
        const char* name;
        const char* address;
    } cases[] = {
        {"Alarm <alarm@example.test>", "Alarm", "alarm@example.test"},
        {"\"Plant, Alarm\" <alarm@example.test>", "Plant, Alarm", "alarm@example.test"},
        {"'Single' <s@example.test>", "Single", "s@example.test"},
        {"alarm@example.test", "", "alarm@example.test"},
        {"  alarm@example.test  ", "", "alarm@example.test"},
        {"word alarm@example.test", "word", "alarm@example.test"},
        {"\"Quoted\" q@example.test", "Quoted", "q@example.test"},
        {"<only@example.test>", "", "only@example.test"},
        {"Open <unterminated@example.test", "Open", "unterminated@example.test"},
        {"", "", ""},
        {"   ", "", ""},
        {"justaword", "justaword", ""},
    };
    for (const auto& c : cases) {
        const auto r = SplitAddress(c.text);
        EXPECT_EQ(r.DisplayName, c.name) << c.text;
        EXPECT_EQ(r.Address, c.address) << c.text;
    }
}

// RcptNameAdd appends to RcptName and does not replace it. It splits its arguments at commas and
// semicolons outside double quotes, trims blanks and drops empty pieces. Each piece keeps its
// written form, name and brackets included.
TEST(Addresses, RcptNameAddSplitsOutsideQuotes)
{
    MemoryHarness h;
    h.cli->RcptName = {"kept@example.test"};
    h.cli->RcptNameAdd("a@example.test, \"Smith, J\" <j@example.test>; ", "", "bcc@example.test");
    EXPECT_EQ(h.cli->RcptName,
              (V{"kept@example.test", "a@example.test", "\"Smith, J\" <j@example.test>", "bcc@example.test"}));
    h.cli->RcptName.clear();
    // A backslash-escaped quote does not close the quoted part, so the comma after it stays inside
    // the first address. The " " and "" arguments add nothing.
    h.cli->RcptNameAdd("\"Esc \\\" , x\" <e@example.test>;;, ;b@example.test", " ", "");
    EXPECT_EQ(h.cli->RcptName, (V{"\"Esc \\\" , x\" <e@example.test>", "b@example.test"}));
}

// An empty FromName sends the empty path "MAIL FROM:<>". Otherwise only the bracketed address goes
// out, and MailFromSIZE appends SIZE= with the value given to SetMessageSize. RcptTo with no
// recipients throws.
TEST(Envelope, CommandTexts)
{
    MemoryHarness h;
    h.connectGreeted();
    h.cli->FromName = "";
    h.cli->MailFrom();
    h.sock->PeerSend("250 ok\r\n");
    h.pump();
    h.cli->FromName = "\"Alarm Desk\" <alarm@example.test>";
    h.cli->SetMessageSize(1234);
    h.cli->MailFromSIZE();
    h.sock->PeerSend("250 ok\r\n");
    h.pump();
    EXPECT_EQ(h.takeWritten(), (V{"MAIL FROM:<>", "MAIL FROM:<alarm@example.test> SIZE=1234"}));
    EXPECT_EQ(h.events, (V{"done MailFrom 0", "done MailFromSIZE 0"}));
    EXPECT_THROW(h.cli->RcptTo(), SmtpException);
}

// A CR or LF anywhere in a sender or recipient makes the call throw before anything is written,
// and the state stays smtpReady. An address therefore cannot put a second command line on the
// wire.
TEST(Envelope, LineBreakInAnAddressCannotAddCommands)
{
    MemoryHarness h;
    h.connectGreeted();
    for (const std::string from : {"a@example.test>\r\nRSET", "a@example.test\nDATA", "x\r@example.test"}) {
        h.cli->FromName = from;
        EXPECT_THROW(h.cli->MailFrom(), SmtpException) << from;
        EXPECT_EQ(h.cli->State(), TSmtpState::smtpReady);
    }
    h.cli->FromName = "a@example.test";
    h.cli->RcptName = {"b@example.test>\r\nQUIT"};
    EXPECT_THROW(h.cli->RcptTo(), SmtpException);
    // Pumping after the throw confirms that no command was queued behind it.
    h.pump();
    EXPECT_TRUE(h.takeWritten().empty());
    EXPECT_TRUE(h.events.empty());
}

// A failed lookup still raises connected, closed and done, each carrying the lookup's code. It
// builds a 500 reply text that becomes both LastResponse and ErrorMessage, and the client is left
// ready for another Connect.
TEST(Connecting, LookupFailureReportsConnectedClosedAndDone)
{
    MemoryHarness h;
    h.sock->LookupError = 11001;
    h.cli->Connect();
    h.pump();
    EXPECT_EQ(h.events, (V{"connected 11001", "closed 11001", "done Connect 11001"}));
    EXPECT_EQ(h.cli->LastResponse(), "500 Host not found (Winsock error #11001)");
    EXPECT_EQ(h.cli->ErrorMessage(), h.cli->LastResponse());
    EXPECT_EQ(h.cli->StatusCode(), 500);
    EXPECT_EQ(h.cli->State(), TSmtpState::smtpReady);
}

// When the connect call itself raises, only done is reported, carrying ConnectError, and the
// exception text follows "500 SocketException: ".
TEST(Connecting, ConnectCallThatRaisesReportsTheSocketError)
{
    MemoryHarness h;
    h.sock->ConnectRaises = true;
    h.sock->ConnectError = 10048;
    h.cli->Connect();
    h.pump();
    EXPECT_EQ(h.events, V{"done Connect 10048"});
    EXPECT_EQ(h.cli->LastResponse(), "500 SocketException: Connect refused by the test");
}

// Connect returns in smtpDnsLookup, and after the lookup the client waits for the banner.
// smtpConnected is seen only inside the OnSessionConnected handler, and after the greeting the
// state is smtpReady.
TEST(Connecting, StatesSeenBetweenTurnsNeverIncludeConnected)
{
    MemoryHarness h;
    std::vector<TSmtpState> states;
    h.cli->OnSessionConnected = [&](QObject*, std::uint16_t) { states.push_back(h.cli->State()); };
    h.cli->Connect();
    states.push_back(h.cli->State());
    h.pump();
    states.push_back(h.cli->State());
    h.sock->PeerSend("220 hi\r\n");
    h.pump();
    states.push_back(h.cli->State());
    EXPECT_EQ(states, (std::vector<TSmtpState>{TSmtpState::smtpDnsLookup, TSmtpState::smtpWaitingBanner,
                                               TSmtpState::smtpConnected, TSmtpState::smtpReady}));
}

// With XOAuth2, OnGetNewToken is called on each Connect, both times before it throws (asked == 2).
// Connect throws if the token is empty, and then again while TokenExpireDT has not been moved
// ahead. A handler that sets the expiry an hour ahead lets the lookup start.
TEST(Connecting, OAuthTokenIsCheckedBeforeAnyTraffic)
{
    MemoryHarness h;
    h.cli->AuthType = TSmtpAuthType::smtpAuthXOAuth2;
    int asked = 0;
    h.cli->OnGetNewToken = [&](QObject*) { ++asked; };
    try {
        h.cli->Connect();
        // This is reached only if Connect returns without throwing.
        ADD_FAILURE();
    } catch (const SmtpException& e) {
        EXPECT_STREQ(e.what(), "SMTP needs OAuth2 authentication token");
    }
    h.cli->OAuthToken = "token";
    try {
        h.cli->Connect();
        ADD_FAILURE();
    } catch (const SmtpException& e) {
        EXPECT_STREQ(e.what(), "OAuth2 authentication token has expired and must be refreshed");
    }
    EXPECT_EQ(asked, 2);
    h.cli->OnGetNewToken = [&](QObject*) {
        h.cli->TokenExpireDT = std::chrono::system_clock::now() + std::chrono::hours(1);
    };
    h.cli->Connect();
    EXPECT_EQ(h.cli->State(), TSmtpState::smtpDnsLookup);
}

// With no connection, Quit writes nothing, and its done event comes from the queue on the next
// pump, not inside the call.
TEST(Quitting, QuitWithoutConnectionReportsFromTheQueue)
{
    MemoryHarness h;
    h.cli->Quit();
    EXPECT_TRUE(h.events.empty());
    h.pump();
    EXPECT_EQ(h.events, V{"done Quit 0"});
    EXPECT_TRUE(h.sock->Written.empty());
}

// An Abort while Open waits for the HELO reply closes the session, then ends Open with 426 and the
// text "426 Operation aborted.".
TEST(HighLevel, AbortDuringOpenReports426)
{
    MemoryHarness h;
    h.cli->Open();
    h.pump();
    h.sock->PeerSend("220 hi\r\n");
    h.pump(); // HELO sent, waiting
    h.cli->Abort();
    h.pump();
    EXPECT_EQ(h.events, (V{"connected 0", "closed 0", "done Open 426"}));
    EXPECT_EQ(h.cli->ErrorMessage(), "426 Operation aborted.");
}

// MAIL FROM succeeds, then the RcptTo step cannot start because RcptName is empty. Its exception
// text is wrapped into a 500 error, so the Mail request ends with 500 and nothing is thrown to the
// caller.
TEST(HighLevel, StepThatCannotStartReports500)
{
    MemoryHarness h;
    h.connectGreeted();
    h.cli->HighLevelAsync(TSmtpRequest::smtpMail, {TSmtpFct::smtpFctMailFrom, TSmtpFct::smtpFctRcptTo});
    h.sock->PeerSend("250 ok\r\n");
    h.pump();
    EXPECT_EQ(h.events, V{"done Mail 500"});
    EXPECT_EQ(h.cli->ErrorMessage(), "500 Internal client error SmtpException: \"RcptName list is empty\"");
}

// After the 550, the queued QUIT step is still sent, but the request reports the first failure,
// 550 and its text, not the 221.
TEST(HighLevel, FailedStepStillSendsPendingQuit)
{
    MemoryHarness h;
    h.connectGreeted();
    h.cli->HighLevelAsync(TSmtpRequest::smtpCustom, {TSmtpFct::smtpFctMailFrom, TSmtpFct::smtpFctQuit});
    h.sock->PeerSend("550 sender refused\r\n");
    h.pump();
    EXPECT_EQ(h.takeWritten(), (V{"MAIL FROM:<>", "QUIT"}));
    h.sock->PeerSend("221 bye\r\n");
    h.pump();
    EXPECT_EQ(h.events, V{"done Custom 550"});
    EXPECT_EQ(h.cli->ErrorMessage(), "550 sender refused");
}

// The connection is lost at every point of a session; each time exactly one report
// ends the request in progress and the client is ready again.
TEST(Faults, ConnectionLostAtEveryStep)
{
    // There are eight scripted replies, one for each step of the chain built below, so stop runs
    // from 0 to 8 and the loss falls before each reply and after the last.
    const std::vector<std::string> replies = {"220 hi\r\n", "250-x\r\n",  "250 AUTH LOGIN\r\n", "250 ok\r\n",
                                              "250 ok\r\n", "354 go\r\n", "250 queued\r\n",     "221 bye\r\n"};
    for (std::size_t stop = 0; stop <= replies.size(); ++stop) {
        MemoryHarness h;
        h.cli->RcptName = {"r@example.test"};
        // On each success the handler starts the next step, so the session moves as far as the
        // delivered replies allow.
        h.cli->OnRequestDone = [&](QObject*, TSmtpRequest rq, std::uint16_t code) {
            h.events.push_back(std::string("done ") + RequestName(rq) + " " + std::to_string(code));
            if (code != 0)
                return;
            switch (rq) {
            case TSmtpRequest::smtpConnect: h.cli->Ehlo(); break;
            case TSmtpRequest::smtpEhlo: h.cli->MailFrom(); break;
            case TSmtpRequest::smtpMailFrom: h.cli->RcptTo(); break;
            case TSmtpRequest::smtpRcptTo: h.cli->Data(); break;
            case TSmtpRequest::smtpData: h.cli->Quit(); break;
            default: break;
            }
        };
        h.cli->Connect();
        h.pump();
        for (std::size_t i = 0; i < stop; ++i) {
            h.sock->PeerSend(replies[i]);
            h.pump();
        }
        h.sock->PeerClose(10054);
        h.pump();
        SCOPED_TRACE("lost after reply " + std::to_string(stop));
        ASSERT_FALSE(h.events.empty());
        int closed = 0, failedOrQuit = 0;
        for (const auto& e : h.events) {
            closed += e.starts_with("closed");
            // The session must end exactly one way: either a request fails with 10004, whatever
            // code PeerClose was given, or Quit completes with 0.
            failedOrQuit += e.ends_with(" 10004") || e == "done Quit 0";
        }
        EXPECT_EQ(closed, 1);
        EXPECT_EQ(failedOrQuit, 1);
        EXPECT_TRUE(h.events.back() == "done Quit 0" || h.events.back().ends_with(" 10004")) << h.events.back();
        EXPECT_EQ(h.cli->State(), TSmtpState::smtpReady);
        EXPECT_FALSE(h.cli->Connected());
    }
}

// ThreadAttach throws before any detach, and ThreadDetach from a thread other than the client's
// throws the quoted text. A detach and attach on the client's own thread leave a full RSET
// exchange working.
TEST(Threads, DetachAndAttachCheckTheirCallerAndKeepTheClientWorking)
{
    MemoryHarness h;
    EXPECT_THROW(h.cli->ThreadAttach(), SmtpException);
    std::string fromOtherThread;
    // The join happens before fromOtherThread is read, so the other thread's write is complete.
    std::thread([&] {
        try {
            h.cli->ThreadDetach();
        } catch (const SmtpException& e) {
            fromOtherThread = e.what();
        }
    }).join();
    EXPECT_EQ(fromOtherThread, "Cannot detach from another thread");
    h.cli->ThreadDetach();
    h.cli->ThreadAttach();
    h.connectGreeted();
    h.cli->Rset();
    h.sock->PeerSend("250 ok\r\n");
    h.pump();
    EXPECT_EQ(h.events, V{"done Rset 0"});
}

// Aborting Open before its lookup reports ends it silently, with no events. A later plain Connect
// then completes without any HELO left queued by that Open.
TEST(HighLevel, AbortDuringTheLookupOfOpenLeavesNothingBehind)
{
    MemoryHarness h;
    h.cli->Open();
    h.cli->Abort(); // the lookup has not reported yet
    h.pump();
    EXPECT_TRUE(h.events.empty());
    h.cli->Connect();
    h.pump();
    h.sock->PeerSend("220 hi\r\n");
    h.pump();
    EXPECT_EQ(h.events, (V{"connected 0", "done Connect 0"}));
    EXPECT_TRUE(h.sock->Written.empty()); // no HELO left over from the aborted Open
}
