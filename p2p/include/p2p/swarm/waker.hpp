// Waker and TaskSet: how handlers and behaviours run coroutines and ask to be polled again.
//
// Behaviours and handlers live on the swarm's strand and are polled by it. Work that waits
// (a stream exchange, a timer) runs as a coroutine on that strand, started through a TaskSet;
// when it finishes, its completion function runs on the strand and the owner's Waker fires, so
// the swarm polls the owner again. A task hands each stream exchange, which touches no owner
// state, to the connection's strand (exchange_on with ConnectionInfo::io,
// p2p/swarm/stream_exchange.hpp) and waits there for its result.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace p2p {

// Asks the swarm to poll its owner again. Copyable and thread-safe; waking after the swarm is
// gone does nothing. A default-constructed Waker wakes nothing.
class Waker {
  public:
    Waker() = default;
    explicit Waker(std::function<void()> wake)
        : wake_(std::make_shared<const std::function<void()>>(std::move(wake))) {}

    void wake() const {
        if (wake_) (*wake_)();
    }

  private:
    std::shared_ptr<const std::function<void()>> wake_;
};

// Coroutines owned by one handler or behaviour. Each runs on `executor` (the swarm's strand);
// its result goes to its completion function on that strand, then the waker fires. Destroying
// the set emits terminal cancellation to every task still running (timers and channel waits end
// at once; a stream operation ends when its owner resets the stream) and drops their results,
// so a completion function may safely use the owner it was given.
//
// Tasks must be spawned only once the owner has its final address (a handler from its methods,
// never from its constructor: the swarm moves handlers before installing them).
class TaskSet {
  public:
    TaskSet() = default;
    TaskSet(asio::any_io_executor executor, Waker waker)
        : state_(std::make_shared<State>(std::move(executor), std::move(waker))) {}
    TaskSet(TaskSet&&) noexcept = default;
    TaskSet& operator=(TaskSet&& other) noexcept {
        if (this != &other) {
            cancel_all();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;
    ~TaskSet() { cancel_all(); }

    bool valid() const { return state_ != nullptr; }
    const asio::any_io_executor& executor() const { return state_->executor; }
    const Waker& waker() const { return state_->waker; }
    // Tasks spawned and not yet finished.
    std::size_t size() const { return state_ ? state_->running.size() : 0; }

    // Runs `task`; `done(result)` (or `done()` for awaitable<void>) runs when it finishes.
    // A task that throws is dropped without calling `done`.
    template <typename T, typename Done>
    void spawn(asio::awaitable<T> task, Done done) {
        auto state = state_;
        const std::uint64_t id = state->next_id++;
        auto& signal = state->running[id];
        signal = std::make_unique<asio::cancellation_signal>();
        asio::co_spawn(state->executor, run(std::move(task), state, id, std::move(done)),
                       asio::bind_cancellation_slot(signal->slot(), asio::detached));
    }

  private:
    struct State {
        State(asio::any_io_executor e, Waker w) : executor(std::move(e)), waker(std::move(w)) {}
        // False once the set is gone: the result is dropped. The signal object stays alive
        // with the state until every task has completed.
        bool finish(std::uint64_t id) {
            if (!alive) return false;
            running.erase(id);
            return true;
        }
        asio::any_io_executor executor;
        Waker waker;
        bool alive = true;
        std::uint64_t next_id = 0;
        std::map<std::uint64_t, std::unique_ptr<asio::cancellation_signal>> running;
    };

    template <typename T, typename Done>
    static asio::awaitable<void> run(asio::awaitable<T> task, std::shared_ptr<State> state,
                                     std::uint64_t id, Done done) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                if (!state->finish(id)) co_return;
                done();
            } else {
                T value = co_await std::move(task);
                if (!state->finish(id)) co_return;
                done(std::move(value));
            }
            state->waker.wake();
        } catch (...) {
            state->finish(id);
        }
    }

    void cancel_all() {
        if (!state_) return;
        state_->alive = false;
        // Emitting may complete a task inline, which erases nothing now that alive is false.
        for (auto& [id, signal] : state_->running) signal->emit(asio::cancellation_type::terminal);
        state_.reset();
    }

    std::shared_ptr<State> state_;
};

}  // namespace p2p
