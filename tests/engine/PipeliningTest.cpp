// The extensions on the in-memory socket: a pipelined MAIL / RCPT / DATA batch and how
// each way it can fail is recovered, its replies split at every byte and the connection
// dropped at every byte; BDAT chunks (sizes, bytes without dot-stuffing, a refused
// chunk); the MAIL FROM parameters present only when switched on and announced; the next
// transaction or QUIT written with the end of a message (OnQueueNext), each reported on
// its own however its replies arrive or the connection ends.
#include "EngineHarness.h"
#include "TcpHarness.h"
#include "support/Pump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>

using namespace postrix;
using namespace postrix::test;
using V = std::vector<std::string>;

namespace {

const std::string kEhloAll = "250-fake.example.test\r\n250-PIPELINING\r\n250-CHUNKING\r\n250-8BITMIME\r\n"
                             "250-SMTPUTF8\r\n250 SIZE 1000000\r\n";

// Greeted, EHLO answered with `ehlo`, the message ready (own headers: the text is exactly
// the lines of MailMessage).
void ready(MemoryHarness& h, const std::string& ehlo, const V& recipients)
{
    h.connectGreeted();
    h.cli->SignOn = "client";
    h.cli->Ehlo();
    h.sock->PeerSend(ehlo);
    h.pump();
    ASSERT_EQ(h.events, V{"done Ehlo 0"});
    h.events.clear();
    h.takeWritten();
    h.cli->FromName = "alarm@example.test";
    for (const auto& r : recipients)
        h.cli->RcptName.push_back(r);
    h.cli->OwnHeaders = true;
    h.cli->MailMessage = {"Subject: pipelined", "", "line one", ".starts with a dot"};
}

const V kBatch2{"MAIL FROM:<alarm@example.test>", "RCPT TO:<a@example.test>", "RCPT TO:<b@example.test>", "DATA"};
const V kMessage{"Subject: pipelined", "", "line one", "..starts with a dot", "."};

} // namespace

TEST(Pipelining, BatchGoesOutInOneWriteAndEachFailureIsRecovered)
{
    struct Case {
        const char* name;
        std::string replies;    // to MAIL, the RCPTs and DATA, in one piece
        bool ignoreRefused;     // OnRcptToError answers srteIgnore
        V after;                // lines written after the replies
        std::string finalReply; // the reply to what `after` sent, if anything
        V events;
        bool connected;
    } cases[] = {
        {"all accepted",
         "250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n",
         false,
         kMessage,
         "250 queued\r\n",
         {"done Mail 0"},
         true},
        {"one RCPT refused, ignored",
         "250 ok\r\n550 no a\r\n250 ok\r\n354 go\r\n",
         true,
         kMessage,
         "250 queued\r\n",
         {"done Mail 0"},
         true},
        // The other recipient was accepted and DATA said 354: only closing the connection
        // keeps the abandoned message from being delivered.
        {"one RCPT refused, transaction abandoned",
         "250 ok\r\n550 no a\r\n250 ok\r\n354 go\r\n",
         false,
         {},
         "",
         {"closed 0", "done Mail 550"},
         false},
        {"all refused, DATA refused",
         "250 ok\r\n550 no a\r\n550 no b\r\n554 no valid recipients\r\n",
         true,
         {},
         "",
         {"done Mail 550"},
         true},
        // RFC 2920 3.1: DATA accepted without a recipient gets a single dot.
        {"all refused, DATA accepted",
         "250 ok\r\n550 no a\r\n550 no b\r\n354 go\r\n",
         true,
         {"."},
         "554 no recipients\r\n",
         {"done Mail 550"},
         true},
        {"DATA refused", "250 ok\r\n250 ok\r\n250 ok\r\n451 try later\r\n", false, {}, "", {"done Mail 451"}, true},
        {"MAIL refused",
         "552 too big\r\n503 no MAIL\r\n503 no MAIL\r\n503 no MAIL\r\n",
         false,
         {},
         "",
         {"done Mail 552"},
         true},
    };
    for (const auto& c : cases) {
        MemoryHarness h;
        ready(h, kEhloAll, {"a@example.test", "b@example.test"});
        h.cli->Pipelining = true;
        std::vector<int> asked;
        if (c.ignoreRefused)
            h.cli->OnRcptToError = [&](QObject*, std::uint16_t, int idx, TSmtpRcptToErrorAction& a) {
                asked.push_back(idx);
                a = TSmtpRcptToErrorAction::srteIgnore;
            };
        h.cli->Mail();
        h.pump();
        EXPECT_EQ(h.takeWritten(), kBatch2) << c.name << ": everything before the first reply";
        h.sock->PeerSend(c.replies);
        h.pump();
        EXPECT_EQ(h.takeWritten(), c.after) << c.name;
        if (!c.finalReply.empty()) {
            h.sock->PeerSend(c.finalReply);
            h.pump();
        }
        EXPECT_EQ(h.events, c.events) << c.name;
        EXPECT_EQ(h.cli->Connected(), c.connected) << c.name;
        EXPECT_EQ(h.cli->State(), TSmtpState::smtpReady) << c.name;
    }
}

TEST(Pipelining, RepliesSplitAtEveryByteOrCutByAClose)
{
    const std::string replies = "250 ok\r\n250-first\r\n250 ok\r\n250 ok\r\n354 go\r\n";
    // Split in two at every byte: the same outcome.
    auto batchSent = [](MemoryHarness& h) {
        ready(h, kEhloAll, {"a@example.test", "b@example.test"});
        h.cli->Pipelining = true;
        h.cli->Mail();
        h.pump();
        h.takeWritten();
    };
    for (std::size_t cut = 0; cut <= replies.size(); ++cut) {
        MemoryHarness h;
        batchSent(h);
        h.sock->PeerSend(replies.substr(0, cut));
        h.pump();
        h.sock->PeerSend(replies.substr(cut));
        h.pump();
        EXPECT_EQ(h.takeWritten(), kMessage) << "cut at " << cut;
        h.sock->PeerSend("250 queued\r\n");
        h.pump();
        EXPECT_EQ(h.events, V{"done Mail 0"}) << "cut at " << cut;
    }
    // The connection drops after every byte: one report, 10004, and nothing more written.
    for (std::size_t cut = 0; cut < replies.size(); ++cut) {
        MemoryHarness h;
        batchSent(h);
        h.sock->PeerSend(replies.substr(0, cut));
        h.sock->PeerClose();
        h.pump();
        EXPECT_EQ(h.events, (V{"closed 0", "done Mail 10004"})) << "cut at " << cut;
        EXPECT_EQ(h.takeWritten(), V{}) << "cut at " << cut;
    }
}

TEST(Pipelining, OffOrNotAnnouncedMeansOneCommandAtATime)
{
    for (const bool announced : {false, true}) {
        MemoryHarness h;
        ready(h, announced ? kEhloAll : "250-fake\r\n250 SIZE 1000\r\n", {"a@example.test"});
        h.cli->Pipelining = !announced; // on without the server's word, or announced but off
        h.cli->Mail();
        h.pump();
        EXPECT_EQ(h.takeWritten(), V{"MAIL FROM:<alarm@example.test>"});
    }
}

TEST(Chunking, BdatCarriesTheExactBytesInChunksAndTheLastSaysLast)
{
    MemoryHarness h;
    ready(h, kEhloAll, {"a@example.test"});
    h.cli->Chunking = true;
    // Over a megabyte of text: two chunks.
    const std::string line(998, 'x');
    std::string expected = "Subject: big\r\n\r\n.dot line\r\n";
    h.cli->MailMessage = {"Subject: big", "", ".dot line"};
    for (int i = 0; i < 1100; ++i) {
        h.cli->MailMessage.push_back(line);
        expected += line + "\r\n";
    }
    std::int64_t reported = 0;
    h.cli->OnMessageDataSent = [&](QObject*, int size) { reported += size; };
    h.cli->CalcMsgSize();
    ASSERT_TRUE(pumpUntil([&] { return !h.events.empty(); }, 20000)); // a line per turn
    h.events.clear();
    EXPECT_EQ(h.cli->MessageContentSize(), static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(h.cli->MessageSize(), static_cast<std::int64_t>(expected.size()) + 1) << "DATA doubles one dot";

    h.cli->Data();
    h.pump();
    std::string& w = h.sock->Written;
    const std::size_t firstEnd = w.find("\r\n");
    ASSERT_NE(firstEnd, std::string::npos);
    const std::string first = w.substr(0, firstEnd);
    ASSERT_TRUE(first.starts_with("BDAT ") && !first.ends_with("LAST")) << first;
    const std::size_t firstSize = std::stoul(first.substr(5));
    EXPECT_GE(firstSize, 1024u * 1024u);
    EXPECT_EQ(w.size(), firstEnd + 2 + firstSize) << "nothing more before the chunk's reply";
    std::string received = w.substr(firstEnd + 2);
    w.clear();
    h.sock->PeerSend("250 2.0.0 chunk ok\r\n");
    h.pump();
    const std::size_t secondEnd = w.find("\r\n");
    const std::string second = w.substr(0, secondEnd);
    ASSERT_TRUE(second.starts_with("BDAT ") && second.ends_with(" LAST")) << second;
    EXPECT_EQ(w.size(), secondEnd + 2 + std::stoul(second.substr(5)));
    received += w.substr(secondEnd + 2);
    EXPECT_EQ(received, expected);
    EXPECT_EQ(h.events, V{});
    h.sock->PeerSend("250 2.0.0 queued\r\n");
    h.pump();
    EXPECT_EQ(h.events, V{"done Data 0"});
    EXPECT_EQ(reported, static_cast<std::int64_t>(expected.size()));
}

TEST(Chunking, ARefusedChunkEndsTheRequestWithItsCode)
{
    MemoryHarness h;
    ready(h, kEhloAll, {"a@example.test"});
    h.cli->Chunking = true;
    h.cli->Data();
    h.pump();
    const V written = h.takeWritten();
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.front(), "BDAT 52 LAST");
    h.sock->PeerSend("552 5.3.4 too big\r\n");
    h.pump();
    EXPECT_EQ(h.events, V{"done Data 552"});
    EXPECT_EQ(h.cli->ErrorMessage(), "552 5.3.4 too big");
    EXPECT_EQ(h.takeWritten(), V{});
}

TEST(Chunking, PipelinedWithSeveralRecipientsTheFirstChunkIsNotLast)
{
    // A refused recipient must still be able to abandon the message: RSET discards a
    // message whose LAST chunk has not been sent.
    for (const bool refused : {false, true}) {
        MemoryHarness h;
        ready(h, kEhloAll, {"a@example.test", "b@example.test"});
        h.cli->Pipelining = true;
        h.cli->Chunking = true;
        h.cli->Mail();
        h.pump();
        EXPECT_EQ(h.takeWritten(),
                  (V{"MAIL FROM:<alarm@example.test>", "RCPT TO:<a@example.test>", "RCPT TO:<b@example.test>",
                     "BDAT 52", "Subject: pipelined", "", "line one", ".starts with a dot"}));
        h.sock->PeerSend(refused ? "250 ok\r\n250 ok\r\n550 no b\r\n250 chunk\r\n"
                                 : "250 ok\r\n250 ok\r\n250 ok\r\n250 chunk\r\n");
        h.pump();
        if (refused) {
            EXPECT_EQ(h.events, V{"done Mail 550"});
            EXPECT_EQ(h.takeWritten(), V{});
            EXPECT_TRUE(h.cli->Connected());
            continue;
        }
        EXPECT_EQ(h.takeWritten(), V{"BDAT 0 LAST"});
        h.sock->PeerSend("250 queued\r\n");
        h.pump();
        EXPECT_EQ(h.events, V{"done Mail 0"});
    }
}

TEST(EnvelopeParameters, OnlyWhenSwitchedOnAndAnnounced)
{
    struct Case {
        const char* name;
        bool on;
        std::string ehlo;
        std::string from;
        std::string mail; // empty: refused by the client
    } cases[] = {
        {"all announced", true, kEhloAll, "alarm@example.test", "MAIL FROM:<alarm@example.test> SIZE=28 BODY=8BITMIME"},
        {"switched off", false, kEhloAll, "alarm@example.test", "MAIL FROM:<alarm@example.test>"},
        {"not announced", true, "250-fake\r\n250 HELP\r\n", "alarm@example.test", "MAIL FROM:<alarm@example.test>"},
        {"SIZE without 8BITMIME", true, "250-fake\r\n250 SIZE\r\n", "alarm@example.test",
         "MAIL FROM:<alarm@example.test> SIZE=28"},
        {"UTF-8 address announced", true, kEhloAll, "j\xc3\xb3zsef@example.test",
         "MAIL FROM:<j\xc3\xb3zsef@example.test> SIZE=28 BODY=8BITMIME SMTPUTF8"},
        {"UTF-8 address not announced", true, "250-fake\r\n250 8BITMIME\r\n", "j\xc3\xb3zsef@example.test", ""},
        {"UTF-8 address, switched off", false, "250-fake\r\n250 8BITMIME\r\n", "j\xc3\xb3zsef@example.test",
         "MAIL FROM:<j\xc3\xb3zsef@example.test>"},
    };
    for (const auto& c : cases) {
        MemoryHarness h;
        ready(h, c.ehlo, {"a@example.test"});
        h.cli->MailMessage = {"Subject: r\xc3\xa9sum\xc3\xa9", "", "caf\xc3\xa9"};
        h.cli->SizeParameter = c.on;
        h.cli->EightBitMime = c.on;
        h.cli->SmtpUtf8 = c.on;
        h.cli->FromName = c.from;
        h.cli->CalcMsgSize();
        h.pump();
        ASSERT_TRUE(h.cli->MessageHas8Bit()) << c.name;
        h.events.clear();
        h.cli->MailFrom();
        h.pump();
        if (c.mail.empty()) {
            EXPECT_EQ(h.takeWritten(), V{}) << c.name;
            EXPECT_EQ(h.events, V{"done MailFrom 500"}) << c.name;
            EXPECT_NE(h.cli->ErrorMessage().find("SMTPUTF8"), std::string::npos) << h.cli->ErrorMessage();
        } else {
            EXPECT_EQ(h.takeWritten(), V{c.mail}) << c.name;
        }
    }
}

TEST(PipeliningOverTcp, TheScriptedServerSeesOneBatchAndTheExactBytes)
{
    // The server reads the whole batch before it answers anything: a client that waited
    // for a reply in between would stall here.
    const std::string ehlo = "250-fake.example.test\r\n250-PIPELINING\r\n250 CHUNKING";
    const std::string text = "Subject: t\r\n\r\n.dot\r\nline\r\n";
    for (const bool chunking : {true, false}) {
        FakeScript script = FakeScript()
                                .reply("220 fake ESMTP")
                                .expect("EHLO client.example.test")
                                .reply(ehlo)
                                .expect("MAIL FROM:<alarm@example.test>")
                                .expect("RCPT TO:<a@example.test>");
        if (chunking)
            script.bdat().reply("250 2.1.0 ok\r\n250 2.1.5 ok\r\n250 2.0.0 queued");
        else
            script.expect("DATA").reply("250 2.1.0 ok\r\n250 2.1.5 ok\r\n354 go").data().reply("250 queued");
        script.expect("QUIT").reply("221 bye").close();
        TcpHarness h({script});
        h.cli.Pipelining = true;
        h.cli.Chunking = chunking;
        h.cli.FromName = "alarm@example.test";
        h.cli.RcptName = {"a@example.test"};
        h.cli.OwnHeaders = true;
        h.cli.MailMessage = {"Subject: t", "", ".dot", "line"};
        h.onDone = [&](TSmtpRequest rq, std::uint16_t code) {
            if (code != 0)
                return;
            if (rq == TSmtpRequest::smtpConnect)
                h.cli.Ehlo();
            else if (rq == TSmtpRequest::smtpEhlo)
                h.cli.Mail();
            else if (rq == TSmtpRequest::smtpMail)
                h.cli.Quit();
        };
        h.cli.Connect();
        ASSERT_TRUE(h.waitDone(4)) << chunking;
        EXPECT_EQ(h.events,
                  (V{"connected 0", "done Connect 0", "done Ehlo 0", "done Mail 0", "closed 0", "done Quit 0"}));
        ASSERT_TRUE(h.server.waitFinished());
        EXPECT_EQ(h.server.errors(), V{});
        if (chunking) {
            EXPECT_EQ(h.server.transcript(0)[3], "BDAT " + std::to_string(text.size()) + " LAST");
            EXPECT_EQ(h.server.dataContent(0), text) << "BDAT carries the dot as it is";
        } else {
            EXPECT_EQ(h.server.dataContent(0), "Subject: t\r\n\r\n..dot\r\nline\r\n");
        }
    }
}

// ---- the next request written with the end of the message (OnQueueNext) ----

namespace {

const V kBatch1{"MAIL FROM:<alarm@example.test>", "RCPT TO:<a@example.test>", "DATA"};

V concat(std::initializer_list<V> parts)
{
    V all;
    for (const V& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The reports among the events: the session-closed event is raised inside the close,
// ahead of reports still posted, so its place among them says nothing.
V reports(const V& events)
{
    V done;
    std::copy_if(events.begin(), events.end(), std::back_inserter(done),
                 [](const std::string& e) { return e.starts_with("done "); });
    return done;
}

// Pipelined, one recipient; OnQueueNext answers with the requests of `plan` in turn
// (then leaves Next as it is) and counts how often it set one.
struct Queueing {
    explicit Queueing(MemoryHarness& h, std::vector<TSmtpRequest> plan) : plan(std::move(plan))
    {
        ready(h, kEhloAll, {"a@example.test"});
        h.cli->Pipelining = true;
        h.cli->OnQueueNext = [this, &h](QObject*, TSmtpRequest& next) {
            if (before)
                before(*h.cli);
            if (this->plan.empty())
                return;
            next = this->plan.front();
            this->plan.erase(this->plan.begin());
            ++queued;
        };
    }
    std::vector<TSmtpRequest> plan;
    std::function<void(TSyncSmtpCli&)> before; // changes the properties before a request is queued
    int queued = 0;
};

} // namespace

TEST(QueueNext, TheNextMailLeavesWithTheDotAndEachTransactionIsReportedOnItsOwn)
{
    struct Case {
        const char* name;
        std::string replies; // to the first "." and the second batch, in one piece
        V after;             // written after them
        std::string last;    // the replies to `after`
        V events;
        bool connected;
    } cases[] = {
        {"both accepted, QUIT with the second dot",
         "250 queued\r\n250 ok\r\n250 ok\r\n354 go\r\n",
         concat({kMessage, {"QUIT"}}),
         "250 queued\r\n221 bye\r\n",
         {"done Mail 0", "done Mail 0", "done Quit 0"},
         false},
        // The refusal of the first is its own report; the second, already written, goes on.
        {"the first refused at the dot",
         "554 rejected\r\n250 ok\r\n250 ok\r\n354 go\r\n",
         concat({kMessage, {"QUIT"}}),
         "250 queued\r\n221 bye\r\n",
         {"done Mail 554", "done Mail 0", "done Quit 0"},
         false},
        {"the second refused at MAIL FROM",
         "250 queued\r\n550 no sender\r\n503 no\r\n503 no\r\n",
         {},
         "",
         {"done Mail 0", "done Mail 550"},
         true},
    };
    for (const auto& c : cases) {
        MemoryHarness h;
        Queueing q(h, {TSmtpRequest::smtpMail, TSmtpRequest::smtpQuit});
        std::vector<std::string> texts;
        h.cli->OnRequestDone = [&, inner = h.cli->OnRequestDone](QObject* s, TSmtpRequest rq, std::uint16_t code) {
            texts.push_back(h.cli->ErrorMessage());
            inner(s, rq, code);
        };
        h.cli->Mail();
        h.pump();
        EXPECT_EQ(h.takeWritten(), kBatch1) << c.name;
        h.sock->PeerSend("250 ok\r\n250 ok\r\n354 go\r\n");
        h.pump();
        // The second transaction follows the "." before any reply to it.
        EXPECT_EQ(h.takeWritten(), concat({kMessage, kBatch1})) << c.name;
        EXPECT_EQ(h.events, V{}) << c.name;
        h.sock->PeerSend(c.replies);
        h.pump();
        EXPECT_EQ(h.takeWritten(), c.after) << c.name;
        if (!c.last.empty()) {
            h.sock->PeerSend(c.last);
            h.pump();
        }
        EXPECT_EQ(reports(h.events), c.events) << c.name;
        EXPECT_EQ(h.cli->Connected(), c.connected) << c.name;
        EXPECT_EQ(h.cli->State(), TSmtpState::smtpReady) << c.name;
        ASSERT_GE(texts.size(), 2u) << c.name;
        if (c.events[0] == "done Mail 554") {
            EXPECT_EQ(texts[0], "554 rejected") << "the refusal's text stays for its report";
        }
    }
}

TEST(QueueNext, AQueuedMailThatCannotGoOutFailsInItsTurnWithNothingSent)
{
    const struct {
        const char* name;
        std::function<void(TSyncSmtpCli&)> change;
    } cases[] = {
        {"no recipient", [](TSyncSmtpCli& c) { c.RcptName.clear(); }},
        {"a line break in the sender", [](TSyncSmtpCli& c) { c.FromName = "x@example.test>\r\nRSET"; }},
    };
    for (const auto& c : cases) {
        MemoryHarness h;
        Queueing q(h, {TSmtpRequest::smtpMail});
        q.before = c.change;
        h.cli->Mail();
        h.pump();
        h.takeWritten();
        h.sock->PeerSend("250 ok\r\n250 ok\r\n354 go\r\n");
        h.pump();
        EXPECT_EQ(h.takeWritten(), kMessage) << c.name << ": nothing behind the dot";
        h.sock->PeerSend("250 queued\r\n");
        h.pump();
        EXPECT_EQ(h.events, (V{"done Mail 0", "done Mail 500"})) << c.name;
        EXPECT_TRUE(h.cli->Connected()) << c.name;
        EXPECT_EQ(h.cli->State(), TSmtpState::smtpReady) << c.name;
        EXPECT_EQ(h.takeWritten(), V{}) << c.name;
    }
}

TEST(QueueNext, BdatLastWithTheEnvelopeTakesTheNextTransactionBehindARset)
{
    // The whole first message went out before MAIL FROM was judged: a server that kept a
    // refused transaction must not get the second one's recipients added to it.
    MemoryHarness h;
    Queueing q(h, {TSmtpRequest::smtpMail, TSmtpRequest::smtpQuit});
    h.cli->Chunking = true;
    const V chunk{"BDAT 52 LAST", "Subject: pipelined", "", "line one", ".starts with a dot"};
    h.cli->Mail();
    h.pump();
    EXPECT_EQ(h.takeWritten(), concat({{"MAIL FROM:<alarm@example.test>", "RCPT TO:<a@example.test>"},
                                       chunk,
                                       {"RSET", "MAIL FROM:<alarm@example.test>", "RCPT TO:<a@example.test>"},
                                       chunk}));
    h.sock->PeerSend("250 ok\r\n250 ok\r\n250 queued\r\n");
    h.pump();
    EXPECT_EQ(h.takeWritten(), V{"QUIT"}) << "the second's end is out: QUIT follows at once";
    h.sock->PeerSend("250 reset\r\n250 ok\r\n250 ok\r\n250 queued\r\n221 bye\r\n");
    h.pump();
    EXPECT_EQ(reports(h.events), (V{"done Mail 0", "done Mail 0", "done Quit 0"}));
    EXPECT_FALSE(h.cli->Connected());
}

TEST(QueueNext, RepliesSplitAtEveryByteOrCutByADrop)
{
    // Everything the server says after the first 354, in one stream.
    const std::string replies = "250 queued\r\n250 ok\r\n250-o\r\n250 ok\r\n354 go\r\n250 queued\r\n221 bye\r\n";
    const V events{"done Mail 0", "done Mail 0", "done Quit 0"};
    auto firstDataSent = [](MemoryHarness& h, Queueing&) {
        h.cli->Mail();
        h.pump();
        h.sock->PeerSend("250 ok\r\n250 ok\r\n354 go\r\n");
        h.pump();
        h.takeWritten();
    };
    for (std::size_t cut = 0; cut <= replies.size(); ++cut) {
        MemoryHarness h;
        Queueing q(h, {TSmtpRequest::smtpMail, TSmtpRequest::smtpQuit});
        firstDataSent(h, q);
        h.sock->PeerSend(replies.substr(0, cut));
        h.pump();
        h.sock->PeerSend(replies.substr(cut));
        h.pump();
        EXPECT_EQ(reports(h.events), events) << "split at " << cut;
    }
    // The connection drops after `cut` bytes: every request begun or queued gets exactly
    // one report, the one cut off 10004 (QUIT excepted: a closed connection is its end).
    for (std::size_t cut = 0; cut < replies.size(); ++cut) {
        MemoryHarness h;
        Queueing q(h, {TSmtpRequest::smtpMail, TSmtpRequest::smtpQuit});
        firstDataSent(h, q);
        h.sock->PeerSend(replies.substr(0, cut));
        h.pump();
        h.sock->PeerClose(10054);
        h.pump();
        const V done = reports(h.events);
        EXPECT_EQ(done.size(), 1u + static_cast<std::size_t>(q.queued)) << "dropped at " << cut;
        if (cut < replies.find("221")) {
            EXPECT_NE(std::find(done.begin(), done.end(), "done Mail 10004"), done.end()) << "dropped at " << cut;
        }
        EXPECT_FALSE(h.cli->Connected());
        EXPECT_EQ(h.cli->State(), TSmtpState::smtpReady) << "dropped at " << cut;
    }
}

TEST(QueueNextOverTcp, TheServerGetsTheNextMailBeforeItAnswersTheDot)
{
    // The server answers the dot only once it has read the next transaction and then the
    // QUIT: a client that waited for a reply in between would stall here.
    FakeScript script = FakeScript()
                            .reply("220 fake ESMTP")
                            .expect("EHLO client.example.test")
                            .reply("250-fake.example.test\r\n250 PIPELINING")
                            .expect("MAIL FROM:<alarm@example.test>")
                            .expect("RCPT TO:<a@example.test>")
                            .expect("DATA")
                            .reply("250 ok\r\n250 ok\r\n354 go")
                            .data()
                            .expect("MAIL FROM:<alarm@example.test>")
                            .expect("RCPT TO:<a@example.test>")
                            .expect("DATA")
                            .reply("250 queued 1\r\n250 ok\r\n250 ok\r\n354 go")
                            .data()
                            .expect("QUIT")
                            .reply("250 queued 2\r\n221 bye")
                            .close();
    TcpHarness h({script});
    h.cli.Pipelining = true;
    h.cli.FromName = "alarm@example.test";
    h.cli.RcptName = {"a@example.test"};
    h.cli.OwnHeaders = true;
    h.cli.MailMessage = {"Subject: t", "", ".dot", "line"};
    std::vector<TSmtpRequest> plan{TSmtpRequest::smtpMail, TSmtpRequest::smtpQuit};
    h.cli.OnQueueNext = [&](QObject*, TSmtpRequest& next) {
        if (plan.empty())
            return;
        next = plan.front();
        plan.erase(plan.begin());
    };
    h.onDone = [&](TSmtpRequest rq, std::uint16_t code) {
        if (code != 0)
            return;
        if (rq == TSmtpRequest::smtpConnect)
            h.cli.Ehlo();
        else if (rq == TSmtpRequest::smtpEhlo)
            h.cli.Mail();
    };
    h.cli.Connect();
    ASSERT_TRUE(h.waitDone(5)) << testing::PrintToString(h.events);
    EXPECT_EQ(reports(h.events), (V{"done Connect 0", "done Ehlo 0", "done Mail 0", "done Mail 0", "done Quit 0"}));
    ASSERT_TRUE(h.server.waitFinished());
    EXPECT_EQ(h.server.errors(), V{});
    EXPECT_EQ(h.server.dataContent(0), "Subject: t\r\n\r\n..dot\r\nline\r\n");
}
