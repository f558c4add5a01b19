// The Kademlia connection handler: the requests and answers of one connection.
//
// Inbound (server mode only): each stream the remote opens carries requests; the handler reads
// one (within the request timeout), hands it to the behaviour, writes the behaviour's answer and
// reads the next, until the remote closes. At most max_inbound_streams at a time; more are reset.
// Outbound: for each request of the behaviour, a new stream, the request, the response, close.
// At most max_pending_requests wait for a stream; more fail at once with too_many_streams.
// Every exchange runs on the connection's strand (exchange_on) within the request timeout; only
// its result comes back to the swarm's strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "p2p/core/stream.hpp"
#include "p2p/protocols/kad/event.hpp"
#include "p2p/protocols/kad/wire.hpp"
#include "p2p/swarm/handler.hpp"
#include "p2p/swarm/waker.hpp"

namespace p2p::kad {

struct RequestId {
    std::uint64_t value = 0;
    friend auto operator<=>(const RequestId&, const RequestId&) = default;
};

// One inbound request waiting for the behaviour's answer, numbered per handler.
struct InboundId {
    std::uint64_t value = 0;
    friend auto operator<=>(const InboundId&, const InboundId&) = default;
};

struct HandlerConfig {
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(10);
    std::size_t max_inbound_streams = 32;
    std::size_t max_pending_requests = 32;
};

// Behaviour -> handler.
struct SendRequest {
    RequestId id;
    Message request;
};
struct Respond {
    InboundId id;
    std::optional<Message> response;  // nothing: answer nothing, end our side of the stream
};
struct SetMode {
    Mode mode;
};

// Handler -> behaviour.
// The remote speaks Kademlia with us: once per connection when it first asks us something
// (answered = false), once more when it first answers a request of ours (answered = true; only
// a server answers).
struct ProtocolConfirmed {
    bool answered = false;
};
struct RequestReceived {
    InboundId id;
    Message request;
};
struct ResponseReceived {
    RequestId id;
    Result<Message> response;
};

// The stream exchanges, each one coroutine over a stream, with no time limit of its own: the
// handler runs each within its request timeout (within(), p2p/core/timeout.hpp).
// Reads one message; Errc::stream_closed when the remote ended the stream before it,
// Errc::message_too_large beyond max_message_size.
asio::awaitable<Result<Message>> read_message(Stream& stream);
asio::awaitable<Result<void>> write_message(Stream& stream, const Message& message);
// Writes `request`, reads the response and closes the stream.
asio::awaitable<Result<Message>> send_request(Stream& stream, const Message& request);

class Handler {
  public:
    using FromBehaviour = std::variant<SendRequest, Respond, SetMode>;
    using ToBehaviour = std::variant<ProtocolConfirmed, RequestReceived, ResponseReceived>;
    using OutboundInfo = RequestId;

    Handler(const ConnectionInfo& connection, HandlerConfig config, Mode mode);

    std::vector<std::string> inbound_protocols() const;
    void on_inbound_stream(std::string protocol, NegotiatedStreamPtr stream);
    void on_outbound_stream(RequestId id, std::string protocol, NegotiatedStreamPtr stream);
    void on_outbound_stream_error(RequestId id, std::error_code error);
    void on_behaviour_event(FromBehaviour event);
    bool keep_alive() const;
    std::optional<HandlerAction<RequestId, ToBehaviour>> poll();

  private:
    void confirm(bool answered);
    void read_next(NegotiatedStreamPtr stream);

    HandlerConfig config_;
    Mode mode_;
    asio::any_io_executor io_;  // the connection's strand: every exchange's reads and writes
    TaskSet tasks_;
    // Lists, not deques: a handler lives as long as its connection, its queues empty most of that
    // time, and a deque allocates 576 bytes as it is made.
    std::list<SendRequest> to_open_;                      // waiting for poll() to ask for a stream
    std::map<RequestId, Message> opening_;                // a stream was asked for
    std::map<InboundId, NegotiatedStreamPtr> answering_;  // waiting for the behaviour's answer
    std::size_t inbound_streams_ = 0;
    std::uint64_t next_inbound_ = 1;
    std::list<ToBehaviour> out_;
    bool confirmed_ = false;  // by an inbound request
    bool answered_ = false;   // by an answer to ours
};

}  // namespace p2p::kad
