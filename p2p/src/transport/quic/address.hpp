// QUIC multiaddrs (/ip4/A/udp/P/quic-v1, /ip6/A/udp/P/quic-v1, optionally ending in /p2p/X)
// and UDP endpoints.
#pragma once

#include <optional>

#include <ngtcp2/ngtcp2.h>
#include <asio/ip/udp.hpp>

#include "p2p/core/multiaddr.hpp"

namespace p2p::quic {

// The UDP endpoint of a QUIC multiaddr (a trailing /p2p/X is allowed), else nothing.
std::optional<asio::ip::udp::endpoint> to_udp_endpoint(const Multiaddr& address);

Multiaddr to_multiaddr(const asio::ip::udp::endpoint& endpoint);

// `endpoint` as the socket address ngtcp2 takes: into `out`, its size into `length`.
void copy_address(const asio::ip::udp::endpoint& endpoint, ngtcp2_sockaddr_union& out,
                  ngtcp2_socklen& length);

}  // namespace p2p::quic
