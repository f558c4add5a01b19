// The relay's books: which peers hold a reservation (on which connection, until when), which
// circuits are open, and the rate limits on both. No I/O and no clock inside: callers pass the
// current time. Every refusal names the status code the hop protocol answers with.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <vector>

#include "p2p/core/bytes.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/protocols/relay/rate_limiter.hpp"
#include "p2p/protocols/relay/wire.hpp"

namespace p2p::relay {

struct Config {
    std::size_t max_reservations = 128;               // in all; default 128
    std::size_t max_reservations_per_peer = 4;        // connections of one peer with one; default 4
    std::chrono::seconds reservation_duration{3600};  // default 3600 s
    std::size_t max_circuits = 16;                    // in all; default 16
    std::size_t max_circuits_per_peer = 4;            // as source or destination; default 4
    std::chrono::seconds max_circuit_duration{120};   // default 120 s
    std::uint64_t max_circuit_bytes = 131072;         // in each direction; default 131072
    RateLimit reservation_rate_per_peer{30, std::chrono::seconds(120)};
    RateLimit reservation_rate_per_ip{60, std::chrono::seconds(60)};
    RateLimit circuit_rate_per_peer{30, std::chrono::seconds(120)};
    RateLimit circuit_rate_per_ip{60, std::chrono::seconds(60)};
};

// The swarm's number for a connection; reservations live and die with their connection.
using ConnectionRef = std::uint64_t;
// The IP address a request came from, as the bytes of its multiaddr component.
using IpKey = Bytes;

struct CircuitId {
    std::uint64_t value = 0;
    friend auto operator<=>(const CircuitId&, const CircuitId&) = default;
};

// A reservation granted: until when, and whether it renewed one on the same connection.
struct Granted {
    Clock::time_point expires;
    bool renewed = false;
};

class Resources {
  public:
    explicit Resources(const Config& config);

    // A RESERVE from `peer` on `connection`. A renewal on the same connection replaces the old
    // reservation. Returns the new expiry, or Status::ReservationRefused when a limit or a rate
    // limit is reached.
    std::expected<Granted, Status> reserve(const PeerId& peer, ConnectionRef connection,
                                           const std::optional<IpKey>& ip, Clock::time_point now);
    // The connection holding `peer`'s newest live reservation, if any.
    std::optional<ConnectionRef> reservation_of(const PeerId& peer, Clock::time_point now) const;

    // A CONNECT from `source` to `destination`: Status::ResourceLimitExceeded when a circuit limit
    // or rate limit is reached, Status::NoReservation when `destination` holds no live
    // reservation. On success the circuit counts until close_circuit.
    std::expected<CircuitId, Status> open_circuit(const PeerId& source,
                                                  const std::optional<IpKey>& ip,
                                                  const PeerId& destination, Clock::time_point now);
    void close_circuit(CircuitId id);

    // A connection ended: its reservations go with it.
    void connection_closed(ConnectionRef connection);
    // Drops expired reservations (returning their peers) and forgets rate-limit buckets that
    // have refilled.
    std::vector<PeerId> remove_expired(Clock::time_point now);

    std::size_t reservation_count() const { return reservations_.size(); }
    std::size_t circuit_count() const { return circuits_.size(); }
    const Config& config() const { return config_; }

  private:
    struct ReservationEntry {
        PeerId peer;
        Clock::time_point expires;
    };
    struct CircuitEntry {
        PeerId source;
        PeerId destination;
    };

    std::size_t reservations_of(const PeerId& peer) const;
    std::size_t circuits_of(const PeerId& peer) const;

    Config config_;
    std::map<ConnectionRef, ReservationEntry> reservations_;
    std::map<CircuitId, CircuitEntry> circuits_;
    std::uint64_t next_circuit_ = 1;
    RateLimiter<PeerId> reservation_peer_rate_;
    RateLimiter<IpKey> reservation_ip_rate_;
    RateLimiter<PeerId> circuit_peer_rate_;
    RateLimiter<IpKey> circuit_ip_rate_;
};

}  // namespace p2p::relay
