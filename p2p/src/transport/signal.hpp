// A wake-up for coroutines that wait on one strand: wait() suspends until notify(). Waiters
// re-check their condition after waking, so a spurious wake-up is harmless and a notify() with
// nobody waiting is simply lost (the next waiter checks the condition before waiting).
#pragma once

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace p2p {

class Signal {
  public:
    explicit Signal(const asio::any_io_executor& executor)
        : timer_(executor, asio::steady_timer::time_point::max()) {}

    asio::awaitable<void> wait() {
        std::error_code ignored;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    // Waits until notify() or `timeout`, whichever comes first.
    asio::awaitable<void> wait_for(asio::steady_timer::duration timeout) {
        timer_.expires_after(timeout);
        co_await wait();
        timer_.expires_at(asio::steady_timer::time_point::max());
    }
    void notify() { timer_.cancel(); }

  private:
    asio::steady_timer timer_;
};

}  // namespace p2p
