// The TCP transport: plain TCP sockets (listen backlog 1024, no SO_REUSEPORT, no TTL or no-delay
// changes), upgraded as libp2p does it: multistream-select "/noise", the Noise XX handshake
// with the libp2p payload (the remote PeerId comes out of it), multistream-select
// "/yamux/1.0.0", then Yamux (at most 512 streams per connection, receive windows growing up to
// 1 GiB per connection in all, data frames of at most 16384 bytes).
//
// Addresses: /ip4/<a>/tcp/<port> and /ip6/<a>/tcp/<port>, for dialling optionally followed by
// /p2p/<PeerId>. The upgrade itself has no time limit; the caller bounds dials.
#pragma once

#include <asio/any_io_executor.hpp>

#include "p2p/core/identity.hpp"
#include "p2p/core/transport.hpp"

namespace p2p::tcp {

// Builds the transport for `identity`, with its sockets on `executor`. Fails only when the
// Noise configuration cannot be built (no randomness for its static key); the error's message
// tells why.
Result<TransportHandle> create_transport(asio::any_io_executor executor, const Keypair& identity);

}  // namespace p2p::tcp
