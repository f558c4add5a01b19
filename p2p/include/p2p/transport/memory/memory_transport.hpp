// The in-memory transport: connections between transports of one process, for fast tests of
// everything above the transport. Addresses are /memory/N (N = 0 on listen picks a free one).
//
// There is no handshake: a dialler's PeerId is the one its transport was created with, and a
// dial with an expected peer fails with Errc::peer_id_mismatch unless the listener's transport
// has that PeerId. Every buffer is bounded: a stream carries at most
// MemoryConfig::stream_window bytes in flight per direction (a writer waits for the reader),
// and a connection queues at most MemoryConfig::max_pending_streams streams not yet accepted
// (the opener waits).
#pragma once

#include <cstddef>
#include <cstdint>

#include <asio/any_io_executor.hpp>

#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/core/transport.hpp"

namespace p2p {

struct MemoryConfig {
    std::size_t chunk_size = 16 * 1024;        // largest piece a write is cut into
    std::size_t stream_window = 256 * 1024;    // bytes in flight per stream direction
    std::size_t max_pending_streams = 32;      // opened, not yet accepted, per connection side
    std::size_t max_pending_connections = 16;  // dialled, not yet taken by the listener
};

// /memory/N.
Multiaddr memory_address(std::uint64_t port);

// A transport of the process-wide memory network, as the peer `local`.
TransportHandle make_memory_transport(PeerId local, asio::any_io_executor executor,
                                      MemoryConfig config = {});

}  // namespace p2p
