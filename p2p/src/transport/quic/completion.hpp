// Suspending a coroutine on the QUIC engine: the engine stores a Completion under its lock and
// calls it later (or at once); the awaiting coroutine then resumes on its own executor, never
// inside the engine's lock.
#pragma once

#include <functional>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace p2p::quic {

template <typename T>
using Completion = std::move_only_function<void(T)>;

// Awaits a T: `start` receives the Completion and must call it exactly once, from any thread.
template <typename T, typename Start>
asio::awaitable<T> suspend(Start start) {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        [start = std::move(start)](auto handler) mutable {
            auto executor = asio::prefer(asio::get_associated_executor(handler),
                                         asio::execution::outstanding_work.tracked);
            start(Completion<T>(
                [handler = std::move(handler), executor = std::move(executor)](T value) mutable {
                    asio::post(executor,
                               [handler = std::move(handler), value = std::move(value)]() mutable {
                                   std::move(handler)(std::move(value));
                               });
                }));
        },
        asio::use_awaitable);
}

// A slot for at most one waiting operation.
template <typename T>
class Waiter {
  public:
    bool pending() const { return static_cast<bool>(completion_); }
    void wait(Completion<T> completion) { completion_ = std::move(completion); }
    // Completes the waiting operation, if any.
    void complete(T value) {
        if (!completion_) return;
        auto completion = std::exchange(completion_, nullptr);
        completion(std::move(value));
    }

  private:
    Completion<T> completion_;
};

}  // namespace p2p::quic
