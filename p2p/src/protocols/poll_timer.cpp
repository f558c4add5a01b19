#include "p2p/protocols/poll_timer.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace p2p {
namespace {

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

void PollTimer::schedule(const PollContext& cx, std::chrono::steady_clock::duration after) {
    if (running_) return;
    if (!tasks_.valid()) tasks_ = TaskSet(cx.executor, cx.waker);
    running_ = true;
    tasks_.spawn(sleep_for(after), [this] { running_ = false; });
}

}  // namespace p2p
