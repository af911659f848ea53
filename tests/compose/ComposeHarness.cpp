// Support for the composition tests: pinned stamps, temporary files, an in-memory peer.
#include "ComposeHarness.h"

#include "platform/MessageWindow.h"
#include "smtp/MailStamps.h"
#include "support/Pump.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

namespace postrix::composetest {

PinnedStamps::PinnedStamps()
{
    // The old TZ is kept, with hadTz_ telling an unset variable from an empty one, so the
    // destructor can restore it.
    if (const char* tz = std::getenv("TZ"))
        oldTz_ = tz, hadTz_ = true;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // tzset makes the local-time functions use the new TZ rule right away.
    tzset();
    std::tm tm{};
    tm.tm_year = 2022 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 9;
    tm.tm_hour = 13;
    tm.tm_min = 5;
    tm.tm_sec = 9;
    // timegm reads tm as UTC, so this moment does not depend on the TZ just set.
    const auto moment = std::chrono::system_clock::from_time_t(timegm(&tm));
    SetMailClock([moment] { return moment; });
    rewind();
}

PinnedStamps::~PinnedStamps()
{
    // Undoes the constructor: the real clock returns, the random state is set to 0, and TZ is
    // restored or removed.
    SetMailClock(nullptr);
    SetRandomState(0);
    hadTz_ ? setenv("TZ", oldTz_.c_str(), 1) : unsetenv("TZ");
    tzset();
}

// Sets the random state back to 1, the value the constructor starts from.
void PinnedStamps::rewind() { SetRandomState(1); }

MemoryPeer::MemoryPeer()
{
    // The client takes ownership of the socket; socket_ is a raw pointer taken before the move, so
    // the test can drive the socket, and it is valid only while client_ lives.
    auto socket = std::make_unique<MemorySocket>();
    socket_ = socket.get();
    client_ = std::make_unique<TSyncSmtpCli>(std::move(socket));
    client_->Host = "peer.invalid";
    // Every finished request is recorded, so the helpers can wait for a new entry after a given
    // count.
    client_->OnRequestDone = [this](QObject*, TSmtpRequest rq, std::uint16_t code) {
        completions.push_back({rq, code});
    };
    client_->OnDisplay = [this](QObject*, const std::string& msg) { displays.push_back(msg); };
}

bool MemoryPeer::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    return test::pumpUntil(done, static_cast<int>(limit.count()));
}

// Waits for a completion beyond the first `before` entries and returns the newest one; throws if
// none arrives within the pump limit.
Completion MemoryPeer::lastCompletion(std::size_t before)
{
    if (!pumpUntil([&] { return completions.size() > before; }))
        throw std::runtime_error("request did not complete");
    return completions.back();
}

void MemoryPeer::connect()
{
    // The count is taken before Connect, so a completion that arrives quickly is not missed.
    const std::size_t before = completions.size();
    client_->Connect();
    if (!pumpUntil([&] { return socket_->State() == TSocketState::wsConnected; }))
        throw std::runtime_error("no connection");
    // The greeting the client waits for before it reports the connect as done.
    socket_->PeerSend("220 peer ready\r\n");
    if (lastCompletion(before).code != 0)
        throw std::runtime_error("greeting refused");
}

std::pair<std::string, Completion> MemoryPeer::transfer()
{
    const std::size_t before = completions.size();
    client_->Data();
    const auto endsWith = [this](const std::string& tail) {
        const std::string& w = socket_->Written;
        return w.size() >= tail.size() && w.compare(w.size() - tail.size(), tail.size(), tail) == 0;
    };
    // Waits for the DATA command to go out, or for an early completion when the client stops
    // before DATA.
    if (!pumpUntil([&] { return endsWith("DATA\r\n") || completions.size() > before; }))
        throw std::runtime_error("no DATA command");
    if (completions.size() > before)
        return {{}, completions.back()};
    // Everything written after this point is message data.
    const std::size_t dataStart = socket_->Written.size();
    socket_->PeerSend("354 go ahead\r\n");
    // Dot-stuffing keeps "\r\n.\r\n" out of the data until its end.
    if (!pumpUntil([&] {
            // The three-byte minimum keeps the end marker inside the data, so the CR LF of the
            // DATA line cannot form part of it.
            return (socket_->Written.size() >= dataStart + 3 && endsWith("\r\n.\r\n")) || completions.size() > before;
        }))
        throw std::runtime_error("the data never ended");
    // The client stopped before the end marker: the partial data is returned with that completion.
    if (completions.size() > before)
        return {socket_->Written.substr(dataStart), completions.back()};
    std::string data = socket_->Written.substr(dataStart);
    // Only ".\r\n" is removed; the CR LF before it stays as the end of the last data line.
    data.resize(data.size() - 3); // the "." line
    socket_->PeerSend("250 queued\r\n");
    return {data, lastCompletion(before)};
}

Completion MemoryPeer::calcSize()
{
    const std::size_t before = completions.size();
    client_->CalcMsgSize();
    return lastCompletion(before);
}

std::pair<std::string, Completion> MemoryPeer::toFile(const std::filesystem::path& file)
{
    const std::size_t before = completions.size();
    // The send mode is switched to stream output for this call only and restored once the request
    // has completed.
    const TSmtpSendMode old = client_->SendMode;
    client_->SendMode = TSmtpSendMode::smtpToStream;
    client_->SendToFile(file.string());
    const Completion done = lastCompletion(before);
    client_->SendMode = old;
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return {bytes.str(), done};
}

// Splits on CR LF; a trailing CR LF adds no empty line, and a tail without one becomes the last
// line, so "a\r\nb" gives {"a", "b"} and "a\r\n" gives {"a"}.
std::vector<std::string> wireLines(const std::string& bytes)
{
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t end = bytes.find("\r\n", pos);
        if (end == std::string::npos) {
            lines.push_back(bytes.substr(pos));
            break;
        }
        lines.push_back(bytes.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

std::string unstuffed(const std::string& wireData)
{
    std::string out;
    bool lineStart = true;
    for (std::size_t i = 0; i < wireData.size(); ++i) {
        const char c = wireData[i];
        // Drops one dot at the start of each line, counting the start of the data as one, so "..x"
        // becomes ".x".
        if (!(lineStart && c == '.'))
            out += c;
        // Only LF marks a new line, so a dot after a bare CR is kept.
        lineStart = c == '\n';
    }
    return out;
}

// The reverse of unstuffed: a dot that starts a line gets a second dot in front of it.
std::string stuffed(const std::string& fileBytes)
{
    std::string out;
    bool lineStart = true;
    for (char c : fileBytes) {
        if (lineStart && c == '.')
            out += '.';
        out += c;
        lineStart = c == '\n';
    }
    return out;
}

} // namespace postrix::composetest
