// Request-response, generic over a codec: the program sends a request to a peer (dialled when
// not connected) and gets its response or a failure; requests from others arrive as events
// with a ResponseChannel for the answer. One stream per request, length-prefixed messages of
// at most Config::max_message_size bytes, Config::request_timeout for each exchange.
//
//     request_response::Behaviour<JsonCodec> json({.protocols = {"/varnel/json/1.0.0"}});
//     auto id = json.send_request(peer, message);
//     // … Event: Request{…, channel} → json.send_response(channel, answer);
#pragma once

#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "p2p/protocols/request_response/handler.hpp"
#include "p2p/swarm/behaviour.hpp"

namespace p2p::request_response {

// Turns calls from the program and notices from the swarm into a single queue of actions, which
// poll() hands out in order. An outbound request is parked in waiting_for_ while its peer is being
// dialled, or goes straight to a connection's handler and is recorded in outbound_ until that
// handler reports a result or the connection closes. An inbound request is recorded in inbound_ in
// the same way, and send_response() looks it up there. The handlers do the stream work; this class
// keeps only the bookkeeping that ties ids to connections, so the maps must change together with
// the events that are queued.
template <Codec C>
class Behaviour {
  public:
    using Handler = request_response::Handler<C>;

    // Where the answer to one inbound request goes.
    struct ResponseChannel {
        PeerId peer;
        ConnectionId connection;
        InboundRequestId id;
    };

    struct Request {
        PeerId peer;
        ConnectionId connection;
        InboundRequestId id;
        typename C::Request request;
        // Repeats the peer, connection and id above, so the program can keep just the channel and
        // answer after the rest of the event is gone.
        ResponseChannel channel;
    };
    struct Response {
        PeerId peer;
        ConnectionId connection;
        OutboundRequestId id;
        typename C::Response response;
    };
    // Carries no connection because a request whose dial failed never had one.
    struct OutboundFailure {
        PeerId peer;
        OutboundRequestId id;
        Failure failure;
    };
    struct InboundFailure {
        PeerId peer;
        // Both places in this class that build the event fill this in.
        std::optional<ConnectionId> connection;
        InboundRequestId id;
        Failure failure;
    };
    struct ResponseSent {
        PeerId peer;
        ConnectionId connection;
        InboundRequestId id;
    };
    using Event = std::variant<Request, Response, OutboundFailure, InboundFailure, ResponseSent>;

    // "Request { peer: …, connection: 2, id: 0 }", "OutboundFailure { peer: …, id: 3, failure:
    // Timeout }", … (message contents are not shown).
    friend std::string to_string(const Event& event) {
        // One overload per alternative of Event: std::visit does not compile if an alternative has
        // none, so a new event type needs its line here. Doubled braces in the format strings
        // print as single ones.
        struct {
            std::string operator()(const Request& e) const {
                return fmt::format("Request {{ peer: {}, connection: {}, id: {} }}",
                                   e.peer.to_base58(), e.connection.value, e.id.value);
            }
            std::string operator()(const Response& e) const {
                return fmt::format("Response {{ peer: {}, connection: {}, id: {} }}",
                                   e.peer.to_base58(), e.connection.value, e.id.value);
            }
            std::string operator()(const OutboundFailure& e) const {
                return fmt::format("OutboundFailure {{ peer: {}, id: {}, failure: {} }}",
                                   e.peer.to_base58(), e.id.value, to_string(e.failure));
            }
            std::string operator()(const InboundFailure& e) const {
                return fmt::format("InboundFailure {{ peer: {}, id: {}, failure: {} }}",
                                   e.peer.to_base58(), e.id.value, to_string(e.failure));
            }
            std::string operator()(const ResponseSent& e) const {
                return fmt::format("ResponseSent {{ peer: {}, connection: {}, id: {} }}",
                                   e.peer.to_base58(), e.connection.value, e.id.value);
            }
        } visitor;
        return std::visit(visitor, event);
    }

    explicit Behaviour(Config config, C codec = {})
        : config_(std::make_shared<const Config>(std::move(config))), codec_(std::move(codec)) {}

    const Config& config() const { return *config_; }
    const C& codec() const { return codec_; }

    // Sends `request` to `peer`, dialling it (at `addresses` and what other behaviours know)
    // when not connected. The answer arrives as Response or OutboundFailure with the id.
    OutboundRequestId send_request(const PeerId& peer, typename C::Request request,
                                   std::vector<Multiaddr> addresses = {}) {
        // Ids count up from 0 over all peers: the first request gets 0, the next 1, whether or not
        // a dial is needed.
        const OutboundRequestId id{next_outbound_++};
        if (auto c = connection_to(peer)) {
            start(peer, *c, id, std::move(request));
        } else {
            // Must be read before the next line, where operator[] creates the entry. The first
            // request for an unconnected peer finds none and queues the Dial with its addresses; a
            // second one made meanwhile finds the entry and only joins the list, so one dial
            // serves both.
            const bool dialling = waiting_for_.contains(peer);
            waiting_for_[peer].emplace_back(id, std::move(request));
            if (!dialling)
                queue(Dial{DialOpts{.peer = peer,
                                    .addresses = std::move(addresses),
                                    .condition = DialCondition::NotDialing}});
        }
        return id;
    }

    // Answers an inbound request. False when its connection is gone or the answer is late.
    bool send_response(const ResponseChannel& channel, typename C::Response response) {
        auto it = inbound_.find(channel.id);
        // The id alone finds the entry; comparing the connection as well rejects a channel that
        // does not match the recorded request.
        if (it == inbound_.end() || it->second != channel.connection) return false;
        queue(NotifyHandler<typename Handler::FromBehaviour>{
            channel.peer, channel.connection,
            typename Handler::Respond{channel.id, std::move(response)}});
        // True means the answer was queued for the handler, not that it was written. The entry
        // stays in inbound_ until the handler reports the outcome, as ResponseSent or
        // InboundFailure, or the connection closes.
        return true;
    }

    std::expected<Handler, ConnectionDenied> handle_established_inbound_connection(
        const ConnectionInfo& connection) {
        // Handlers of inbound and outbound connections are built alike, since requests can travel
        // either way on both. They share one inbound id counter.
        return Handler(config_, codec_, next_inbound_, connection);
    }
    std::expected<Handler, ConnectionDenied> handle_established_outbound_connection(
        const ConnectionInfo& connection) {
        return Handler(config_, codec_, next_inbound_, connection);
    }
    std::expected<std::vector<Multiaddr>, ConnectionDenied> handle_pending_outbound_connection(
        const PendingOutbound&) {
        // Adds no addresses of its own: the ones given to send_request() already travel in the
        // Dial.
        return std::vector<Multiaddr>{};
    }

    void on_swarm_event(const FromSwarm& notification) {
        if (auto* e = std::get_if<ConnectionEstablished>(&notification)) {
            connections_[e->peer].push_back(e->connection);
            // extract() takes the peer's whole list out at once, so a second connection to the
            // same peer finds nothing waiting and no request is started twice. The requests go out
            // in the order they were made.
            if (auto node = waiting_for_.extract(e->peer)) {
                for (auto& [id, request] : node.mapped())
                    start(e->peer, e->connection, id, std::move(request));
            }
        } else if (auto* c = std::get_if<ConnectionClosed>(&notification)) {
            closed(c->peer, c->connection);
        } else if (auto* d = std::get_if<OutgoingConnectionError>(&notification)) {
            // A failed dial without a known peer cannot be matched to waiting requests. With a
            // connection to the peer already up, the failure of another attempt changes nothing,
            // as its waiting requests were started when that connection was established.
            if (!d->peer || connection_to(*d->peer)) return;
            if (auto node = waiting_for_.extract(*d->peer)) {
                for (auto& [id, request] : node.mapped())
                    queue(GenerateEvent<Event>{
                        OutboundFailure{*d->peer, id, Failure{Failure::Kind::DialFailure, {}}}});
            }
        }
    }

    void on_connection_handler_event(const PeerId& peer, ConnectionId connection,
                                     typename Handler::ToBehaviour event) {
        std::visit(
            [&](auto&& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, typename Handler::GotRequest>) {
                    // Recorded before the event is queued, so send_response() accepts the channel
                    // as soon as the program sees the request.
                    inbound_[e.id] = connection;
                    queue(GenerateEvent<Event>{Request{peer, connection, e.id, std::move(e.request),
                                                       ResponseChannel{peer, connection, e.id}}});
                } else if constexpr (std::is_same_v<E, typename Handler::GotResponse>) {
                    // Once erased, the request is no longer found by closed(), which would
                    // otherwise report it as failed when the connection ends later.
                    outbound_.erase(e.id);
                    queue(GenerateEvent<Event>{
                        Response{peer, connection, e.id, std::move(e.response)}});
                } else if constexpr (std::is_same_v<E, typename Handler::OutboundFailed>) {
                    outbound_.erase(e.id);
                    queue(GenerateEvent<Event>{OutboundFailure{peer, e.id, e.failure}});
                } else if constexpr (std::is_same_v<E, typename Handler::InboundFailed>) {
                    inbound_.erase(e.id);
                    queue(GenerateEvent<Event>{InboundFailure{peer, connection, e.id, e.failure}});
                } else {
                    // Takes whatever alternative the branches above do not name and reports it as
                    // a sent response, so a new handler event needs a branch of its own before
                    // this one.
                    inbound_.erase(e.id);
                    queue(GenerateEvent<Event>{ResponseSent{peer, connection, e.id}});
                }
            },
            std::move(event));
    }

    std::optional<ToSwarm<Event, typename Handler::FromBehaviour>> poll(PollContext&) {
        // One action per call, oldest first; an empty result means that nothing is queued.
        if (actions_.empty()) return std::nullopt;
        auto action = std::move(actions_.front());
        actions_.pop_front();
        return action;
    }

  private:
    using Action = ToSwarm<Event, typename Handler::FromBehaviour>;

    std::optional<ConnectionId> connection_to(const PeerId& peer) const {
        auto it = connections_.find(peer);
        if (it == connections_.end() || it->second.empty()) return std::nullopt;
        // The oldest connection still open, since new ones are appended. Requests to a peer with
        // several connections thus all use the same one until it closes.
        return it->second.front();
    }

    void start(const PeerId& peer, ConnectionId connection, OutboundRequestId id,
               typename C::Request request) {
        // From here on the request belongs to this connection: if it closes before a result
        // arrives, closed() finds the entry and fails the request.
        outbound_.insert_or_assign(id, std::pair{peer, connection});
        queue(NotifyHandler<typename Handler::FromBehaviour>{
            peer, connection, typename Handler::SendRequest{id, std::move(request)}});
    }

    // Requests in flight on a closed connection fail; their handler is gone.
    void closed(const PeerId& peer, ConnectionId connection) {
        auto& list = connections_[peer];
        std::erase(list, connection);
        // Leaves no empty lists behind, and also removes the entry that operator[] above makes for
        // an unknown peer. `list` dangles after this erase and must not be used below.
        if (list.empty()) connections_.erase(peer);
        // Entries are keyed by request id, so finding those of one connection means walking the
        // whole map. With requests 3 and 5 on the closed connection and 4 on another, 3 and 5 fail
        // in that order and 4 stays.
        for (auto it = outbound_.begin(); it != outbound_.end();) {
            if (it->second.second == connection) {
                queue(GenerateEvent<Event>{OutboundFailure{
                    peer, it->first, Failure{Failure::Kind::ConnectionClosed, {}}}});
                // erase() returns the next entry; incrementing the erased iterator instead would
                // be undefined behaviour.
                it = outbound_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = inbound_.begin(); it != inbound_.end();) {
            if (it->second == connection) {
                queue(GenerateEvent<Event>{InboundFailure{
                    peer, connection, it->first, Failure{Failure::Kind::ConnectionClosed, {}}}});
                it = inbound_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Instructions wait here for poll(); events are few per request, so this stays as long
    // as the requests the program has in flight.
    void queue(Action action) { actions_.push_back(std::move(action)); }

    std::shared_ptr<const Config> config_;
    C codec_;
    // Shared with the handlers, because inbound_ is keyed by the id alone: separate counters would
    // give requests on two connections the same id, and one would overwrite the other.
    std::shared_ptr<std::uint64_t> next_inbound_ = std::make_shared<std::uint64_t>(0);
    // Independent of the inbound counter, so an outbound and an inbound request may carry the same
    // number; their id types and maps keep them apart.
    std::uint64_t next_outbound_ = 0;
    std::unordered_map<PeerId, std::vector<ConnectionId>> connections_;
    std::unordered_map<PeerId, std::vector<std::pair<OutboundRequestId, typename C::Request>>>
        waiting_for_;  // until a dial connects
    // Holds only requests already handed to a connection; those still waiting for a dial are in
    // waiting_for_ alone.
    std::map<OutboundRequestId, std::pair<PeerId, ConnectionId>> outbound_;
    std::map<InboundRequestId, ConnectionId> inbound_;
    std::deque<Action> actions_;
};

}  // namespace p2p::request_response
