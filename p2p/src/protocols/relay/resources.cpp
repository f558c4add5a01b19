#include "p2p/protocols/relay/resources.hpp"

#include <algorithm>

namespace p2p::relay {

Resources::Resources(const Config& config)
    : config_(config),
      reservation_peer_rate_(config.reservation_rate_per_peer),
      reservation_ip_rate_(config.reservation_rate_per_ip),
      circuit_peer_rate_(config.circuit_rate_per_peer),
      circuit_ip_rate_(config.circuit_rate_per_ip) {}

std::size_t Resources::reservations_of(const PeerId& peer) const {
    return static_cast<std::size_t>(
        std::count_if(reservations_.begin(), reservations_.end(),
                      [&](const auto& kv) { return kv.second.peer == peer; }));
}

std::size_t Resources::circuits_of(const PeerId& peer) const {
    return static_cast<std::size_t>(std::count_if(
        circuits_.begin(), circuits_.end(),
        [&](const auto& kv) { return kv.second.source == peer || kv.second.destination == peer; }));
}

std::expected<Granted, Status> Resources::reserve(const PeerId& peer, ConnectionRef connection,
                                                  const std::optional<IpKey>& ip,
                                                  Clock::time_point now) {
    std::erase_if(reservations_, [&](const auto& kv) { return now >= kv.second.expires; });
    if (!reservation_peer_rate_.try_acquire(peer, now) ||
        (ip && !reservation_ip_rate_.try_acquire(*ip, now))) {
        return std::unexpected(Status::ReservationRefused);
    }
    const Clock::time_point expires = now + config_.reservation_duration;
    auto it = reservations_.find(connection);
    if (it != reservations_.end() && it->second.peer == peer) {
        it->second.expires = expires;
        return Granted{expires, true};
    }
    if (reservations_.size() >= config_.max_reservations ||
        reservations_of(peer) >= config_.max_reservations_per_peer) {
        return std::unexpected(Status::ReservationRefused);
    }
    reservations_.insert_or_assign(connection, ReservationEntry{peer, expires});
    return Granted{expires, false};
}

std::optional<ConnectionRef> Resources::reservation_of(const PeerId& peer,
                                                       Clock::time_point now) const {
    std::optional<ConnectionRef> best;
    Clock::time_point best_expiry{};
    for (const auto& [connection, r] : reservations_) {
        if (r.peer == peer && now < r.expires && (!best || r.expires > best_expiry)) {
            best = connection;
            best_expiry = r.expires;
        }
    }
    return best;
}

std::expected<CircuitId, Status> Resources::open_circuit(const PeerId& source,
                                                         const std::optional<IpKey>& ip,
                                                         const PeerId& destination,
                                                         Clock::time_point now) {
    if (!circuit_peer_rate_.try_acquire(source, now) ||
        (ip && !circuit_ip_rate_.try_acquire(*ip, now))) {
        return std::unexpected(Status::ResourceLimitExceeded);
    }
    if (!reservation_of(destination, now)) return std::unexpected(Status::NoReservation);
    if (circuits_.size() >= config_.max_circuits ||
        circuits_of(source) >= config_.max_circuits_per_peer ||
        circuits_of(destination) >= config_.max_circuits_per_peer) {
        return std::unexpected(Status::ResourceLimitExceeded);
    }
    const CircuitId id{next_circuit_++};
    circuits_.emplace(id, CircuitEntry{source, destination});
    return id;
}

void Resources::close_circuit(CircuitId id) {
    circuits_.erase(id);
}

void Resources::connection_closed(ConnectionRef connection) {
    reservations_.erase(connection);
}

std::vector<PeerId> Resources::remove_expired(Clock::time_point now) {
    std::vector<PeerId> expired;
    for (auto it = reservations_.begin(); it != reservations_.end();) {
        if (now >= it->second.expires) {
            expired.push_back(it->second.peer);
            it = reservations_.erase(it);
        } else {
            ++it;
        }
    }
    reservation_peer_rate_.prune(now);
    reservation_ip_rate_.prune(now);
    circuit_peer_rate_.prune(now);
    circuit_ip_rate_.prune(now);
    return expired;
}

}  // namespace p2p::relay
