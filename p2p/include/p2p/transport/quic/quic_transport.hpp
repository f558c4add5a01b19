// The libp2p QUIC transport: QUIC version 1 over UDP (ngtcp2), secured by the libp2p TLS
// handshake (GnuTLS), each connection its own stream multiplexer. Addresses have the form
// /ip4/A/udp/P/quic-v1 or /ip6/A/udp/P/quic-v1.
//
// Every listen address has a few UDP sockets bound to the same address and port (SO_REUSEPORT),
// each shared by the connections that arrive there and told apart by connection id, so that a
// busy listener works on several threads at once. Dials leave from a listening socket of the
// same IP family when there is one (so the remote sees the address we listen on; the sockets of
// a listen address take turns), else from an ephemeral socket.
//
// Threads: given the executor of one of a set of event loops (p2p/core/event_loops.hpp, one
// io_context per thread), the sockets of a listen address go one to each loop, the ephemeral
// dialling sockets too, and a connection's packets, timer and streams stay on its socket's loop
// (Muxer::executor()). Given a plain io_context, everything runs on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "p2p/core/error.hpp"
#include "p2p/core/identity.hpp"
#include "p2p/core/muxer.hpp"
#include "p2p/core/transport.hpp"

namespace p2p::quic {

// The default of Config::listen_sockets: one per hardware thread, at most 4. Each socket has one
// receive loop, a serial section that runs the handshakes of its connections; beyond the
// threads that run the node's event loop more sockets add no parallelism, only descriptors
// and kernel buffers, and a node seldom runs more than a few such threads.
std::size_t default_listen_sockets();

struct Config {
    // Give up on a handshake that has not completed by then.
    std::chrono::milliseconds handshake_timeout{5000};
    // QUIC max_idle_timeout: a connection that hears nothing for this long ends.
    std::chrono::milliseconds max_idle_timeout{10000};
    // Send a PING after this long without sending, so that a quiet connection stays open.
    std::chrono::milliseconds keep_alive_interval{5000};
    // Bidirectional streams the remote may have open at once; replenished as they close.
    std::uint64_t max_concurrent_streams = 256;
    // Flow-control windows (receive side): per stream and per connection, in bytes.
    std::uint64_t max_stream_data = 10'000'000;
    std::uint64_t max_connection_data = 15'000'000;
    // Path-MTU discovery probes up to this UDP payload size (at most 1452 with ngtcp2 0.12).
    std::size_t mtu_upper_bound = 1452;
    bool mtu_discovery = true;
    // UDP sockets per listen address, 1 to 64; the kernel spreads remote addresses over them.
    // Default: default_listen_sockets().
    std::size_t listen_sockets = default_listen_sockets();
    // Inbound handshakes in progress at once per listen address, shared evenly by its sockets;
    // further clients' Initials are dropped (they send them again). Default 1024; a swarm sets
    // it from SwarmConfig::max_pending_inbound.
    std::size_t max_pending_handshakes = 1024;
    // Once this many inbound handshakes per listen address are in progress (shared evenly by
    // its sockets), a client's Initial without a Retry token is answered with a Retry instead
    // of a connection: only a client that receives at its address and sends the token back
    // costs us a handshake, and a flood of Initials from spoofed or junk sources holds no
    // state. Default 256; 0 sends every client a Retry.
    std::size_t retry_threshold = 256;
};

// A QUIC transport for `identity` (copied) running on `executor` and the event loops it belongs
// to. Errc::handshake_failed if the TLS certificate cannot be built.
Result<TransportHandle> create_transport(const Keypair& identity, asio::any_io_executor executor,
                                         const Config& config = {});

// The TLS cipher a QUIC connection negotiated ("AES-128-GCM"), or nothing for another muxer.
std::optional<std::string> negotiated_cipher(const Muxer& muxer);

}  // namespace p2p::quic
