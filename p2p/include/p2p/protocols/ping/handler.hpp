// Ping, one connection: pings the remote every Config::interval on one outbound stream (opened
// again after a failure) and echoes the remote's pings on up to Config::max_inbound_streams
// streams at a time. Neither keeps the connection alive.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "p2p/protocols/ping/wire.hpp"
#include "p2p/swarm/handler.hpp"
#include "p2p/swarm/waker.hpp"

namespace p2p::ping {

struct Config {
    std::chrono::milliseconds timeout{std::chrono::seconds(20)};   // one ping (default 20 s)
    std::chrono::milliseconds interval{std::chrono::seconds(15)};  // between pings (default 15 s)
    // Inbound pinging streams echoed at once; one more is reset (default 4).
    std::size_t max_inbound_streams = 4;
    // An inbound stream that brings no ping for this long is reset (default 60 s).
    std::chrono::milliseconds inbound_idle_timeout{std::chrono::seconds(60)};
};

class Handler {
  public:
    using FromBehaviour = std::monostate;
    using ToBehaviour = Result<Rtt>;  // one ping's outcome
    using OutboundInfo = std::monostate;

    Handler(Config config, const ConnectionInfo& connection);

    std::vector<std::string> inbound_protocols() const { return {std::string(protocol_name)}; }
    void on_inbound_stream(std::string protocol, NegotiatedStreamPtr stream);
    void on_outbound_stream(OutboundInfo, std::string protocol, NegotiatedStreamPtr stream);
    void on_outbound_stream_error(OutboundInfo, std::error_code error);
    void on_behaviour_event(FromBehaviour) {}
    bool keep_alive() const { return false; }
    std::optional<HandlerAction<OutboundInfo, ToBehaviour>> poll();

  private:
    enum class Outbound { Due, Opening, Pinging, Waiting };
    void wait_interval();

    Config config_;
    asio::any_io_executor io_;  // the connection's strand: the pings' reads and writes
    TaskSet tasks_;
    Outbound outbound_ = Outbound::Due;
    std::size_t inbound_ = 0;
    // Filled by the pinging task, drained by poll(); at most one entry per interval. A list, not a
    // deque: a deque allocates 576 bytes as it is made.
    std::shared_ptr<std::list<Result<Rtt>>> results_;
};

}  // namespace p2p::ping
