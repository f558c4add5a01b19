// Identifiers the connection manager hands out, and the endpoint of a connection.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "p2p/core/multiaddr.hpp"

namespace p2p {

// One connection of the swarm; unique for the swarm's lifetime, never reused.
struct ConnectionId {
    std::uint64_t value = 0;
    friend auto operator<=>(const ConnectionId&, const ConnectionId&) = default;
};

// One listener of the swarm (one listen_on call).
struct ListenerId {
    std::uint64_t value = 0;
    friend auto operator<=>(const ListenerId&, const ListenerId&) = default;
};

// Which side opened the connection.
enum class Role : std::uint8_t { Dialer, Listener };

// Where a connection runs. For a dialer, remote_address is the address dialled; for a
// listener, local_address is the listen address and remote_address the send-back address.
struct Endpoint {
    Role role = Role::Dialer;
    Multiaddr local_address;
    Multiaddr remote_address;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

std::string to_string(ConnectionId id);
std::string to_string(ListenerId id);
// "Dialer { address: /ip4/… }" or "Listener { local_addr: …, send_back_addr: … }".
std::string to_string(const Endpoint& endpoint);

}  // namespace p2p

template <>
struct std::hash<p2p::ConnectionId> {
    std::size_t operator()(p2p::ConnectionId id) const noexcept {
        return std::hash<std::uint64_t>{}(id.value);
    }
};
template <>
struct std::hash<p2p::ListenerId> {
    std::size_t operator()(p2p::ListenerId id) const noexcept {
        return std::hash<std::uint64_t>{}(id.value);
    }
};
