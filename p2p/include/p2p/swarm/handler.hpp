// The connection handler: the per-connection half of a protocol (the behaviour is the half
// shared by all connections).
//
// A handler lives on the swarm's strand, like its behaviour, and is driven by the swarm:
//  - streams the remote opens for one of inbound_protocols() arrive in on_inbound_stream;
//  - poll() yields its next action: open an outbound stream (the result comes back through
//    on_outbound_stream / on_outbound_stream_error with the request's OutboundInfo), or send an
//    event to its behaviour (the behaviour's on_connection_handler_event receives it);
//  - events from its behaviour arrive in on_behaviour_event;
//  - keep_alive() says whether the handler wants the connection kept open while no stream is
//    in use (the swarm closes a connection idle for SwarmConfig::idle_connection_timeout).
// After each call into the handler the swarm polls it until poll() returns nothing; work that
// waits runs on a TaskSet, whose completions wake the handler (ConnectionInfo::waker).
//
// Optional: a handler with a member on_local_protocols_change(const std::vector<std::string>&)
// hears every protocol the whole connection takes inbound (all handlers of a composition),
// whenever the set changes from what it last heard (at first: nothing); identify reports them.
//
// Example of the smallest handler: p2p/swarm/dummy.hpp.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "p2p/core/peer_id.hpp"
#include "p2p/swarm/ids.hpp"
#include "p2p/swarm/negotiated_stream.hpp"
#include "p2p/swarm/waker.hpp"

namespace p2p {

// What a behaviour learns about a new connection when it creates the connection's handler.
struct ConnectionInfo {
    PeerId peer;
    ConnectionId id;
    Endpoint endpoint;
    asio::any_io_executor executor;  // the swarm's strand: run the handler's tasks here
    Waker waker;                     // makes the swarm poll this connection's handler again
    // The connection's own strand, where the swarm negotiates its streams: every stream
    // exchange runs here (exchange_on, p2p/swarm/stream_exchange.hpp), so its reads and writes
    // do not queue on the swarm's strand.
    asio::any_io_executor io;
};

// Handler action: open an outbound stream offering `protocols` in order of preference.
template <typename Info>
struct OpenStream {
    std::vector<std::string> protocols;
    Info info;
};

// Handler action: hand `event` to the behaviour.
template <typename Event>
struct NotifyBehaviour {
    Event event;
};

template <typename Info, typename Event>
using HandlerAction = std::variant<OpenStream<Info>, NotifyBehaviour<Event>>;

template <typename H>
using HandlerActionOf = HandlerAction<typename H::OutboundInfo, typename H::ToBehaviour>;

template <typename H>
concept ConnectionHandler = std::movable<H> &&
    requires(H& h, const H& ch, typename H::FromBehaviour in, typename H::OutboundInfo info,
             std::string protocol, NegotiatedStreamPtr stream, std::error_code error) {
    typename H::FromBehaviour;  // events from the behaviour
    typename H::ToBehaviour;    // events to the behaviour
    typename H::OutboundInfo;   // tag of an outbound stream request
    { ch.inbound_protocols() } -> std::convertible_to<std::vector<std::string>>;
    h.on_inbound_stream(std::move(protocol), std::move(stream));
    h.on_outbound_stream(std::move(info), std::move(protocol), std::move(stream));
    h.on_outbound_stream_error(std::move(info), error);
    h.on_behaviour_event(std::move(in));
    { ch.keep_alive() } -> std::convertible_to<bool>;
    { h.poll() } -> std::same_as<std::optional<HandlerActionOf<H>>>;
};

// Passes the connection's protocols to a handler that wants them.
template <typename H>
void notify_local_protocols(H& handler, const std::vector<std::string>& protocols) {
    if constexpr (requires { handler.on_local_protocols_change(protocols); })
        handler.on_local_protocols_change(protocols);
}

}  // namespace p2p
