// Ping "/ipfs/ping/1.0.0" (libp2p ping): measures the round-trip time to every connected peer
// and answers the pings of others. Reports one Event per ping; a failed ping does not close
// the connection.
//
//     p2p::ping::Behaviour ping(p2p::ping::Config{.timeout = 10s, .interval = 25s});
#pragma once

#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "p2p/protocols/ping/handler.hpp"
#include "p2p/swarm/behaviour.hpp"

namespace p2p::ping {

// The outcome of one ping on one connection: the round-trip time or the failure.
struct Event {
    PeerId peer;
    ConnectionId connection;
    Result<Rtt> result;
};

// "Event { peer: 12D3…, connection: 3, result: Ok(1.234ms) }" or "…result: Err(timed out) }".
std::string to_string(const Event& event);

class Behaviour {
  public:
    using Handler = ping::Handler;
    using Event = ping::Event;

    explicit Behaviour(Config config = {}) : config_(config) {}
    const Config& config() const { return config_; }

    std::expected<Handler, ConnectionDenied> handle_established_inbound_connection(
        const ConnectionInfo& connection) {
        return Handler(config_, connection);
    }
    std::expected<Handler, ConnectionDenied> handle_established_outbound_connection(
        const ConnectionInfo& connection) {
        return Handler(config_, connection);
    }
    std::expected<std::vector<Multiaddr>, ConnectionDenied> handle_pending_outbound_connection(
        const PendingOutbound&) {
        return std::vector<Multiaddr>{};
    }
    void on_swarm_event(const FromSwarm&) {}
    void on_connection_handler_event(const PeerId& peer, ConnectionId id, Result<Rtt> result);
    std::optional<ToSwarm<Event, Handler::FromBehaviour>> poll(PollContext&);

  private:
    static constexpr std::size_t max_queued = 256;  // oldest dropped beyond
    Config config_;
    std::deque<Event> events_;
};

}  // namespace p2p::ping
