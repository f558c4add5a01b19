// Reference-counted state behind its own lock, for parts that several asynchronous tasks share
// (the pipeline coordinator's registry, state, queues and statistics).
//
// Copies of a handle share one value. The value is reached only inside a callable that runs
// under the lock and returns before the lock is released, so no caller can hold a lock across a
// suspension point (co_await): read what you need, leave the callable, then await. Keep the
// callables short and free of blocking work. Never pass a coroutine lambda: its body would run
// after the lock is gone.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace varnel {

// A value behind a reader-writer lock: many readers at once, or one writer.
template <typename T>
class RwShared {
  public:
    RwShared() : state_(std::make_shared<State>()) {}
    explicit RwShared(T value) : state_(std::make_shared<State>(std::move(value))) {}

    // Runs `f(const T&)` under a shared lock and returns its result.
    template <typename F>
    decltype(auto) read(F&& f) const {
        std::shared_lock lock(state_->mutex);
        return std::forward<F>(f)(std::as_const(state_->value));
    }
    // Runs `f(T&)` under the exclusive lock and returns its result.
    template <typename F>
    decltype(auto) write(F&& f) const {
        std::unique_lock lock(state_->mutex);
        return std::forward<F>(f)(state_->value);
    }
    // How many handles share the value.
    long use_count() const { return state_.use_count(); }

  private:
    struct State {
        State() = default;
        explicit State(T v) : value(std::move(v)) {}
        mutable std::shared_mutex mutex;
        T value{};
    };
    std::shared_ptr<State> state_;
};

// A value behind a mutex: one caller at a time.
template <typename T>
class MutexShared {
  public:
    MutexShared() : state_(std::make_shared<State>()) {}
    explicit MutexShared(T value) : state_(std::make_shared<State>(std::move(value))) {}

    // Runs `f(T&)` under the mutex and returns its result.
    template <typename F>
    decltype(auto) lock(F&& f) const {
        std::lock_guard guard(state_->mutex);
        return std::forward<F>(f)(state_->value);
    }
    long use_count() const { return state_.use_count(); }

  private:
    struct State {
        State() = default;
        explicit State(T v) : value(std::move(v)) {}
        std::mutex mutex;
        T value{};
    };
    std::shared_ptr<State> state_;
};

}  // namespace varnel
