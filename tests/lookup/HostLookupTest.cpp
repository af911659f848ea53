// The TCP socket's host-name lookup: real getaddrinfo answers (a name that resolves, one
// that does not, literals), the family preference over a mixed address list, the
// Windows Sockets codes of resolver failures, and the lifetime rules of the worker
// thread: a lookup cancelled, superseded or whose socket is destroyed while the worker is
// still inside the resolver never reports, and never touches the socket afterwards.
#include "platform/net/HostLookup.h"
#include "platform/net/SocketTcp.h"
#include "support/Pump.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace postrix {
namespace {

using test::pumpFor;
using test::pumpUntil;

struct LookupEvents {
    std::vector<std::uint16_t> codes;
    bool insideCall = false;
    bool raisedInsideCall = false;

    void watch(TcpLineSocket& sock)
    {
        sock.OnDnsLookupDone = [this](QObject*, std::uint16_t code) {
            raisedInsideCall = raisedInsideCall || insideCall;
            codes.push_back(code);
        };
    }
    void lookup(TcpLineSocket& sock, const std::string& host)
    {
        insideCall = true;
        sock.DnsLookup(host);
        insideCall = false;
    }
};

TEST(HostLookup, RealResolverAnswersFromTheEventLoop)
{
    struct Case {
        std::string host;
        TSocketFamily family;
        std::uint16_t code;
        std::string addr; // expected Addr afterwards; "*" = any loopback address
    };
    for (const auto& c : {Case{"localhost", TSocketFamily::sfAnyIPv4, 0, "*"},
                          Case{"no-such-host.invalid", TSocketFamily::sfAnyIPv4, wsa::HOST_NOT_FOUND_, "unchanged"},
                          Case{"", TSocketFamily::sfAnyIPv4, wsa::HOST_NOT_FOUND_, "unchanged"},
                          Case{"192.0.2.7", TSocketFamily::sfIPv6, 0, "192.0.2.7"},
                          Case{"2001:db8::7", TSocketFamily::sfIPv4, 0, "2001:db8::7"}}) {
        SCOPED_TRACE(c.host);
        TcpLineSocket sock;
        sock.Addr = "unchanged";
        sock.SocketFamily = c.family;
        LookupEvents ev;
        ev.watch(sock);
        ev.lookup(sock, c.host);
        ASSERT_TRUE(pumpUntil([&] { return !ev.codes.empty(); }));
        pumpFor(20);
        EXPECT_EQ(ev.codes, std::vector<std::uint16_t>{c.code});
        EXPECT_FALSE(ev.raisedInsideCall);
        EXPECT_EQ(sock.LastError(), c.code);
        EXPECT_EQ(sock.State(), TSocketState::wsClosed);
        if (c.addr == "*")
            EXPECT_TRUE(sock.Addr == "127.0.0.1" || sock.Addr == "::1") << sock.Addr;
        else
            EXPECT_EQ(sock.Addr, c.addr);
    }
}

// An address list as a resolver returns it: IPv6 first, then IPv4.
struct MixedList {
    sockaddr_in6 v6{};
    sockaddr_in v4{};
    addrinfo second{};
    addrinfo first{};

    MixedList()
    {
        v6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
        v4.sin_family = AF_INET;
        inet_pton(AF_INET, "198.51.100.1", &v4.sin_addr);
        first = {0, AF_INET6, SOCK_STREAM, 0, sizeof v6, reinterpret_cast<sockaddr*>(&v6), nullptr, &second};
        second = {0, AF_INET, SOCK_STREAM, 0, sizeof v4, reinterpret_cast<sockaddr*>(&v4), nullptr, nullptr};
    }
};

TEST(HostLookup, FamilyPreferenceOverAMixedList)
{
    MixedList mixed;
    addrinfo v4only = mixed.second;
    addrinfo v6only = mixed.first;
    v6only.ai_next = nullptr;
    struct Case {
        const addrinfo* list;
        TSocketFamily family;
        std::string expected;
    };
    for (const auto& c : {Case{&mixed.first, TSocketFamily::sfAny, "2001:db8::1"},
                          Case{&mixed.first, TSocketFamily::sfIPv4, "198.51.100.1"},
                          Case{&mixed.first, TSocketFamily::sfAnyIPv4, "198.51.100.1"},
                          Case{&mixed.first, TSocketFamily::sfIPv6, "2001:db8::1"},
                          Case{&v4only, TSocketFamily::sfAnyIPv6, "198.51.100.1"},
                          Case{&v6only, TSocketFamily::sfAnyIPv4, "2001:db8::1"},
                          Case{&v4only, TSocketFamily::sfIPv6, ""}, Case{&v6only, TSocketFamily::sfIPv4, ""}}) {
        EXPECT_EQ(PickAddress(c.list, c.family), c.expected) << static_cast<int>(c.family);
    }
}

// The resolver seam: fails with a chosen code, or waits at a gate before asking getaddrinfo.
struct FakeResolver {
    std::mutex m;
    std::condition_variable cv;
    int failWith = 0;
    bool gated = false;
    bool entered = false;
    bool open = false;
    int returned = 0;

    static FakeResolver& get()
    {
        static FakeResolver instance; // outlives every worker that may still be inside
        return instance;
    }
    static int resolve(const char* /*node*/, const char* service, const addrinfo* hints, addrinfo** res)
    {
        auto& f = get();
        std::unique_lock lock(f.m);
        if (f.failWith != 0)
            return f.failWith;
        if (f.gated) {
            f.entered = true;
            f.cv.notify_all();
            f.cv.wait(lock, [&f] { return f.open; });
        }
        lock.unlock();
        const int rc = ::getaddrinfo("localhost", service, hints, res);
        lock.lock();
        ++f.returned;
        f.cv.notify_all();
        return rc;
    }
    void waitEntered()
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [this] { return entered; }));
    }
    // Lets the blocked workers go on and waits until the resolver has returned to them.
    void release(int workers = 1)
    {
        std::unique_lock lock(m);
        open = true;
        cv.notify_all();
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return returned == workers; }));
    }
};

// Installs the fake for one test and always lets a blocked worker finish.
struct FakeResolverScope {
    explicit FakeResolverScope(int failWith, bool gated)
    {
        auto& f = FakeResolver::get();
        const std::lock_guard lock(f.m);
        f.failWith = failWith;
        f.gated = gated;
        f.entered = f.open = false;
        f.returned = 0;
        HostLookup::setResolver(&FakeResolver::resolve);
    }
    ~FakeResolverScope()
    {
        HostLookup::setResolver(nullptr);
        auto& f = FakeResolver::get();
        const std::lock_guard lock(f.m);
        f.open = true;
        f.cv.notify_all();
    }
};

TEST(HostLookup, ResolverFailuresBecomeWinsockCodes)
{
    struct Case {
        int eai;
        std::uint16_t code;
    };
    for (const auto& c :
         {Case{EAI_NONAME, wsa::HOST_NOT_FOUND_}, Case{EAI_NODATA, wsa::HOST_NOT_FOUND_},
          Case{EAI_AGAIN, wsa::TRY_AGAIN_}, Case{EAI_FAIL, wsa::NO_RECOVERY_}, Case{EAI_MEMORY, wsa::NO_RECOVERY_}}) {
        SCOPED_TRACE(c.eai);
        FakeResolverScope fake(c.eai, false);
        TcpLineSocket sock;
        LookupEvents ev;
        ev.watch(sock);
        ev.lookup(sock, "mail.example.test");
        ASSERT_TRUE(pumpUntil([&] { return !ev.codes.empty(); }));
        EXPECT_EQ(ev.codes, std::vector<std::uint16_t>{c.code});
    }
}

TEST(HostLookup, SocketDestroyedWhileTheWorkerResolves)
{
    FakeResolverScope fake(0, true);
    int events = 0;
    {
        auto sock = std::make_unique<TcpLineSocket>();
        sock->OnDnsLookupDone = [&events](QObject*, std::uint16_t) { ++events; };
        sock->DnsLookup("mail.example.test");
        FakeResolver::get().waitEntered();
    }
    FakeResolver::get().release();
    pumpFor(200);
    EXPECT_EQ(events, 0);
}

// Each lookup supersedes the one before; Abort cancels the last. Neither a queued answer
// nor a stale worker reports, and the answer of the live lookup is the one that stays.
TEST(HostLookup, SupersededAndCancelledLookupsStaySilent)
{
    FakeResolverScope fake(0, true);
    TcpLineSocket sock;
    LookupEvents ev;
    ev.watch(sock);

    ev.lookup(sock, "192.0.2.1"); // its answer is queued but not yet delivered
    ev.lookup(sock, "first.example.test");
    FakeResolver::get().waitEntered();
    pumpFor(50);
    EXPECT_TRUE(ev.codes.empty()) << "the queued answer of a superseded lookup was delivered";
    ev.lookup(sock, "192.0.2.7"); // answered at once, while the worker still waits
    ASSERT_TRUE(pumpUntil([&] { return !ev.codes.empty(); }));
    ev.lookup(sock, "third.example.test");
    sock.Abort();
    FakeResolver::get().release(2);
    pumpFor(200);
    EXPECT_EQ(ev.codes, std::vector<std::uint16_t>{0});
    EXPECT_EQ(sock.Addr, "192.0.2.7");
}

} // namespace
} // namespace postrix
