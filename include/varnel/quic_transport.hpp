// Transport builders of the cluster: every node runs over QUIC, TCP or both. Each builder takes
// the node's identity keypair and returns a TransportHandle, a type-erased transport whose
// connections yield (remote PeerId, multiplexer) and that is usually moved straight into the
// connection manager.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <asio/any_io_executor.hpp>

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
std::expected<TransportHandle, TransportError> create_quic_transport(
    const p2p::Keypair& keypair, asio::any_io_executor executor);

// A TCP transport for `keypair` (copied), running on `executor`: TCP (listen backlog 1024, no
// port reuse, TTL and no-delay left alone), upgraded by multistream-select to Noise XX, then to
// Yamux (at most 512 streams per connection, receive windows up to 1 GiB per connection in all,
// data frames split at 16384 bytes). Addresses: "/ip4/{}/tcp/{}". NoiseConfig when the Noise
// configuration cannot be built.
std::expected<TransportHandle, TransportError> create_tcp_transport(const p2p::Keypair& keypair,
                                                                    asio::any_io_executor executor);

// QUIC and TCP in one transport: an address goes to QUIC when it is a QUIC multiaddr, else to
// TCP. Errors as the two builders.
std::expected<TransportHandle, TransportError> create_dual_transport(
    const p2p::Keypair& keypair, asio::any_io_executor executor);

// Which transport a node runs, in this order.
enum class TransportType { Quic, Tcp, Dual };

// "quic", "tcp" or "dual".
std::string_view to_string(TransportType type);

// Accepts, in any case: "quic" and "quic-only" (Quic), "tcp" and "tcp-only" (Tcp), "dual", "both"
// and "dual-stack" (Dual). Anything else, surrounding spaces included, gives the error text
// "Unknown transport type: {}. Use 'quic', 'tcp', or 'dual'" with the input as given.
std::expected<TransportType, std::string> parse_transport_type(std::string_view text);

// What the builder of `type` returns.
std::expected<TransportHandle, TransportError> create_transport(const p2p::Keypair& keypair,
                                                                TransportType type,
                                                                asio::any_io_executor executor);

// "/ip4/0.0.0.0/tcp/{port}" for Tcp; "/ip4/0.0.0.0/udp/{port}/quic-v1" for Quic and for Dual (its
// QUIC address only).
std::string get_listen_address(TransportType type, std::uint16_t port);

// The two listen addresses of a dual transport: QUIC first, then TCP, on the same port.
std::pair<std::string, std::string> get_dual_listen_addresses(std::uint16_t port);

}  // namespace varnel

template <>
struct fmt::formatter<varnel::TransportError> : fmt::formatter<std::string> {
    auto format(const varnel::TransportError& error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(error.to_string(), ctx);
    }
};
