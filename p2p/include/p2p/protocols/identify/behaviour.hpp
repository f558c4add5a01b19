// Identify "/ipfs/id/1.0.0" and push "/ipfs/id/push/1.0.0" (libp2p identify): every connection
// learns the remote's public key, protocol and agent versions, listen addresses, protocols and
// how it sees us (observed address), and tells the remote the same of us. Information
// received is checked against the connection's PeerId. The listen addresses of the last
// Config::cache_size peers identified are offered for later dials to them; every observed
// address is reported as an external-address candidate.
// Signed peer records: with Config::record_key, our messages carry a signed record of our
// listen addresses (resealed with a greater sequence number whenever they change); a received
// record is checked and, when sound, its addresses are the peer's listen addresses
// (Info::certified_addrs).
//
//     p2p::identify::Config config(keypair);
//     config.protocol_version = "varnel-bootstrap/1.0.0";
//     p2p::identify::Behaviour identify(std::move(config));
#pragma once

#include <deque>
#include <expected>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "p2p/protocols/identify/handler.hpp"
#include "p2p/swarm/behaviour.hpp"

namespace p2p::identify {

// The remote's information arrived (asked for or pushed).
struct Received {
    ConnectionId connection;
    PeerId peer;
    Info info;
};
// We answered the remote's request.
struct Sent {
    ConnectionId connection;
    PeerId peer;
};
// We pushed our information.
struct Pushed {
    ConnectionId connection;
    PeerId peer;
    Info info;
};
// An exchange failed: the stream's error, a message that does not decode, or a public key
// that is not the connection's peer's (Errc::peer_id_mismatch).
struct Error {
    ConnectionId connection;
    PeerId peer;
    std::error_code error;
};
using Event = std::variant<Received, Sent, Pushed, Error>;

// "Info { public_key: …, protocol_version: "…", agent_version: "…", listen_addrs: […], … }"
std::string to_string(const Info& info);
// "Received { connection_id: 1, peer_id: 12D3…, info: Info { … } }", "Sent { … }", …
std::string to_string(const Event& event);

class Behaviour {
  public:
    using Handler = identify::Handler;
    using Event = identify::Event;

    explicit Behaviour(Config config)
        : local_(std::make_shared<LocalInfo>(LocalInfo{std::move(config), {}, {}})) {}

    const Config& config() const { return local_->config; }
    // The listen addresses last identified for `peer`, if it is among the cached peers.
    std::optional<std::vector<Multiaddr>> cached_addresses(const PeerId& peer) const;
    // Queues a push of our information to every connected peer.
    void push_all();

    std::expected<Handler, ConnectionDenied> handle_established_inbound_connection(
        const ConnectionInfo& connection) {
        return make_handler(connection);
    }
    std::expected<Handler, ConnectionDenied> handle_established_outbound_connection(
        const ConnectionInfo& connection) {
        return make_handler(connection);
    }
    std::expected<std::vector<Multiaddr>, ConnectionDenied> handle_pending_outbound_connection(
        const PendingOutbound& pending);
    void on_swarm_event(const FromSwarm& notification);
    void on_connection_handler_event(const PeerId& peer, ConnectionId id, HandlerEvent event);
    std::optional<ToSwarm<Event, Push>> poll(PollContext&);

  private:
    static constexpr std::size_t max_queued = 256;  // oldest events dropped beyond
    // Addresses in our signed record; more stay unsigned (the record must fit in a message).
    static constexpr std::size_t max_record_addresses = 32;
    std::expected<Handler, ConnectionDenied> make_handler(const ConnectionInfo& connection);
    void address_added(const Multiaddr& address);
    void address_removed(const Multiaddr& address);
    void remember(const PeerId& peer, std::vector<Multiaddr> addresses);
    void reseal();
    void queue(ToSwarm<Event, Push> action);

    std::shared_ptr<LocalInfo> local_;
    std::uint64_t record_seq_ = 0;
    std::unordered_map<ConnectionId, PeerId> connections_;
    std::deque<ToSwarm<Event, Push>> actions_;
    // Most recently identified first.
    std::list<std::pair<PeerId, std::vector<Multiaddr>>> cache_;
    std::unordered_map<PeerId, decltype(cache_)::iterator> cache_index_;
};

}  // namespace p2p::identify
