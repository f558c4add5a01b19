// The relay's connection handler. On a client's connection it reads hop requests and carries
// out the behaviour's decisions (answer a reservation, refuse, or bridge a circuit); on a
// reserving peer's connection it opens the stop stream of each circuit towards it.
//
// Bounds: at most max_hop_streams hop streams at a time (more are reset); each hop or stop
// exchange must finish within stream_timeout; a circuit lasts at most its Limit's duration (then
// it is cut: both streams reset) and carries at most its data bytes in each direction (then
// that direction ends cleanly after exactly those bytes). Every exchange, the circuit's copying
// included, runs on the connection's strand (exchange_on); only its result comes back to the
// swarm's strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "p2p/core/stream.hpp"
#include "p2p/protocols/relay/resources.hpp"
#include "p2p/protocols/relay/wire.hpp"
#include "p2p/swarm/handler.hpp"
#include "p2p/swarm/waker.hpp"

namespace p2p::relay {

// One hop stream of a handler, waiting for the behaviour's decision.
struct HopId {
    std::uint64_t value = 0;
    friend auto operator<=>(const HopId&, const HopId&) = default;
};

struct HandlerConfig {
    std::chrono::steady_clock::duration stream_timeout = std::chrono::seconds(30);
    std::size_t max_hop_streams = 16;
};

// The limits of one circuit.
struct CircuitLimit {
    std::chrono::steady_clock::duration duration = std::chrono::seconds(120);
    std::uint64_t bytes = 131072;  // in each direction
};

// Behaviour -> handler.
struct AnswerHop {  // write this STATUS answer on the hop stream, then close it
    HopId id;
    HopMessage answer;
    std::optional<Clock::time_point> reserved_until;  // keep the connection while reserved
};
struct OpenStop {  // open a stop stream for this circuit (on the destination's connection)
    CircuitId circuit;
    PeerId source;
    Limit limit;
};
struct Bridge {  // answer OK on the hop stream and relay between it and `destination`
    HopId id;
    CircuitId circuit;
    NegotiatedStreamPtr destination;
    Limit limit;
    CircuitLimit circuit_limit;
};

// Handler -> behaviour.
struct ReserveRequested {
    HopId id;
};
struct ConnectRequested {
    HopId id;
    PeerId destination;
};
// A hop request that could not be understood; the handler already answered it.
struct HopRefused {
    Status status;
};
struct StopFinished {  // the destination accepted (with its stream) or refused the circuit
    CircuitId circuit;
    Result<NegotiatedStreamPtr> stream;
};
struct CircuitEnded {
    CircuitId circuit;
    std::error_code error;  // empty: both sides closed
};

// The stream exchanges, each one coroutine over streams. read_hop and connect_stop have no time
// limit of their own: the handler runs each within its stream timeout (within(),
// p2p/core/timeout.hpp).
// Reads one hop message.
asio::awaitable<Result<HopMessage>> read_hop(Stream& stream);
// Sends the stop CONNECT for `source` and reads the destination's STATUS: Errc::connection_refused
// when it is not OK, Errc::protocol_violation when it is no STATUS.
asio::awaitable<Result<void>> connect_stop(Stream& stream, const PeerId& source,
                                           const Limit& limit);
// Copies both ways until both sides have closed. A direction whose sender goes past
// `limit.bytes` delivers exactly `limit.bytes`, then its receiver's stream is closed (a clean
// end) and the sender's further bytes are dropped; the other direction goes on, and the result
// is Errc::message_too_large. Once `limit.duration` has passed the circuit is cut (both streams
// reset) with Errc::timeout. A stream's error cuts it too, with that error.
asio::awaitable<Result<void>> bridge(Stream& a, Stream& b, CircuitLimit limit);

class Handler {
  public:
    using FromBehaviour = std::variant<AnswerHop, OpenStop, Bridge>;
    using ToBehaviour =
        std::variant<ReserveRequested, ConnectRequested, HopRefused, StopFinished, CircuitEnded>;
    using OutboundInfo = CircuitId;

    Handler(const ConnectionInfo& connection, HandlerConfig config);

    std::vector<std::string> inbound_protocols() const;
    void on_inbound_stream(std::string protocol, NegotiatedStreamPtr stream);
    void on_outbound_stream(CircuitId circuit, std::string protocol, NegotiatedStreamPtr stream);
    void on_outbound_stream_error(CircuitId circuit, std::error_code error);
    void on_behaviour_event(FromBehaviour event);
    bool keep_alive() const;
    std::optional<HandlerAction<CircuitId, ToBehaviour>> poll();

  private:
    // Answers a hop stream with `answer` and ends it.
    void finish_hop(NegotiatedStreamPtr stream, HopMessage answer);

    HandlerConfig config_;
    asio::any_io_executor io_;  // the connection's strand: every exchange's reads and writes
    TaskSet tasks_;
    std::map<HopId, NegotiatedStreamPtr> waiting_;  // hop streams waiting for a decision
    std::size_t hop_streams_ = 0;
    std::uint64_t next_hop_ = 1;
    // Lists, not deques: a handler lives as long as its connection, its queues empty most of that
    // time, and a deque allocates 576 bytes as it is made.
    std::list<OpenStop> to_open_;
    std::map<CircuitId, OpenStop> opening_;
    std::size_t circuits_ = 0;
    std::optional<Clock::time_point> reserved_until_;
    std::list<ToBehaviour> out_;
};

}  // namespace p2p::relay
