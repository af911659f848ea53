// A client wired to an in-memory peer so that a test can compose a message, let it go
// through the real DATA transfer, and compare it with the size calculation and the file
// output of the same message, all deterministically (pinned clock, random state, zone).
#pragma once

#include "support/ScratchDir.h"
#include "support/socket/MemorySocket.h"
#include "smtp/SmtpClient.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace postrix::composetest {

// Pins the clock, the random generator and the zone; restores them afterwards.
class PinnedStamps {
public:
    // 9 Dec 2022 13:05:09.000 UTC, Central European zone: "Fri, 9 Dec 2022 14:05:09 +0100".
    PinnedStamps();
    ~PinnedStamps();
    PinnedStamps(const PinnedStamps&) = delete;
    PinnedStamps& operator=(const PinnedStamps&) = delete;
    // Puts the generator back to the start so the next message gets the same identifier.
    static void rewind();

private:
    std::string oldTz_;
    bool hadTz_ = false;
};

using TempDir = testenv::ScratchDir;

struct Completion {
    TSmtpRequest request;
    std::uint16_t code;
};

class MemoryPeer {
public:
    MemoryPeer();
    TSyncSmtpCli& client() { return *client_; }
    MemorySocket& socket() { return *socket_; }

    // Connects and reads the greeting.
    void connect();
    // Runs DATA to its end (354, the lines, ".", 250); returns the bytes written between
    // the 354 reply and the "." line, and the request's completion.
    std::pair<std::string, Completion> transfer();
    // CalcMsgSize to its end; the completion code.
    Completion calcSize();
    // SendToFile to its end; returns the file's bytes.
    std::pair<std::string, Completion> toFile(const std::filesystem::path& file);

    std::vector<Completion> completions;
    std::vector<std::string> displays;

private:
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));
    Completion lastCompletion(std::size_t before);

    MemorySocket* socket_;
    std::unique_ptr<TSyncSmtpCli> client_;
};

// Splits wire bytes into lines at CR LF (the final CR LF ends the last line).
std::vector<std::string> wireLines(const std::string& bytes);

// The data as the receiver stores it: the dot-stuffing undone.
std::string unstuffed(const std::string& wireData);

// The CR LF line-end form of a message file written by SendToFile with its dot-stuffing
// redone: what goes over the wire for it.
std::string stuffed(const std::string& fileBytes);

} // namespace postrix::composetest
