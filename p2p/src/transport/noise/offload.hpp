// CPU work shared with another executor while the coroutine that started it goes on with its
// socket: the secure stream seals a write's messages on a worker thread and on its own, and writes
// each as soon as it is sealed; or it opens the messages it has read on both while it takes in
// more.
//
// The work runs in steps; the starting coroutine waits for a condition on their progress with
// wait_until() and for the work's end with join(). The worker wakes that coroutine only when it
// waits, so a coroutine that has work of its own is never woken. The work
// refers to the caller's buffers and the job to itself: the starting coroutine joins on every
// path before any of them goes out of scope. One job at a time.
#pragma once

#include <atomic>

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>

#include "transport/signal.hpp"

namespace p2p::noise {

class Offload {
  public:
    // `home`: the strand of the coroutine that starts the work and waits for it.
    explicit Offload(const asio::any_io_executor& home) : home_(home), wake_(home) {}

    Offload(const Offload&) = delete;
    Offload& operator=(const Offload&) = delete;

    // Runs step() on `worker` again and again until it returns false (nothing left to do). Each
    // step is a handler of its own, so other work queued on the worker runs between two: a busy
    // worker lends little, and the starting coroutine then does the rest itself.
    template <typename Step>
    void start(const asio::any_io_executor& worker, Step step) {
        finished_ = false;
        next_step(worker, home_, std::move(step));
    }

    // Waits until `ready()` holds; ready() reads what the work publishes with release stores.
    template <typename Ready>
    asio::awaitable<void> wait_until(const Ready& ready) {
        while (!ready()) {
            // Either the worker sees waiting_ set after its progress, and wakes us, or we see
            // its progress in the second look.
            waiting_.store(true);
            if (ready()) break;
            co_await wake_.wait();
        }
    }

    // Waits until the work has returned.
    asio::awaitable<void> join() {
        while (!finished_) co_await wake_.wait();
    }

  private:
    template <typename Step>
    void next_step(asio::any_io_executor worker, asio::any_io_executor home, Step step) {
        asio::post(worker,
                   [this, worker, home = std::move(home), step = std::move(step)]() mutable {
                       if (step()) {
                           if (waiting_.exchange(false))
                               asio::post(home, [this] { wake_.notify(); });
                           next_step(std::move(worker), std::move(home), std::move(step));
                           return;
                       }
                       // The worker's last use of the job: from here on only `home` touches it, in
                       // order after the wake-ups posted before.
                       asio::post(home, [this] {
                           finished_ = true;
                           wake_.notify();
                       });
                   });
    }

    asio::any_io_executor home_;
    Signal wake_;
    std::atomic<bool> waiting_{false};
    bool finished_ = true;  // only read and written on `home_`
};

}  // namespace p2p::noise
