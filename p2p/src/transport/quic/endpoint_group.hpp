// The UDP sockets of one local address: one Endpoint per socket, all bound to the same address
// and port (SO_REUSEPORT), so that the receive loops, handshakes and stream work of a busy
// listener spread over several threads. The kernel spreads remote addresses over the sockets,
// and one remote's datagrams keep arriving at one socket. A connection id we issue names the
// endpoint that owns the connection (its first byte is the endpoint's index in the group): the
// kernel delivers the datagrams that carry such an id to the socket it names (steering.hpp), and
// one that still arrives at another socket of the group (the kernel refused the steering, or a
// member closed and the group's order changed) is handed to its owner. A member with clearly more
// handshakes under way than another hands a client's new connection to that one, which then
// issues its ids (Endpoint::hand_over): a client's id picks the socket of its first Initial
// without regard to load. Member i runs on event loop i of the transport's loops
// (p2p/core/event_loops.hpp), and so do its connections' timers and stream work: one
// connection's whole life stays on one thread. A transport that only dials has one group of one
// socket per loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include "p2p/core/event_loops.hpp"
#include "p2p/core/transport.hpp"
#include "p2p/transport/quic/quic_transport.hpp"
#include "transport/quic/completion.hpp"

namespace p2p::quic {

class Endpoint;
class TlsContext;

// The listener events of all endpoints of a group, merged into one queue under its own lock.
// Endpoints push under their own lock (so the order is always endpoint, then queue); nothing
// here calls into an endpoint, and the queue never destroys a connection under its lock.
class ListenerEvents {
  public:
    // Only while the group listens: close() comes after every endpoint stopped listening.
    void push(ListenerEvent event);
    std::size_t size() const;
    // The oldest event, or once closed ListenerClosed; at most one waiting call.
    void next(Completion<ListenerEvent> done);
    // Ends the queue: the waiting and every later next() get ListenerClosed. Returns the events
    // nobody took; the caller drops them outside every lock (their connections close then).
    std::deque<ListenerEvent> close();

  private:
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::deque<ListenerEvent> events_;
    Waiter<ListenerEvent> waiter_;
};

class EndpointGroup {
  public:
    // Binds `sockets` sockets (at least one) to `local`, socket i on loop i of `loops`, and
    // starts receiving on them. Port 0 resolves to a free port at the first socket; the others
    // join that port. The system's error if a socket cannot be bound.
    static Result<std::shared_ptr<EndpointGroup>> bind(const EventLoops& loops,
                                                       const asio::ip::udp::endpoint& local,
                                                       std::size_t sockets,
                                                       std::shared_ptr<const TlsContext> tls,
                                                       const Config& config);

    // The address every member is bound to (port 0 resolved).
    const asio::ip::udp::endpoint& local() const { return local_; }
    std::size_t size() const { return members_.size(); }
    // Member `index`, or nothing once its socket is gone.
    std::shared_ptr<Endpoint> member(std::size_t index) const;
    // Every member that is still there.
    std::vector<std::shared_ptr<Endpoint>> members() const;
    // A listening member for the next dial, taken round robin; nothing once none listens.
    std::shared_ptr<Endpoint> next_dialer();
    ListenerEvents& events() { return events_; }

    // Members at most: a connection id names its endpoint in one byte.
    static constexpr std::size_t max_sockets = 64;

  private:
    std::vector<std::weak_ptr<Endpoint>> members_;  // filled before any receive loop starts
    asio::ip::udp::endpoint local_;
    std::atomic<std::size_t> next_dialer_{0};
    ListenerEvents events_;
};

}  // namespace p2p::quic
