// What the connection manager reports: to the program as SwarmEvent, to behaviours as FromSwarm.
// The same records serve both where they coincide. Every record has a diagnostic text
// (to_string) that names its kind and its fields, for example
//   ConnectionClosed { peer_id: 12D3…, connection_id: 4, endpoint: Dialer { address: … },
//                      num_established: 0, cause: IdleTimeout }
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/swarm/ids.hpp"

namespace p2p {

// Why an established connection ended; absent (std::nullopt) when it was closed without error,
// by either side's orderly close or on a behaviour's request.
struct ConnectionError {
    enum class Kind : std::uint8_t { IdleTimeout, Io };
    Kind kind = Kind::Io;
    std::error_code error{};  // for Io
};

// Why a dial failed.
struct DialError {
    enum class Kind : std::uint8_t {
        LocalPeerId,             // the address or peer is our own
        NoAddresses,             // neither the options nor a behaviour gave an address
        DialPeerConditionFalse,  // the dial's condition did not hold (already connected, ...)
        Aborted,                 // the swarm or the program abandoned the dial
        WrongPeerId,             // the remote authenticated as another peer than asked for
        Denied,                  // a behaviour refused the connection
        Transport,               // every address failed; errors per address
    };
    Kind kind = Kind::Transport;
    std::optional<PeerId> obtained{};  // WrongPeerId: who answered
    Multiaddr address{};               // WrongPeerId: where
    std::string reason{};              // Denied: the behaviour's reason
    std::vector<std::pair<Multiaddr, std::error_code>> transport_errors{};
};

// Why an inbound connection failed before it was established.
struct ListenError {
    enum class Kind : std::uint8_t {
        Aborted,    // the swarm was shutting down
        Denied,     // a behaviour refused the connection
        Transport,  // the upgrade (handshake, multiplexer) failed
    };
    Kind kind = Kind::Transport;
    std::string reason{};     // Denied
    std::error_code error{};  // Transport
};

struct ConnectionEstablished {
    PeerId peer;
    ConnectionId connection;
    Endpoint endpoint;
    std::uint32_t num_established = 1;            // connections to this peer, this one included
    std::chrono::milliseconds established_in{0};  // dialler: since the dial started
};

struct ConnectionClosed {
    PeerId peer;
    ConnectionId connection;
    Endpoint endpoint;
    std::uint32_t num_established = 0;  // connections to this peer that remain
    std::optional<ConnectionError> cause;
};

// An inbound connection is being upgraded (SwarmEvent only).
struct IncomingConnection {
    ConnectionId connection;
    Multiaddr local_address;
    Multiaddr send_back_address;
};

struct IncomingConnectionError {
    ConnectionId connection;
    Multiaddr local_address;
    Multiaddr send_back_address;
    ListenError error;
};

struct OutgoingConnectionError {
    ConnectionId connection;
    std::optional<PeerId> peer;  // the peer dialled, when known
    DialError error;
};

struct NewListenAddr {
    ListenerId listener;
    Multiaddr address;
};

struct ExpiredListenAddr {
    ListenerId listener;
    Multiaddr address;
};

// A listener closed on request (empty error) or failed.
struct ListenerEnded {
    ListenerId listener;
    std::vector<Multiaddr> addresses;  // the addresses it had, now expired
    std::error_code error;             // empty: closed on request
};

// A dial has started (SwarmEvent only).
struct Dialing {
    std::optional<PeerId> peer;
    ConnectionId connection;
};

// A behaviour (identify, for instance) proposes an address others may reach us at.
struct NewExternalAddrCandidate {
    Multiaddr address;
};
struct ExternalAddrConfirmed {
    Multiaddr address;
};
struct ExternalAddrExpired {
    Multiaddr address;
};

// Inbound connections closed as they came up because a SwarmConfig limit was reached, counted
// since the last such event (SwarmEvent only; at most one per refusal_report_interval).
struct InboundConnectionsRefused {
    std::uint64_t over_total = 0;       // max_established_inbound was reached
    std::uint64_t over_per_ip = 0;      // the remote's IP address had max_established_per_ip
    std::chrono::milliseconds over{0};  // the time these were counted in
};

// Notifications to behaviours, in the order they happen.
using FromSwarm =
    std::variant<ConnectionEstablished, ConnectionClosed, IncomingConnectionError,
                 OutgoingConnectionError, NewListenAddr, ExpiredListenAddr, ListenerEnded,
                 NewExternalAddrCandidate, ExternalAddrConfirmed, ExternalAddrExpired>;

// What Swarm::next_event yields: the behaviour's event (alternative 0) or one of the swarm's.
template <typename BehaviourEvent>
using SwarmEvent =
    std::variant<BehaviourEvent, ConnectionEstablished, ConnectionClosed, IncomingConnection,
                 IncomingConnectionError, OutgoingConnectionError, NewListenAddr, ExpiredListenAddr,
                 ListenerEnded, Dialing, NewExternalAddrCandidate, ExternalAddrConfirmed,
                 ExternalAddrExpired, InboundConnectionsRefused>;

// Diagnostic texts. An absent optional reads "None".
std::string to_string(const ConnectionError& error);
std::string to_string(const std::optional<ConnectionError>& cause);
std::string to_string(const DialError& error);
std::string to_string(const ListenError& error);
std::string to_string(const ConnectionEstablished& event);
std::string to_string(const ConnectionClosed& event);
std::string to_string(const IncomingConnection& event);
std::string to_string(const IncomingConnectionError& event);
std::string to_string(const OutgoingConnectionError& event);
std::string to_string(const NewListenAddr& event);
std::string to_string(const ExpiredListenAddr& event);
std::string to_string(const ListenerEnded& event);
std::string to_string(const Dialing& event);
std::string to_string(const NewExternalAddrCandidate& event);
std::string to_string(const ExternalAddrConfirmed& event);
std::string to_string(const ExternalAddrExpired& event);
std::string to_string(const InboundConnectionsRefused& event);
std::string to_string(const FromSwarm& notification);
// "None" or "Some(12D3…)".
std::string to_string(const std::optional<PeerId>& peer);

// The diagnostic text of any SwarmEvent; the behaviour's event is rendered by the to_string
// found for its type (each protocol's Event has one).
template <typename BehaviourEvent>
std::string to_string(const SwarmEvent<BehaviourEvent>& event) {
    return std::visit([](const auto& e) { return to_string(e); }, event);
}

}  // namespace p2p
