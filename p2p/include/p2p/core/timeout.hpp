// Time limits for awaited operations.
//
// within(stream, limit, op): for operations on one stream. When the limit passes, the stream is
// reset, which makes the pending operation fail at once (Stream's contract); the result is then
// Errc::timeout. The stream is unusable afterwards.
//
// within(limit, op, keep, discard): for operations that own nothing of the caller's (a dial).
// When the limit passes the caller resumes with Errc::timeout while the operation finishes in
// the background, holding `keep`; a late success is handed to `discard` (close it there).
// A terminal cancellation of the caller ends the wait the same way with Errc::cancelled.
//
// Both must be awaited from a coroutine whose executor is a strand (or single-threaded).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "p2p/core/error.hpp"
#include "p2p/core/stream.hpp"

namespace p2p {

using Duration = std::chrono::steady_clock::duration;

template <typename T>
asio::awaitable<Result<T>> within(Stream& stream, Duration limit, asio::awaitable<Result<T>> op) {
    struct Watch {
        explicit Watch(const asio::any_io_executor& e) : timer(e) {}
        asio::steady_timer timer;
        bool done = false;
        bool fired = false;
    };
    auto watch = std::make_shared<Watch>(co_await asio::this_coro::executor);
    watch->timer.expires_after(limit);
    watch->timer.async_wait([watch, &stream](std::error_code ec) {
        if (ec || watch->done) return;
        watch->fired = true;
        stream.reset();
    });
    auto result = co_await std::move(op);
    watch->done = true;
    watch->timer.cancel();
    if (!result && watch->fired) co_return fail(Errc::timeout);
    co_return result;
}

template <typename T, typename Discard>
asio::awaitable<Result<T>> within(Duration limit, asio::awaitable<Result<T>> op,
                                  std::shared_ptr<void> keep, Discard discard) {
    struct Race {
        explicit Race(const asio::any_io_executor& e) : timer(e) {}
        asio::steady_timer timer;
        std::optional<Result<T>> result;
        bool abandoned = false;
    };
    const auto executor = co_await asio::this_coro::executor;
    auto race = std::make_shared<Race>(executor);
    race->timer.expires_after(limit);
    // A coroutine lambda's parameters live in its frame (captures would not).
    asio::co_spawn(
        executor,
        [](std::shared_ptr<Race> race, asio::awaitable<Result<T>> op, std::shared_ptr<void>,
           Discard discard) -> asio::awaitable<void> {
            auto result = co_await std::move(op);
            if (race->abandoned) {
                if (result) discard(std::move(*result));
                co_return;
            }
            race->result = std::move(result);
            race->timer.cancel();
        }(race, std::move(op), std::move(keep), std::move(discard)),
        asio::detached);
    std::error_code ec;
    if (race->result) co_return std::move(*race->result);  // it finished inline
    co_await race->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (race->result) co_return std::move(*race->result);
    race->abandoned = true;
    co_return fail(ec ? Errc::cancelled : Errc::timeout);
}

}  // namespace p2p
