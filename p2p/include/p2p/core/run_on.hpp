// run_on(executor, task): runs a coroutine on another executor and resumes the caller on its
// own with the result. Handlers do a stream's reads and writes on the connection's strand
// instead of the swarm's through it (exchange_on, p2p/swarm/stream_exchange.hpp): only the
// finished exchange comes back.
//
// The caller's cancellation is not passed on: it would reach the task from the caller's
// thread. The task must end by itself; bound it with a time limit that resets its stream
// (timeout.hpp). Whatever the task refers to must live until it ends, which the caller's frame
// does, since it waits for the task.
#pragma once

#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

namespace p2p {

template <typename T>
asio::awaitable<T> run_on(asio::any_io_executor executor, asio::awaitable<T> task) {
    co_return co_await asio::co_spawn(
        std::move(executor), std::move(task),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace p2p
