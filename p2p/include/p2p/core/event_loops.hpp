// The event loops of a process that runs one io_context per thread instead of one io_context run
// by many threads. Work that stays on one loop stays on one thread: a connection whose socket,
// timer and stream work share a loop never hands its packets or its readers' wake-ups to another
// thread, and its lock is never contended. The owner of the loops (varnel::Runtime) registers
// them once; a transport given the executor of any of them finds them all and spreads its
// connections over them. An executor of an io_context nobody registered is a set of one loop, so
// code run on one shared io_context (tests, tools) works as before.
#pragma once

#include <atomic>
#include <cstddef>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

namespace p2p {

class EventLoops {
  public:
    // The loops registered together with `executor`'s io_context, that one first (a context
    // registered only as `home` is not one of them); or `executor` alone when its io_context was
    // not registered.
    explicit EventLoops(const asio::any_io_executor& executor);

    std::size_t size() const { return loops_.size(); }
    // Loop `index` modulo size().
    const asio::any_io_executor& operator[](std::size_t index) const {
        return loops_[index % loops_.size()];
    }
    // The loops in turn, one per call (any thread).
    const asio::any_io_executor& next();

  private:
    std::vector<asio::any_io_executor> loops_;
    std::atomic<std::size_t> next_{0};
};

// Makes `contexts` one set of loops: EventLoops of an executor of any of them, or of `home` (the
// loop of the program's own work, which takes no connections) when given, lists them all. Call
// once, before any of them runs work that asks; the contexts must outlive every EventLoops made
// from them.
void register_event_loops(std::span<asio::io_context* const> contexts,
                          asio::io_context* home = nullptr);

}  // namespace p2p
