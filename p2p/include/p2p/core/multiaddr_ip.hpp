// Conversions between multiaddrs of the shape /ip4|ip6/<address>/tcp|udp/<port>[/...] and Asio
// IP addresses, for the socket transports.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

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

// An address whose host part is an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1.
bool is_loopback(const Multiaddr& address);

// The addresses of `listed` that a remote peer can use, in order: without the loopback ones
// when `listed` holds any other (a loopback address leads a peer on another host back to its
// own host, and one on this host reaches us through the other address as well); all of them
// when there is no other.
std::vector<Multiaddr> reachable_from_other_hosts(const std::vector<Multiaddr>& listed);

}  // namespace p2p
