// The client side of the SOCKS 4, 4A, 5 and HTTP CONNECT proxy handshakes, as a pure
// byte-in/byte-out state machine: the TCP socket feeds it what the proxy sends and puts
// on the wire what it returns, until it reports the tunnel open or an error code
// (20000..20017 for SOCKS, 21000 + HTTP status for the tunnel).
#pragma once

#include "platform/net/Socket.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace postrix {

class ProxyNegotiator {
public:
    enum class Kind { Socks4, Socks4A, Socks5, Http };

    struct Step {
        std::string toSend;      // bytes to write to the proxy now
        bool done = false;       // the tunnel is open
        std::uint16_t error = 0; // the handshake failed with this code
        std::string errorMsg;
        std::string leftover; // bytes after the handshake: they belong to the peer
    };

    ProxyNegotiator(Kind kind, std::string targetHost, std::uint16_t targetPort, std::string user, std::string password,
                    bool authenticate, THttpTunnelAuthType httpAuth);

    Step start();
    Step feed(std::string_view bytes);

private:
    enum class Phase { Greeting, Auth, Connect, Done, Failed };
    Step fail(std::uint16_t code);
    Step socks5Connect();
    Step feedSocks4();
    Step feedSocks5();
    Step feedHttp();

    Kind kind_;
    std::string host_;
    std::uint16_t port_;
    std::string user_, password_;
    bool authenticate_;
    THttpTunnelAuthType httpAuth_;
    Phase phase_ = Phase::Greeting;
    std::string in_;
};

} // namespace postrix
