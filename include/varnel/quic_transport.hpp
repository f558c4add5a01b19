// Transport builders of the cluster: every node runs over QUIC, TCP or both. Each builder takes
// the node's identity keypair and returns a TransportHandle, a type-erased transport whose
// connections yield (remote PeerId, multiplexer) and that is usually moved straight into the
// connection manager.
#pragma once

#include <expected>
#include <string>

#include <asio/any_io_executor.hpp>
#include <fmt/format.h>

#include "p2p/core/identity.hpp"
#include "p2p/core/transport.hpp"

namespace varnel {

using TransportHandle = p2p::TransportHandle;

// Why a transport could not be built. Each kind carries the underlying error's message; the
// display text (to_string) is a fixed prefix per kind followed by that message.
struct TransportError {
    enum Kind { QuicConfig, TcpConfig, NoiseConfig };

    Kind kind;
    std::string message;

    std::string to_string() const;
    friend bool operator==(const TransportError&, const TransportError&) = default;
};

// A QUIC transport (QUIC v1 over UDP, libp2p TLS) for `keypair` (copied), running on
// `executor`: handshake timeout 5 s, idle timeout 10000 ms, keep-alive every 5 s, 256 remote
// bidirectional streams, windows of 10,000,000 bytes per stream and 15,000,000 per connection,
// path-MTU discovery up to 1452 bytes. Addresses: "/ip4/{}/udp/{}/quic-v1".
// QuicConfig only if the TLS certificate cannot be built.
std::expected<TransportHandle, TransportError> create_quic_transport(const p2p::Keypair& keypair,
                                                                     asio::any_io_executor executor);

}  // namespace varnel

template <>
struct fmt::formatter<varnel::TransportError> : fmt::formatter<std::string> {
    auto format(const varnel::TransportError& error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(error.to_string(), ctx);
    }
};
