// The TCP transport: plain TCP sockets (listen backlog 1024, no SO_REUSEPORT, no TTL or no-delay
// changes), upgraded as libp2p does it: multistream-select "/noise", the Noise XX handshake
// with the libp2p payload (the remote PeerId comes out of it), multistream-select
// "/yamux/1.0.0", then Yamux (at most 512 streams per connection, receive windows growing up to
// 1 GiB per connection in all, data frames of at most 16384 bytes).
//
// Addresses: /ip4/<a>/tcp/<port> and /ip6/<a>/tcp/<port>, for dialling optionally followed by
// /p2p/<PeerId>. An inbound upgrade must finish within Config::handshake_timeout, or the socket
// is shut and the attempt reported as Errc::timeout; at most Config::max_pending_upgrades
// inbound connections upgrade (or wait for the listener's next()) at once, more stay in the
// kernel's backlog. Dials are bounded by the caller (the swarm's dial timeout).
#pragma once

#include <chrono>
#include <cstddef>

#include <asio/any_io_executor.hpp>

#include "p2p/core/identity.hpp"
#include "p2p/core/transport.hpp"

namespace p2p::tcp {

struct Config {
    // An inbound connection's multistream-select, Noise handshake and Yamux selection
    // (default 10 s), so a peer that connects and stays silent cannot hold a place for ever.
    std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
    // Inbound connections upgrading or waiting to be taken, per listener (default 128).
    std::size_t max_pending_upgrades = 128;
};

// Builds the transport for `identity`, with its sockets on `executor`. Fails only when the
// Noise configuration cannot be built (no randomness for its static key); the error's message
// tells why.
Result<TransportHandle> create_transport(asio::any_io_executor executor, const Keypair& identity,
                                         Config config = {});

}  // namespace p2p::tcp
