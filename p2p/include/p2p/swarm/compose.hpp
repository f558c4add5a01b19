// Composition of behaviours: one generic composer for every node role.
//
// A role's behaviour is a plain struct whose fields are its sub-behaviours, in the role's
// order, with a fields() member that ties them:
//
//     struct Behaviour {
//         kad::Behaviour kademlia;
//         identify::Behaviour identify;
//         ping::Behaviour ping;
//         auto fields() { return std::tie(kademlia, identify, ping); }
//     };
//     p2p::Swarm<p2p::Composed<Behaviour>> swarm(...);   // swarm.behaviour().ping is the field
//
// Composed<S> is S plus the NetworkBehaviour operations, each forwarded to the fields by
// these rules (field order = the order fields() ties them in):
//  1. a new connection asks each field for its handler in order; the first refusal refuses the
//     connection with that reason and later fields are not asked; otherwise the connection's
//     handler is a ComposedHandler of all of them, which routes each inbound stream to the
//     first handler that lists its protocol and each outbound stream back to the handler that
//     asked for it;
//  2. dial addresses are the fields' lists concatenated in order; the first refusal refuses;
//  3. a handler's event goes to the field that owns that part of the composed handler;
//  4. notifications go to every field, in order;
//  5. poll() takes the first field, in order, that has something: its event is wrapped in the
//     Event variant at the field's index, a handler notification is directed at the field's
//     part of the composed handler, other instructions pass unchanged.
// Event is std::variant<field events...> (one alternative per field, in order, addressed by
// index, so two fields may share an event type). BehaviourTuple makes a struct from types.
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "p2p/swarm/behaviour.hpp"
#include "p2p/swarm/handler.hpp"

namespace p2p {
namespace compose_detail {

// Calls f(std::integral_constant<std::size_t, I>{}) for the I equal to `index`.
template <std::size_t N, typename F>
void with_index(std::size_t index, F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((index == I ? (f(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
    }
    (std::make_index_sequence<N>{});
}

}  // namespace compose_detail

template <ConnectionHandler... Hs>
class ComposedHandler {
  public:
    using FromBehaviour = std::variant<typename Hs::FromBehaviour...>;
    using ToBehaviour = std::variant<typename Hs::ToBehaviour...>;
    using OutboundInfo = std::variant<typename Hs::OutboundInfo...>;
    using Action = HandlerAction<OutboundInfo, ToBehaviour>;
    static constexpr std::size_t size = sizeof...(Hs);

    explicit ComposedHandler(Hs... handlers) : handlers_(std::move(handlers)...) {}

    template <std::size_t I>
    auto& get() {
        return std::get<I>(handlers_);
    }

    // Every field's protocols in field order; a protocol listed twice belongs to the first.
    std::vector<std::string> inbound_protocols() const {
        std::vector<std::string> all;
        std::apply(
            [&](const auto&... h) {
                (
                    [&] {
                        for (auto& p : h.inbound_protocols()) {
                            if (std::find(all.begin(), all.end(), p) == all.end())
                                all.push_back(std::move(p));
                        }
                    }(),
                    ...);
            },
            handlers_);
        return all;
    }

    // To the first handler listing `protocol`; a stream nobody lists (the protocols changed
    // while it was negotiated) is dropped, which resets it.
    void on_inbound_stream(std::string protocol, NegotiatedStreamPtr stream) {
        std::apply(
            [&](auto&... h) {
                ([&] {
                    if (!stream) return false;
                    const auto protocols = h.inbound_protocols();
                    if (std::find(protocols.begin(), protocols.end(), protocol) == protocols.end())
                        return false;
                    h.on_inbound_stream(std::move(protocol), std::move(stream));
                    return true;
                }() ||
                 ...);
            },
            handlers_);
    }

    void on_outbound_stream(OutboundInfo info, std::string protocol, NegotiatedStreamPtr stream) {
        compose_detail::with_index<size>(info.index(), [&](auto i) {
            std::get<i>(handlers_).on_outbound_stream(std::get<i>(std::move(info)),
                                                      std::move(protocol), std::move(stream));
        });
    }

    void on_outbound_stream_error(OutboundInfo info, std::error_code error) {
        compose_detail::with_index<size>(info.index(), [&](auto i) {
            std::get<i>(handlers_).on_outbound_stream_error(std::get<i>(std::move(info)), error);
        });
    }

    void on_behaviour_event(FromBehaviour event) {
        compose_detail::with_index<size>(event.index(), [&](auto i) {
            std::get<i>(handlers_).on_behaviour_event(std::get<i>(std::move(event)));
        });
    }

    void on_local_protocols_change(const std::vector<std::string>& protocols) {
        std::apply([&](auto&... h) { (notify_local_protocols(h, protocols), ...); }, handlers_);
    }

    bool keep_alive() const {
        return std::apply([](const auto&... h) { return (h.keep_alive() || ...); }, handlers_);
    }

    // The first handler in field order that has an action, its action tagged with its index.
    std::optional<Action> poll() {
        std::optional<Action> out;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((out = poll_one<I>()).has_value() || ...);
        }
        (std::make_index_sequence<size>{});
        return out;
    }

  private:
    template <std::size_t I>
    std::optional<Action> poll_one() {
        auto action = std::get<I>(handlers_).poll();
        if (!action) return std::nullopt;
        return std::visit(
            [](auto&& a) -> Action {
                using A = std::decay_t<decltype(a)>;
                using H = std::tuple_element_t<I, std::tuple<Hs...>>;
                if constexpr (std::is_same_v<A, OpenStream<typename H::OutboundInfo>>) {
                    return OpenStream<OutboundInfo>{
                        std::move(a.protocols),
                        OutboundInfo(std::in_place_index<I>, std::move(a.info))};
                } else {
                    return NotifyBehaviour<ToBehaviour>{
                        ToBehaviour(std::in_place_index<I>, std::move(a.event))};
                }
            },
            std::move(*action));
    }

    std::tuple<Hs...> handlers_;
};

template <typename S, typename Fields>
class ComposedImpl;

template <typename S, typename... Bs>
class ComposedImpl<S, std::tuple<Bs&...>> : public S {
  public:
    using Handler = ComposedHandler<typename Bs::Handler...>;
    using Event = std::variant<typename Bs::Event...>;
    using Out = ToSwarm<Event, typename Handler::FromBehaviour>;
    static constexpr std::size_t size = sizeof...(Bs);

    ComposedImpl() = default;
    explicit ComposedImpl(S fields) : S(std::move(fields)) {}

    std::expected<Handler, ConnectionDenied> handle_established_inbound_connection(
        const ConnectionInfo& connection) {
        return make_handler(
            [&](auto& b) { return b.handle_established_inbound_connection(connection); });
    }

    std::expected<Handler, ConnectionDenied> handle_established_outbound_connection(
        const ConnectionInfo& connection) {
        return make_handler(
            [&](auto& b) { return b.handle_established_outbound_connection(connection); });
    }

    std::expected<std::vector<Multiaddr>, ConnectionDenied> handle_pending_outbound_connection(
        const PendingOutbound& pending) {
        std::vector<Multiaddr> all;
        std::optional<ConnectionDenied> denied;
        std::apply(
            [&](auto&... b) {
                ([&] {
                    auto r = b.handle_pending_outbound_connection(pending);
                    if (!r) {
                        denied = std::move(r.error());
                        return false;
                    }
                    all.insert(all.end(), std::make_move_iterator(r->begin()),
                               std::make_move_iterator(r->end()));
                    return true;
                }() &&
                 ...);
            },
            this->fields());
        if (denied) return std::unexpected(std::move(*denied));
        return all;
    }

    void on_swarm_event(const FromSwarm& notification) {
        std::apply([&](auto&... b) { (b.on_swarm_event(notification), ...); }, this->fields());
    }

    void on_connection_handler_event(const PeerId& peer, ConnectionId id,
                                     typename Handler::ToBehaviour event) {
        auto fields = this->fields();
        compose_detail::with_index<size>(event.index(), [&](auto i) {
            std::get<i>(fields).on_connection_handler_event(peer, id,
                                                            std::get<i>(std::move(event)));
        });
    }

    std::optional<Out> poll(PollContext& cx) {
        std::optional<Out> out;
        auto fields = this->fields();
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((out = poll_one<I>(std::get<I>(fields), cx)).has_value() || ...);
        }
        (std::make_index_sequence<size>{});
        return out;
    }

  private:
    template <typename Make>
    std::expected<Handler, ConnectionDenied> make_handler(Make make) {
        std::tuple<std::optional<typename Bs::Handler>...> handlers;
        std::optional<ConnectionDenied> denied;
        auto fields = this->fields();
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ([&] {
                auto r = make(std::get<I>(fields));
                if (!r) {
                    denied = std::move(r.error());
                    return false;
                }
                std::get<I>(handlers).emplace(std::move(*r));
                return true;
            }() &&
             ...);
        }
        (std::make_index_sequence<size>{});
        if (denied) return std::unexpected(std::move(*denied));
        return std::apply([](auto&... h) { return Handler(std::move(*h)...); }, handlers);
    }

    template <std::size_t I, typename B>
    static std::optional<Out> poll_one(B& behaviour, PollContext& cx) {
        auto action = behaviour.poll(cx);
        if (!action) return std::nullopt;
        return std::visit(
            [](auto&& a) -> Out {
                using A = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<A, GenerateEvent<typename B::Event>>) {
                    return GenerateEvent<Event>{Event(std::in_place_index<I>, std::move(a.event))};
                } else if constexpr (std::is_same_v<
                                         A, NotifyHandler<typename B::Handler::FromBehaviour>>) {
                    return NotifyHandler<typename Handler::FromBehaviour>{
                        std::move(a.peer), a.connection,
                        typename Handler::FromBehaviour(std::in_place_index<I>,
                                                        std::move(a.event))};
                } else {
                    return std::move(a);
                }
            },
            std::move(*action));
    }
};

// S with the NetworkBehaviour operations of its fields (see the rules above).
template <typename S>
using Composed = ComposedImpl<S, decltype(std::declval<S&>().fields())>;

// A struct of unnamed fields, for compositions that need no names.
template <typename... Bs>
struct BehaviourTuple {
    std::tuple<Bs...> behaviours;
    auto fields() {
        return std::apply([](auto&... b) { return std::tie(b...); }, behaviours);
    }
};

}  // namespace p2p
