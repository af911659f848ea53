// libFuzzer target: arbitrary server bytes, closes, requests and aborts driven into the
// SMTP engine through the in-memory socket. The client answers every successful request
// with the next one of a session (as the program's sequencer does), so the input reaches
// every command, pipelined and chunked ones too. Checked: no crash or sanitizer report, never more OnRequestDone events
// than requests started, and a client that is ready again after Abort.
#include "support/socket/MemorySocket.h"
#include "smtp/SmtpClient.h"

#include <QCoreApplication>
#include <cstdint>
#include <cstdlib>
#include <memory>

using namespace postrix;

namespace {

QCoreApplication& app()
{
    static int argc = 1;
    static char name[] = "fuzz_engine";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

void pump()
{
    for (int i = 0; i < 4; ++i)
        processMessages();
}

struct Reader {
    const std::uint8_t* p;
    std::size_t n;
    bool empty() const { return n == 0; }
    std::uint8_t byte()
    {
        if (n == 0)
            return 0;
        --n;
        return *p++;
    }
    std::string take(std::size_t len)
    {
        len = std::min(len, n);
        std::string s(reinterpret_cast<const char*>(p), len);
        p += len;
        n -= len;
        return s;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    app();
    auto owned = std::make_unique<MemorySocket>();
    MemorySocket* sock = owned.get();
    TSyncSmtpCli cli(std::move(owned));
    cli.Host = "fuzz.example.test";
    cli.SignOn = "fuzz";
    cli.FromName = "\"Fuzz\" <f@example.test>";
    cli.RcptName = {"a@example.test", "b <b@example.test>", "c@example.test"};
    std::size_t started = 0;
    std::size_t done = 0;
    auto start = [&](void (TCustomSmtpClient::*request)()) {
        try {
            (cli.*request)();
            ++started;
        } catch (const SmtpException&) {
        }
    };
    cli.OnRcptToError = [&](QObject*, std::uint16_t, int idx, TSmtpRcptToErrorAction& action) {
        action = static_cast<TSmtpRcptToErrorAction>(idx % 3);
    };
    cli.OnRequestDone = [&](QObject*, TSmtpRequest rq, std::uint16_t code) {
        ++done;
        if (code != 0)
            return;
        switch (rq) {
        case TSmtpRequest::smtpConnect: start(&TCustomSmtpClient::Ehlo); break;
        case TSmtpRequest::smtpEhlo:
            start(cli.Pipelining ? &TCustomSmtpClient::Mail : &TCustomSmtpClient::MailFrom);
            break;
        case TSmtpRequest::smtpMailFrom: start(&TCustomSmtpClient::RcptTo); break;
        case TSmtpRequest::smtpRcptTo: start(&TCustomSmtpClient::Data); break;
        case TSmtpRequest::smtpData:
        case TSmtpRequest::smtpMail: start(&TCustomSmtpClient::Quit); break;
        default: break;
        }
    };

    static void (TCustomSmtpClient::*const requests[])() = {
        &TCustomSmtpClient::Connect,  &TCustomSmtpClient::Helo,   &TCustomSmtpClient::Ehlo,
        &TCustomSmtpClient::MailFrom, &TCustomSmtpClient::RcptTo, &TCustomSmtpClient::Data,
        &TCustomSmtpClient::Rset,     &TCustomSmtpClient::Vrfy,   &TCustomSmtpClient::Quit,
        &TCustomSmtpClient::Open,     &TCustomSmtpClient::Mail,   &TCustomSmtpClient::MailFromSIZE};

    Reader in{data, size};
    const std::uint8_t first = in.byte();
    cli.AuthType = (first & 1) ? TSmtpAuthType::smtpAuthLogin : TSmtpAuthType::smtpAuthNone;
    // The extensions: used when the fuzzed EHLO reply announces them.
    cli.Pipelining = (first & 4) != 0;
    cli.Chunking = (first & 8) != 0;
    cli.SizeParameter = cli.EightBitMime = cli.SmtpUtf8 = (first & 16) != 0;
    start((first & 2) ? &TCustomSmtpClient::Open : &TCustomSmtpClient::Connect);
    pump();
    while (!in.empty()) {
        const std::uint8_t op = in.byte();
        switch (op % 8) {
        case 5: sock->PeerClose(op >> 3); break;
        case 6: start(requests[in.byte() % std::size(requests)]); break;
        case 7:
            cli.Abort();
            if (cli.State() != TSmtpState::smtpReady)
                std::abort();
            break;
        default: sock->PeerSend(in.take(op >> 1)); break;
        }
        pump();
    }
    cli.Abort();
    pump();
    if (cli.State() != TSmtpState::smtpReady || cli.Connected() || done > started)
        std::abort();
    return 0;
}
