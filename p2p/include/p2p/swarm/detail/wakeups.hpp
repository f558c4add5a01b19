// How the swarm comes to poll again, without its behaviour type: wakers that mark a connection
// (or the behaviour) and schedule one pump on the swarm's strand for everything that piled up,
// and the signal next_event waits on.
//
// Everything but a Waker's wake() is called on the swarm's strand. Wakers may outlive the
// swarm: after stop() they do nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "p2p/swarm/ids.hpp"
#include "p2p/swarm/waker.hpp"

namespace p2p::swarm_detail {

class Wakeups {
  public:
    // `pump` runs on `strand`, once for every batch of wake-ups, until stop().
    Wakeups(asio::any_io_executor strand, std::function<void()> pump);
    ~Wakeups();
    Wakeups(const Wakeups&) = delete;
    Wakeups& operator=(const Wakeups&) = delete;

    // No pump runs after this; wakers become no-ops.
    void stop();

    // A waker for connection `id`'s handler, or for the behaviour when `id` is empty.
    Waker make_waker(std::optional<ConnectionId> id) const;
    void wake_behaviour();
    void wake_connection(ConnectionId id);

    // Takes one connection marked since it was last taken; nothing when none is left.
    std::optional<ConnectionId> take_marked();
    bool any_marked() const;

  private:
    struct State;
    static void schedule(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
};

// What next_event waits on until an event is queued.
class EventSignal {
  public:
    explicit EventSignal(asio::any_io_executor strand);
    // Ends the current wait, if any.
    void notify();
    // Returns after the next notify() (or when the waiting coroutine is cancelled).
    asio::awaitable<void> wait();

  private:
    asio::steady_timer timer_;
};

// A new strand on `io`.
asio::any_io_executor make_strand(const asio::any_io_executor& io);

}  // namespace p2p::swarm_detail
