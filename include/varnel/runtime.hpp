// The asynchronous run time of a node program: one io_context run by a pool of worker threads
// until the Runtime is destroyed.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>

namespace varnel {

class Runtime {
  public:
    // The default pool: one worker per hardware thread, at most four, as many as the QUIC
    // listener has sockets by default (each a serial section). On a 15-thread machine
    // bench_bootstrap_load measured 781 connections/s with 2 workers and 1250-1600/s with 4;
    // 6 workers (and sockets) reached about the same rate at 20-40 % more CPU per connection,
    // 8 fewer (1400/s): more workers on one io_context add wake-ups and lock traffic.
    static unsigned default_threads();

    // Starts `threads` workers. Throws std::system_error when a thread cannot be started.
    explicit Runtime(unsigned threads = default_threads());
    // Stops the io_context and joins the workers.
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace varnel
