// The non-template half of Swarm: listeners, dials, and the I/O tasks of each connection
// (accepting streams, multistream-select, opening streams). Swarm<B> keeps the connection table,
// the handlers and the behaviour, and hears from the core through CoreEvents.
//
// Everything here is called on the swarm's strand and calls CoreEvents on it. A connection's
// accept loop and the multistream-select of its streams, both ways, run on that connection's own
// strand, so the streams' reads and writes never queue behind other connections' work on the
// swarm's; each accepted stream, and each negotiation's result, is posted into the swarm's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "p2p/core/muxer.hpp"
#include "p2p/core/transport.hpp"
#include "p2p/swarm/config.hpp"
#include "p2p/swarm/ids.hpp"
#include "p2p/swarm/negotiated_stream.hpp"

namespace p2p::swarm_detail {

using AddressErrors = std::vector<std::pair<Multiaddr, std::error_code>>;

class CoreEvents {
  public:
    virtual void listener_address(ListenerId listener, Multiaddr address) = 0;
    virtual void listener_closed(ListenerId listener, std::error_code error) = 0;
    virtual void incoming_connection(Connection connection) = 0;
    virtual void incoming_error(Multiaddr local, Multiaddr send_back, std::error_code error) = 0;
    virtual void dial_succeeded(ConnectionId id, Connection connection, Multiaddr address) = 0;
    virtual void dial_failed(ConnectionId id, AddressErrors errors) = 0;
    // The protocols the connection's handler takes now; nothing when the connection is gone.
    virtual std::optional<std::vector<std::string>> inbound_protocols(ConnectionId id) = 0;
    virtual void inbound_stream(ConnectionId id, std::string protocol, StreamPtr stream) = 0;
    virtual void outbound_stream(ConnectionId id, std::uint64_t request,
                                 Result<std::pair<std::string, StreamPtr>> stream) = 0;
    // The connection's muxer ended, with Errc::connection_closed after an orderly close.
    virtual void connection_ended(ConnectionId id, std::error_code cause) = 0;
    // The connection's idle timer expired (armed by arm_idle_timer, not disarmed since).
    virtual void idle_timeout(ConnectionId id) = 0;
    // The time given to schedule_refusal_report has come.
    virtual void refusal_report_due() = 0;

  protected:
    ~CoreEvents() = default;
};

class Core : public std::enable_shared_from_this<Core> {
  public:
    // `io` runs the connections' own strands; `strand` is the swarm's.
    Core(asio::any_io_executor io, asio::any_io_executor strand, TransportHandle transport,
         SwarmConfig config, CoreEvents& events);

    const asio::any_io_executor& strand() const { return strand_; }
    const SwarmConfig& config() const { return config_; }

    // Stops every listener, dial and connection; no CoreEvents call follows.
    void shutdown();

    Result<ListenerId> listen(const Multiaddr& address);
    bool remove_listener(ListenerId id);

    // Tries `addresses` in order, each within config().dial_timeout.
    void dial(ConnectionId id, std::vector<Multiaddr> addresses, std::optional<PeerId> peer);

    // A new strand for one connection's I/O: on the muxer's own event loop when it has one, so
    // that its streams' work stays on the thread of its packets.
    asio::any_io_executor connection_strand(const Muxer& muxer) const;
    // Takes over an established connection and starts accepting its streams on `strand`
    // (from connection_strand()), where its streams are negotiated too.
    void start(ConnectionId id, MuxerPtr muxer, std::shared_ptr<StreamCounter> counter,
               asio::any_io_executor strand);
    // Opens a stream and negotiates one of `protocols` on it; the result goes to
    // CoreEvents::outbound_stream with `request`.
    void open_stream(ConnectionId id, std::uint64_t request, std::vector<std::string> protocols);
    // Closes the connection; CoreEvents::connection_ended follows.
    void close(ConnectionId id);

    // Arms connection `id`'s idle timer for config().idle_connection_timeout, unless it is armed
    // already; CoreEvents::idle_timeout follows when it expires before disarm_idle_timer.
    void arm_idle_timer(ConnectionId id);
    void disarm_idle_timer(ConnectionId id);
    // CoreEvents::refusal_report_due at `due`, unless a report is scheduled already.
    void schedule_refusal_report(std::chrono::steady_clock::time_point due);

  private:
    asio::awaitable<void> run_listener(ListenerId id, std::shared_ptr<Listener> listener);
    asio::awaitable<void> run_dial(ConnectionId id, std::vector<Multiaddr> addresses,
                                   std::optional<PeerId> peer);
    // The coroutines below run on a connection's strand and hold the core through `self`.
    asio::awaitable<void> accept_loop(std::shared_ptr<Core> self, ConnectionId id,
                                      std::shared_ptr<Muxer> muxer);
    asio::awaitable<void> negotiate_inbound(std::shared_ptr<Core> self, ConnectionId id,
                                            StreamPtr stream, std::vector<std::string> protocols);
    asio::awaitable<void> negotiate_outbound(std::shared_ptr<Core> self, ConnectionId id,
                                             std::uint64_t request, std::shared_ptr<Muxer> muxer,
                                             std::vector<std::string> protocols);
    void on_inbound(ConnectionId id, StreamPtr stream);
    void inbound_negotiated(ConnectionId id, Result<std::string> protocol, StreamPtr stream);
    bool alive() const { return events_ != nullptr; }

    asio::any_io_executor io_;
    asio::any_io_executor strand_;
    TransportHandle transport_;
    SwarmConfig config_;
    CoreEvents* events_;  // null after shutdown
    std::uint64_t next_listener_ = 1;
    std::unordered_map<ListenerId, std::shared_ptr<Listener>> listeners_;
    struct ConnectionIo {
        std::shared_ptr<Muxer> muxer;
        std::shared_ptr<StreamCounter> counter;
        asio::any_io_executor strand;  // the connection's own: accepting and negotiating streams
        std::size_t negotiating_inbound = 0;
    };
    std::unordered_map<ConnectionId, ConnectionIo> connections_;
    std::unordered_map<ConnectionId, std::unique_ptr<asio::steady_timer>> idle_timers_;
    std::unique_ptr<asio::steady_timer> refusal_timer_;  // armed while refusals wait for a report
};

}  // namespace p2p::swarm_detail
