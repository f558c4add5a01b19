// Conversions between multiaddrs of the shape /ip4|ip6/<address>/tcp|udp/<port>[/...] and Asio
// IP addresses, for the socket transports.
#pragma once

#include <cstdint>
#include <optional>

#include <asio/ip/address.hpp>

#include "p2p/core/multiaddr.hpp"

namespace p2p {

struct IpEndpoint {
    asio::ip::address address;
    std::uint16_t port;
};

// The address and port when the first two components are ip4 or ip6, then `transport`
// (Protocol::Tcp or Protocol::Udp); later components are not looked at.
std::optional<IpEndpoint> ip_endpoint(const Multiaddr& address, Protocol transport);

// /ip4|ip6/<address>/<transport>/<port>. An IPv4-mapped IPv6 address stays ip6.
Multiaddr make_ip_multiaddr(const asio::ip::address& address, Protocol transport,
                            std::uint16_t port);

}  // namespace p2p
