// Asynchronous getaddrinfo for the control socket (see HostLookup.h). One shared state per
// lookup: the worker fills in the result and posts under its lock only while the target
// is still set, so a cancelled lookup can neither post late nor touch a destroyed owner.
#include "platform/net/HostLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace postrix {
namespace {

// Read once per start, so setting it changes only lookups started afterwards; null means start
// hands getaddrinfo to the worker.
std::atomic<HostLookup::Resolver> gResolver{nullptr};

std::string numericText(const sockaddr* sa)
{
    // Sized for the longest IPv6 text. Any family other than AF_INET is read as IPv6, which holds
    // because PickAddress passes only IPv4 and IPv6 entries; an inet_ntop failure yields an empty
    // string.
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = sa->sa_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    return inet_ntop(sa->sa_family, raw, text, sizeof text) ? std::string(text) : std::string();
}

HostLookup::Result resolve(HostLookup::Resolver resolver, const std::string& host, TSocketFamily family)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // No address of a family this machine cannot reach; a name in a national script is
    // looked up in its ASCII (punycode) form.
    hints.ai_flags = AI_ADDRCONFIG | AI_IDN;
    addrinfo* list = nullptr;
    int rc = resolver(host.c_str(), nullptr, &hints, &list);
    // A resolver that rejects AI_ADDRCONFIG or AI_IDN with EAI_BADFLAGS gets one more try with no
    // flags at all.
    if (rc == EAI_BADFLAGS) {
        hints.ai_flags = 0;
        rc = resolver(host.c_str(), nullptr, &hints, &list);
    }
    // A successful lookup whose list has no usable address of the wanted family still ends as host
    // not found.
    HostLookup::Result result{WsaFromAddrInfoError(rc), {}};
    if (rc == 0) {
        result.address = PickAddress(list, family);
        if (result.address.empty())
            result.error = wsa::HOST_NOT_FOUND_;
    }
    // Freed on every path; a picked address is already its own std::string.
    if (list)
        freeaddrinfo(list);
    return result;
}

} // namespace

// Owned jointly by the owner and the worker thread; lock guards target and result, and the worker
// posts while holding it.
struct HostLookup::Shared {
    Shared(MessageWindow* t, unsigned m, unsigned s, Result r) : target(t), msg(m), serial(s), result(std::move(r)) {}
    std::mutex lock;
    MessageWindow* target; // cleared when the lookup is cancelled or its owner goes
    unsigned msg;
    unsigned serial;
    Result result;
};

std::uint16_t WsaFromAddrInfoError(int eai)
{
    switch (eai) {
    case 0: return 0;
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY: return wsa::HOST_NOT_FOUND_;
    case EAI_AGAIN: return wsa::TRY_AGAIN_;
    // Every other getaddrinfo failure counts as non-recoverable.
    default: return wsa::NO_RECOVERY_;
    }
}

std::string PickAddress(const addrinfo* list, TSocketFamily family)
{
    // Returns the text of the first IPv4 or IPv6 entry that has an address and matches wanted;
    // AF_UNSPEC accepts either family.
    auto first = [list](int wanted) -> std::string {
        for (const addrinfo* a = list; a; a = a->ai_next) {
            const bool ip = a->ai_family == AF_INET || a->ai_family == AF_INET6;
            if (a->ai_addr && ip && (wanted == AF_UNSPEC || a->ai_family == wanted))
                return numericText(a->ai_addr);
        }
        return {};
    };
    switch (family) {
    case TSocketFamily::sfIPv4: return first(AF_INET);
    case TSocketFamily::sfIPv6: return first(AF_INET6);
    // The other family is the fallback: a list holding only an IPv6 address gives that address for
    // sfAnyIPv4, because first(AF_INET) is empty.
    case TSocketFamily::sfAnyIPv4: {
        auto a = first(AF_INET);
        return a.empty() ? first(AF_INET6) : a;
    }
    case TSocketFamily::sfAnyIPv6: {
        auto a = first(AF_INET6);
        return a.empty() ? first(AF_INET) : a;
    }
    case TSocketFamily::sfAny: return first(AF_UNSPEC);
    }
    return {};
}

bool HostLookup::isAddressLiteral(const std::string& host)
{
    // in6_addr is big enough for the binary form of either family.
    in6_addr buf{};
    return inet_pton(AF_INET, host.c_str(), &buf) == 1 || inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

void HostLookup::setResolver(Resolver resolver) { gResolver = resolver; }

HostLookup::HostLookup(MessageWindow& target, unsigned msg) : target_(target), msg_(msg) {}

HostLookup::~HostLookup() { cancel(); }

void HostLookup::cancel()
{
    // No current lookup (none started yet, or its result already taken) leaves nothing to cancel.
    if (!current_)
        return;
    {
        const std::lock_guard guard(current_->lock);
        // Once the target is cleared under the lock, a worker that has not posted yet sees null
        // and returns. A message it already posted is dropped by take, because current_ is reset
        // here.
        current_->target = nullptr;
    }
    current_.reset();
}

void HostLookup::post(const std::shared_ptr<Shared>& state)
{
    target_.post(msg_, static_cast<std::intptr_t>(state->serial), 0);
}

void HostLookup::passThrough(const std::string& name)
{
    cancel();
    // A fresh serial makes messages of every earlier lookup fail the match in take.
    current_ = std::make_shared<Shared>(&target_, msg_, ++serial_, Result{0, name});
    post(current_);
}

void HostLookup::start(const std::string& host, TSocketFamily family)
{
    cancel();
    current_ = std::make_shared<Shared>(&target_, msg_, ++serial_, Result{});
    // Both shortcuts are answered through a posted message, never inside this call: an empty name
    // gets HOST_NOT_FOUND_, and a literal gets itself.
    if (host.empty() || isAddressLiteral(host)) {
        current_->result = host.empty() ? Result{wsa::HOST_NOT_FOUND_, {}} : Result{0, host};
        post(current_);
        return;
    }
    const Resolver resolver = gResolver.load();
    // The worker captures its own reference to the shared state plus copies of host, family and
    // resolver, and nothing of this object. Detached, it may finish after the owner is gone.
    std::thread([state = current_, host, family, resolver = resolver ? resolver : &::getaddrinfo] {
        Result result = resolve(resolver, host, family);
        const std::lock_guard guard(state->lock);
        if (!state->target)
            return;
        state->result = std::move(result);
        state->target->post(state->msg, static_cast<std::intptr_t>(state->serial), 0);
    }).detach();
}

std::optional<HostLookup::Result> HostLookup::take(std::intptr_t wParam)
{
    // A serial other than the current one comes from a cancelled or superseded lookup and yields
    // nothing.
    if (!current_ || static_cast<unsigned>(wParam) != current_->serial)
        return std::nullopt;
    std::optional<Result> result;
    {
        const std::lock_guard guard(current_->lock);
        result = std::move(current_->result);
    }
    // The lookup ends here, so a second take with the same serial returns nothing.
    current_.reset();
    return result;
}

} // namespace postrix
