#include "p2p/protocols/relay/behaviour.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace p2p::relay {
namespace {

using In = Handler::FromBehaviour;

constexpr auto cleanup_interval = std::chrono::seconds(10);
constexpr std::size_t max_advertised_addresses = 8;
// Relay events are few (one per request, bounded by the rate limits); keep a bound anyway.
constexpr std::size_t max_queued_events = 1024;

bool is_relayed(const Multiaddr& address) {
    const auto& c = address.components();
    return std::any_of(c.begin(), c.end(),
                       [](const Component& x) { return x.protocol == Protocol::P2pCircuit; });
}

std::optional<IpKey> ip_of(const Multiaddr& address) {
    const auto& c = address.components();
    if (c.empty() || (c[0].protocol != Protocol::Ip4 && c[0].protocol != Protocol::Ip6)) {
        return std::nullopt;
    }
    return c[0].value;
}

HopMessage status_message(Status status) {
    HopMessage m;
    m.type = HopMessage::Type::Status;
    m.status = status;
    return m;
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

std::string text(const ReservationReqAccepted& e) {
    return fmt::format("ReservationReqAccepted {{ src_peer_id: {}, renewed: {} }}",
                       e.src_peer.to_base58(), e.renewed);
}
std::string text(const ReservationReqDenied& e) {
    return fmt::format("ReservationReqDenied {{ src_peer_id: {}, status: {} }}",
                       e.src_peer.to_base58(), to_string(e.status));
}
std::string text(const ReservationTimedOut& e) {
    return fmt::format("ReservationTimedOut {{ src_peer_id: {} }}", e.src_peer.to_base58());
}
std::string text(const CircuitReqAccepted& e) {
    return fmt::format("CircuitReqAccepted {{ src_peer_id: {}, dst_peer_id: {} }}",
                       e.src_peer.to_base58(), e.dst_peer.to_base58());
}
std::string text(const CircuitReqDenied& e) {
    return fmt::format("CircuitReqDenied {{ src_peer_id: {}, dst_peer_id: {}, status: {} }}",
                       e.src_peer.to_base58(), e.dst_peer ? e.dst_peer->to_base58() : "None",
                       to_string(e.status));
}
std::string text(const CircuitClosed& e) {
    return fmt::format("CircuitClosed {{ src_peer_id: {}, dst_peer_id: {}, error: {} }}",
                       e.src_peer.to_base58(), e.dst_peer.to_base58(),
                       e.error ? fmt::format("\"{}\"", e.error.message()) : "None");
}

}  // namespace

std::string to_string(const Event& event) {
    return std::visit([](const auto& e) { return text(e); }, event);
}

Behaviour::Behaviour(const Keypair& key, Config config)
    : key_(key), local_(key.peer_id()), resources_(config), outbox_(max_queued_events) {}

Limit Behaviour::limit() const {
    const Config& c = resources_.config();
    return Limit{static_cast<std::uint32_t>(c.max_circuit_duration.count()), c.max_circuit_bytes};
}

std::vector<Multiaddr> Behaviour::our_addresses() const {
    std::vector<Multiaddr> out;
    auto add = [&](const Multiaddr& a) {
        if (out.size() >= max_advertised_addresses || is_relayed(a)) return;
        Multiaddr full = a.peer_id() ? a : a.with_peer_id(local_);
        if (std::find(out.begin(), out.end(), full) == out.end()) out.push_back(std::move(full));
    };
    for (const auto& a : external_addresses_) add(a);
    if (out.empty()) {
        for (const auto& [listener, a] : listen_addresses_) add(a);
    }
    return out;
}

void Behaviour::answer(const PeerId& peer, ConnectionId connection, HopId id, HopMessage message,
                       std::optional<Clock::time_point> reserved_until) {
    outbox_.push(
        NotifyHandler<In>{peer, connection, AnswerHop{id, std::move(message), reserved_until}});
}

void Behaviour::on_reserve(const PeerId& peer, ConnectionId connection, HopId id) {
    const auto it = connections_.find(connection);
    if (it == connections_.end()) return;
    const Multiaddr& remote = it->second.endpoint.remote_address;
    auto deny = [&](Status status) {
        answer(peer, connection, id, status_message(status));
        outbox_.emit(ReservationReqDenied{peer, status});
    };
    if (is_relayed(remote)) return deny(Status::PermissionDenied);
    auto granted = resources_.reserve(peer, connection.value, ip_of(remote), Clock::now());
    if (!granted) return deny(granted.error());

    const std::uint64_t expire =
        unix_seconds(std::chrono::system_clock::now() + resources_.config().reservation_duration);
    HopMessage ok = status_message(Status::Ok);
    ok.reservation =
        Reservation{expire, our_addresses(), seal_voucher(key_, Voucher{local_, peer, expire})};
    ok.limit = limit();
    answer(peer, connection, id, std::move(ok), granted->expires);
    outbox_.emit(ReservationReqAccepted{peer, granted->renewed});
}

void Behaviour::on_connect(const PeerId& peer, ConnectionId connection, HopId id,
                           const PeerId& dst) {
    const auto it = connections_.find(connection);
    if (it == connections_.end()) return;
    const Multiaddr& remote = it->second.endpoint.remote_address;
    auto deny = [&](Status status) {
        answer(peer, connection, id, status_message(status));
        outbox_.emit(CircuitReqDenied{peer, dst, status});
    };
    if (is_relayed(remote) || dst == local_ || dst == peer) return deny(Status::PermissionDenied);
    const auto now = Clock::now();
    auto circuit = resources_.open_circuit(peer, ip_of(remote), dst, now);
    if (!circuit) return deny(circuit.error());
    const ConnectionId dst_connection{*resources_.reservation_of(dst, now)};
    circuits_.emplace(*circuit, Circuit{peer, connection, id, dst, dst_connection});
    outbox_.push(NotifyHandler<In>{dst, dst_connection, OpenStop{*circuit, peer, limit()}});
}

void Behaviour::close_circuit(CircuitId id, std::error_code error) {
    resources_.close_circuit(id);
    auto it = circuits_.find(id);
    if (it == circuits_.end()) return;
    const Circuit& c = it->second;
    if (c.bridged) {
        outbox_.emit(CircuitClosed{c.source, c.destination, error});
    } else if (connections_.contains(c.source_connection)) {
        // The target went away before it accepted: the source still waits for an answer.
        answer(c.source, c.source_connection, c.hop, status_message(Status::ConnectionFailed));
        outbox_.emit(CircuitReqDenied{c.source, c.destination, Status::ConnectionFailed});
    }
    circuits_.erase(it);
}

std::expected<Handler, ConnectionDenied> Behaviour::handle_established_inbound_connection(
    const ConnectionInfo& connection) {
    return Handler(connection, HandlerConfig{});
}

std::expected<Handler, ConnectionDenied> Behaviour::handle_established_outbound_connection(
    const ConnectionInfo& connection) {
    return Handler(connection, HandlerConfig{});
}

std::expected<std::vector<Multiaddr>, ConnectionDenied>
Behaviour::handle_pending_outbound_connection(const PendingOutbound&) {
    return std::vector<Multiaddr>{};
}

void Behaviour::on_swarm_event(const FromSwarm& notification) {
    if (auto* e = std::get_if<ConnectionEstablished>(&notification)) {
        connections_.insert_or_assign(e->connection, ConnectionState{e->peer, e->endpoint});
    } else if (auto* e = std::get_if<ConnectionClosed>(&notification)) {
        connections_.erase(e->connection);
        resources_.connection_closed(e->connection.value);
        std::vector<CircuitId> gone;
        for (const auto& [id, c] : circuits_) {
            if (c.source_connection == e->connection || c.destination_connection == e->connection) {
                gone.push_back(id);
            }
        }
        for (CircuitId id : gone) close_circuit(id, make_error_code(Errc::connection_closed));
    } else if (auto* e = std::get_if<NewListenAddr>(&notification)) {
        listen_addresses_.emplace(e->listener.value, e->address);
    } else if (auto* e = std::get_if<ExpiredListenAddr>(&notification)) {
        listen_addresses_.erase({e->listener.value, e->address});
    } else if (auto* e = std::get_if<ListenerEnded>(&notification)) {
        std::erase_if(listen_addresses_,
                      [&](const auto& entry) { return entry.first == e->listener.value; });
    } else if (auto* e = std::get_if<ExternalAddrConfirmed>(&notification)) {
        external_addresses_.insert(e->address);
    } else if (auto* e = std::get_if<ExternalAddrExpired>(&notification)) {
        external_addresses_.erase(e->address);
    }
}

void Behaviour::on_connection_handler_event(const PeerId& peer, ConnectionId connection,
                                            Handler::ToBehaviour event) {
    if (auto* r = std::get_if<ReserveRequested>(&event)) {
        on_reserve(peer, connection, r->id);
    } else if (auto* c = std::get_if<ConnectRequested>(&event)) {
        on_connect(peer, connection, c->id, c->destination);
    } else if (auto* refused = std::get_if<HopRefused>(&event)) {
        outbox_.emit(CircuitReqDenied{peer, std::nullopt, refused->status});
    } else if (auto* stop = std::get_if<StopFinished>(&event)) {
        auto it = circuits_.find(stop->circuit);
        if (it == circuits_.end()) return;  // the source went away meanwhile
        Circuit& c = it->second;
        if (!stop->stream) {
            answer(c.source, c.source_connection, c.hop, status_message(Status::ConnectionFailed));
            outbox_.emit(CircuitReqDenied{c.source, c.destination, Status::ConnectionFailed});
            resources_.close_circuit(stop->circuit);
            circuits_.erase(it);
            return;
        }
        c.bridged = true;
        const Config& cfg = resources_.config();
        outbox_.push(NotifyHandler<In>{
            c.source, c.source_connection,
            Bridge{c.hop, stop->circuit, std::move(*stop->stream), limit(),
                   CircuitLimit{cfg.max_circuit_duration, cfg.max_circuit_bytes}}});
        outbox_.emit(CircuitReqAccepted{c.source, c.destination});
    } else {
        auto& ended = std::get<CircuitEnded>(event);
        close_circuit(ended.circuit, ended.error);
    }
}

std::optional<Behaviour::Out> Behaviour::poll(PollContext& cx) {
    if (cx.now >= next_cleanup_) {
        for (const PeerId& p : resources_.remove_expired(cx.now)) {
            outbox_.emit(ReservationTimedOut{p});
        }
        next_cleanup_ = cx.now + cleanup_interval;
    }
    if (auto out = outbox_.pop()) return out;
    if (resources_.reservation_count() > 0) timer_.schedule(cx, cleanup_interval);
    return std::nullopt;
}

}  // namespace p2p::relay
