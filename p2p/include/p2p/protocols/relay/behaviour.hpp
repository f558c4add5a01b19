// Circuit relay v2, relay side: "/libp2p/circuit/relay/0.2.0/hop" for clients, and
// "/libp2p/circuit/relay/0.2.0/stop" towards the targets of circuits.
//
// A peer reserves a slot (RESERVE) and receives, with STATUS OK, the reservation's absolute
// expiry (Unix seconds), our addresses, a voucher signed by our key and the circuit limits
// (duration in seconds, data in bytes). Another peer then asks for a circuit to it (CONNECT);
// we open a stop stream to the reserved peer on the connection that holds its reservation and,
// when it accepts, answer OK and bridge the two streams within the circuit limits.
// Every refusal is answered with its status: RESERVATION_REFUSED (limits, rate limits),
// PERMISSION_DENIED (over a relayed connection, or a circuit to ourselves or to the asker),
// NO_RESERVATION, RESOURCE_LIMIT_EXCEEDED (circuit limits, rate limits), CONNECTION_FAILED
// (the target did not accept), MALFORMED_MESSAGE, UNEXPECTED_MESSAGE.
// Limits (Config in resources.hpp): 128 reservations, 4 per peer, 3600 s each; 16 circuits,
// 4 per peer, 120 s and 131072 bytes each; per peer 30 per 120 s and per IP 60 per 60 s.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "p2p/core/identity.hpp"
#include "p2p/protocols/outbox.hpp"
#include "p2p/protocols/poll_timer.hpp"
#include "p2p/protocols/relay/handler.hpp"
#include "p2p/protocols/relay/resources.hpp"
#include "p2p/swarm/behaviour.hpp"

namespace p2p::relay {

struct ReservationReqAccepted {
    PeerId src_peer;
    bool renewed = false;
};
struct ReservationReqDenied {
    PeerId src_peer;
    Status status;
};
struct ReservationTimedOut {
    PeerId src_peer;
};
struct CircuitReqAccepted {
    PeerId src_peer;
    PeerId dst_peer;
};
struct CircuitReqDenied {
    PeerId src_peer;
    std::optional<PeerId> dst_peer;  // nothing when the request could not be read
    Status status;
};
struct CircuitClosed {
    PeerId src_peer;
    PeerId dst_peer;
    std::error_code error;  // empty: both sides ended it
};

using Event = std::variant<ReservationReqAccepted, ReservationReqDenied, ReservationTimedOut,
                           CircuitReqAccepted, CircuitReqDenied, CircuitClosed>;

std::string to_string(const Event& event);

class Behaviour {
  public:
    using Handler = relay::Handler;
    using Event = relay::Event;

    // `key` is our identity: it signs the reservation vouchers.
    explicit Behaviour(const Keypair& key, Config config = {});

    const Config& config() const { return resources_.config(); }
    std::size_t reservation_count() const { return resources_.reservation_count(); }
    std::size_t circuit_count() const { return resources_.circuit_count(); }

    // NetworkBehaviour.
    std::expected<Handler, ConnectionDenied> handle_established_inbound_connection(
        const ConnectionInfo& connection);
    std::expected<Handler, ConnectionDenied> handle_established_outbound_connection(
        const ConnectionInfo& connection);
    std::expected<std::vector<Multiaddr>, ConnectionDenied> handle_pending_outbound_connection(
        const PendingOutbound& pending);
    void on_swarm_event(const FromSwarm& notification);
    void on_connection_handler_event(const PeerId& peer, ConnectionId connection,
                                     Handler::ToBehaviour event);
    std::optional<ToSwarm<Event, Handler::FromBehaviour>> poll(PollContext& cx);

  private:
    using Out = ToSwarm<Event, Handler::FromBehaviour>;

    struct Circuit {
        PeerId source;
        ConnectionId source_connection;
        HopId hop;
        PeerId destination;
        ConnectionId destination_connection;
        bool bridged = false;
    };
    struct ConnectionState {
        PeerId peer;
        Endpoint endpoint;
    };

    void on_reserve(const PeerId& peer, ConnectionId connection, HopId id);
    void on_connect(const PeerId& peer, ConnectionId connection, HopId id, const PeerId& dst);
    void close_circuit(CircuitId id, std::error_code error);
    void answer(const PeerId& peer, ConnectionId connection, HopId id, HopMessage message,
                std::optional<Clock::time_point> reserved_until = std::nullopt);
    Limit limit() const;
    std::vector<Multiaddr> our_addresses() const;

    Keypair key_;
    PeerId local_;
    Resources resources_;
    std::map<ConnectionId, ConnectionState> connections_;
    std::map<CircuitId, Circuit> circuits_;
    std::set<std::pair<std::uint64_t, Multiaddr>> listen_addresses_;
    std::set<Multiaddr> external_addresses_;
    Outbox<Event, Handler::FromBehaviour> outbox_;
    Clock::time_point next_cleanup_{};
    PollTimer timer_;
};

}  // namespace p2p::relay
