// The network behaviour: the part of a protocol shared by all connections, driven by the swarm.
//
// A behaviour B is any type that satisfies NetworkBehaviour:
//  - B::Handler is its ConnectionHandler (p2p/swarm/handler.hpp) and B::Event what it reports
//    to the program;
//  - handle_established_inbound_connection / handle_established_outbound_connection create the
//    handler of a new connection, or refuse the connection with a reason;
//  - handle_pending_outbound_connection names more addresses for a dial (its own knowledge of
//    the peer), or refuses the dial;
//  - on_swarm_event receives every connection-manager notification (FromSwarm);
//  - on_connection_handler_event receives what its handler on one connection sent it;
//  - poll() yields the next instruction to the swarm (ToSwarm): report an event, dial, send an
//    event to a handler, close a connection, report an external address. The swarm polls
//    after every call into the behaviour and whenever the PollContext's waker fires, until
//    poll() returns nothing.
// Everything runs on the swarm's strand: no locks. Several behaviours form one with
// p2p::Composed (p2p/swarm/compose.hpp).
#pragma once

#include <chrono>
#include <concepts>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/swarm/events.hpp"
#include "p2p/swarm/handler.hpp"
#include "p2p/swarm/ids.hpp"
#include "p2p/swarm/waker.hpp"

namespace p2p {

// A behaviour's refusal of a connection or dial.
struct ConnectionDenied {
    std::string reason;
};

// When a dial goes ahead.
enum class DialCondition : std::uint8_t {
    Always,        // even if connected or dialling already
    Disconnected,  // only if not connected to the peer
    NotDialing,    // only if not connected and no dial to the peer is pending
};

struct DialOpts {
    std::optional<PeerId> peer{};        // the peer to reach; required unless addresses are given
    std::vector<Multiaddr> addresses{};  // tried in order, then those the behaviours name
    DialCondition condition = DialCondition::Disconnected;
    bool extend_addresses_through_behaviour = true;
};

// A dial about to start, as handle_pending_outbound_connection sees it.
struct PendingOutbound {
    ConnectionId connection;
    std::optional<PeerId> peer;
    std::span<const Multiaddr> addresses;  // those of the dial's options
};

// Instructions from a behaviour to the swarm.
template <typename Event>
struct GenerateEvent {
    Event event;
};

struct Dial {
    DialOpts opts;
};

template <typename In>
struct NotifyHandler {
    PeerId peer;
    std::optional<ConnectionId> connection;  // absent: any one connection of the peer
    In event;
};

struct CloseConnection {
    PeerId peer;
    std::optional<ConnectionId> connection;  // absent: every connection of the peer
};

template <typename Event, typename In>
using ToSwarm = std::variant<GenerateEvent<Event>, Dial, NotifyHandler<In>, CloseConnection,
                             NewExternalAddrCandidate, ExternalAddrConfirmed, ExternalAddrExpired>;

template <typename B>
using ToSwarmOf = ToSwarm<typename B::Event, typename B::Handler::FromBehaviour>;

// What poll() gets: the swarm's strand (to run the behaviour's own tasks) and a waker that
// makes the swarm poll the behaviour again.
struct PollContext {
    asio::any_io_executor executor;
    Waker waker;
    std::chrono::steady_clock::time_point now;
};

template <typename B>
concept NetworkBehaviour = ConnectionHandler<typename B::Handler> &&
    requires(B& b, const ConnectionInfo& connection, const PendingOutbound& pending,
             const FromSwarm& notification, const PeerId& peer, ConnectionId id,
             typename B::Handler::ToBehaviour event, PollContext& cx) {
    typename B::Event;
    {
        b.handle_established_inbound_connection(connection)
        } -> std::same_as<std::expected<typename B::Handler, ConnectionDenied>>;
    {
        b.handle_established_outbound_connection(connection)
        } -> std::same_as<std::expected<typename B::Handler, ConnectionDenied>>;
    {
        b.handle_pending_outbound_connection(pending)
        } -> std::same_as<std::expected<std::vector<Multiaddr>, ConnectionDenied>>;
    b.on_swarm_event(notification);
    b.on_connection_handler_event(peer, id, std::move(event));
    { b.poll(cx) } -> std::same_as<std::optional<ToSwarmOf<B>>>;
};

}  // namespace p2p
