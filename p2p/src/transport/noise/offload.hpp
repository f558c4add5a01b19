// CPU work on items [0, count) (the messages of one write or read) shared between the coroutine
// that starts it and worker executors, while that coroutine goes on with its socket: the secure
// stream seals a write's messages on workers and on its own thread and writes each as soon as it
// is sealed, or opens the messages it has read on all of them while it takes in more.
//
// Each item is claimed once and then published as done: the starting coroutine claims from the
// front, in the order it needs them, the workers from the back, so they meet once and the
// coroutine seldom waits for an item a worker is still on. The work of an item runs only after
// its claim; so once every item is claimed and done, no worker touches anything of the caller's
// again, and workers that come late find nothing to claim. The job's own state is shared with
// them and lives as long as the last one. The coroutine must therefore see every item done (or
// call abandon()) before what the work refers to goes out of scope; it never waits for a worker
// that has nothing left to do. A worker wakes the coroutine only when it waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>

#include "transport/signal.hpp"

namespace p2p::noise {

class SharedWork {
  public:
    // work(worker, item): `worker` is the index of the worker executor doing it, or
    // workers.size() for the starting coroutine. `home`: that coroutine's strand. count < 2^32.
    using Work = std::function<void(std::size_t worker, std::size_t item)>;

    SharedWork(const asio::any_io_executor& home, std::span<const asio::any_io_executor> workers,
               std::size_t count, Work work)
        : state_(std::make_shared<State>(home, workers, count, std::move(work))),
          own_index_(workers.size()) {
        if (!workers.empty()) step(state_, 0, true);
    }

    SharedWork(const SharedWork&) = delete;
    SharedWork& operator=(const SharedWork&) = delete;

    // Claims the first item nobody has claimed and does it on this thread; false when none is
    // left.
    bool do_next() {
        const std::size_t i = state_->claim(true);
        if (i == state_->count) return false;
        state_->work(own_index_, i);
        state_->finish(i);
        return true;
    }
    bool done(std::size_t i) const { return state_->done[i].load(std::memory_order_acquire); }
    bool all_done() const {
        return state_->finished.load(std::memory_order_acquire) == state_->count;
    }

    // Waits until `ready()` holds; ready() reads what the work publishes (done(), all_done()).
    template <typename Ready>
    asio::awaitable<void> wait_until(const Ready& ready) {
        while (!ready()) {
            // Either a worker sees waiting set after its progress, and wakes us, or we see its
            // progress in the second look.
            state_->waiting.store(true);
            if (ready()) break;
            co_await state_->wake.wait();
        }
    }

    // Claims every item left without doing it, then waits until those workers claimed are done.
    asio::awaitable<void> abandon() {
        for (std::size_t i; (i = state_->claim(true)) != state_->count;) state_->finish(i);
        co_await wait_until([this] { return all_done(); });
    }

  private:
    struct State {
        State(const asio::any_io_executor& home, std::span<const asio::any_io_executor> workers,
              std::size_t count, Work work)
            : home(home),
              workers(workers.begin(), workers.end()),
              wake(home),
              count(count),
              work(std::move(work)),
              unclaimed(std::uint64_t{count}),
              done(std::make_unique<std::atomic<bool>[]>(count)) {}

        // The unclaimed items are [front, back), kept as front << 32 | back.
        std::size_t claim(bool front) {
            std::uint64_t range = unclaimed.load();
            for (;;) {
                const std::uint64_t first = range >> 32, end = range & 0xffffffff;
                if (first == end) return count;
                const std::uint64_t taken = front ? first : end - 1;
                const std::uint64_t rest =
                    front ? (first + 1) << 32 | end : first << 32 | (end - 1);
                if (unclaimed.compare_exchange_weak(range, rest)) return taken;
            }
        }
        void finish(std::size_t i) {
            done[i].store(true, std::memory_order_release);
            finished.fetch_add(1, std::memory_order_acq_rel);
        }

        // The unclaimed items left.
        std::size_t unclaimed_count() const {
            const std::uint64_t range = unclaimed.load();
            return static_cast<std::size_t>((range & 0xffffffff) - (range >> 32));
        }

        asio::any_io_executor home;
        const std::vector<asio::any_io_executor> workers;
        Signal wake;  // used on `home` only
        const std::size_t count;
        const Work work;
        std::atomic<std::uint64_t> unclaimed;
        std::unique_ptr<std::atomic<bool>[]> done;
        std::atomic<std::size_t> finished{0};
        std::atomic<bool> waiting{false};
    };

    // One item per handler, so other work queued on the worker runs between two: a busy worker
    // lends little, and the starting coroutine then does the rest itself. Worker k, on its first
    // step, starts worker k + 1 while at least two items are left: the starting thread wakes one
    // worker only, and the others are woken by threads that had nothing to do.
    static void step(std::shared_ptr<State> state, std::size_t k, bool first) {
        const asio::any_io_executor worker = state->workers[k];
        asio::post(worker, [state = std::move(state), k, first]() mutable {
            if (first && k + 1 < state->workers.size() && state->unclaimed_count() >= 2)
                step(state, k + 1, true);
            const std::size_t i = state->claim(false);
            if (i == state->count) return;
            state->work(k, i);
            state->finish(i);
            if (state->waiting.exchange(false))
                asio::post(state->home, [state] { state->wake.notify(); });
            step(std::move(state), k, false);
        });
    }

    std::shared_ptr<State> state_;
    std::size_t own_index_;
};

}  // namespace p2p::noise
