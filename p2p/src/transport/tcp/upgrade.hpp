// The upgrade of a raw TCP connection to an authenticated, multiplexed one, for both sides:
// multistream-select "/noise", the Noise handshake, multistream-select "/yamux/1.0.0", Yamux.
#pragma once

#include <chrono>
#include <cstddef>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "p2p/core/transport.hpp"
#include "transport/noise/handshake.hpp"
#include "transport/yamux/session.hpp"

namespace p2p::tcp {

struct UpgradeConfig {
    std::shared_ptr<const noise::Config> noise;
    yamux::Config yamux;
    std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};  // inbound only
    std::size_t max_pending = 128;                                          // inbound only
};

// Runs on the socket's executor (a strand of its own), which then carries the connection.
// `expected_remote`: the dialled /p2p/X; Errc::peer_id_mismatch unless the remote is X.
// Errors of negotiation and handshake pass through; the socket is closed on failure.
asio::awaitable<Result<Connection>> upgrade(asio::ip::tcp::socket socket,
                                            const UpgradeConfig& config, bool dialer,
                                            std::optional<PeerId> expected_remote,
                                            Multiaddr local_address, Multiaddr remote_address);

}  // namespace p2p::tcp
