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

    // Limits on inbound connections, the same for every node program. A connection past a limit
    // is closed as soon as it is up, before any behaviour hears of it; refusals are reported as
    // one InboundConnectionsRefused event per refusal_report_interval at most.
    //
    // Established inbound connections at once (default 8192: a held QUIC connection costs a
    // bootstrap node about 70 KiB, so about 560 MB at the limit).
    std::size_t max_established_inbound = 8192;
    // Established inbound connections from one IP address, an IPv6 address counting by its /64
    // (default 16: a few nodes behind one NAT, not one host taking the table).
    std::size_t max_established_per_ip = 16;
    // Whether loopback addresses count against max_established_per_ip (default false: the
    // programs of one machine all reach a local node from 127.0.0.1 or ::1).
    bool limit_loopback_per_ip = false;
    // Inbound handshakes in progress at once on each listen address, handed to the transport
    // (Transport::limit_pending_inbound); further attempts are dropped (default 1024).
    std::size_t max_pending_inbound = 1024;
    std::chrono::milliseconds refusal_report_interval{std::chrono::seconds(10)};
};

}  // namespace p2p
