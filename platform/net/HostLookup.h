// The control socket's host-name lookup: getaddrinfo on a worker thread, its result
// delivered on the owner's thread as one posted message. Kept free of Qt Network, whose
// library (and the Kerberos, GSSAPI and proxy libraries it loads) the command-line tools
// would otherwise carry only for this.
//
// Promises:
// - Start never blocks and never reports inside the call: an address literal, an empty
//   name and a pass-through name are answered by a posted message as well;
// - exactly one message per lookup that is neither cancelled nor superseded, and none for
//   one that is: Cancel (and the destructor, and a new Start) stop the worker from posting,
//   and Take drops a message that was already queued;
// - the worker may outlive the owner: it holds only a shared state whose target pointer
//   Cancel clears under the lock it posts with.
#pragma once

#include "platform/net/Socket.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct addrinfo;

namespace postrix {

class HostLookup {
public:
    struct Result {
        std::uint16_t error = 0; // 0 or a Windows Sockets code (11001 host not found ...)
        std::string address;     // numeric IPv4/IPv6 text when error is 0
    };

    // What the worker calls in place of getaddrinfo; its list is freed with freeaddrinfo.
    using Resolver = int (*)(const char* node, const char* service, const addrinfo* hints, addrinfo** res);

    // Results are posted to target as message msg; wParam identifies the lookup.
    HostLookup(MessageWindow& target, unsigned msg);
    ~HostLookup();
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;

    // Resolves host to one address of the preferred family; a literal is taken as it stands.
    void start(const std::string& host, TSocketFamily family);
    // Answers with name itself, unresolved (a proxy resolves it).
    void passThrough(const std::string& name);
    void cancel();
    // The result carried by a message of this lookup, or nothing for a cancelled or
    // superseded lookup.
    std::optional<Result> take(std::intptr_t wParam);

    static bool isAddressLiteral(const std::string& host);
    // Replaces getaddrinfo for lookups started afterwards (nullptr restores it).
    static void setResolver(Resolver resolver);

private:
    struct Shared;
    void post(const std::shared_ptr<Shared>& state);

    MessageWindow& target_;
    const unsigned msg_;
    unsigned serial_ = 0;
    std::shared_ptr<Shared> current_;
};

// The Windows Sockets code for a getaddrinfo failure (0 for success).
std::uint16_t WsaFromAddrInfoError(int eai);
// The first address of the list in the preferred family, as numeric text; empty if none.
std::string PickAddress(const addrinfo* list, TSocketFamily family);

} // namespace postrix
