// Settings of the connection manager.
#pragma once

#include <chrono>
#include <cstddef>

namespace p2p {

struct SwarmConfig {
    // A connection with no stream in use and no handler asking to keep it alive is closed after
    // this long (default 10 s).
    std::chrono::milliseconds idle_connection_timeout{std::chrono::seconds(10)};
    // Per address tried: transport connect plus its security and multiplexer upgrade
    // (default 20 s).
    std::chrono::milliseconds dial_timeout{std::chrono::seconds(20)};
    // Opening an outbound stream, and multistream-select of any stream (default 10 s).
    std::chrono::milliseconds negotiation_timeout{std::chrono::seconds(10)};
    // Inbound streams of one connection still in negotiation; more are reset (default 128).
    std::size_t max_negotiating_inbound_streams = 128;
    // Events the program has not yet taken; the behaviour is not polled beyond (default 64).
    std::size_t max_queued_events = 64;
};

}  // namespace p2p
