// The asynchronous run time of a node program: one event loop per worker thread (an io_context
// run by that thread alone) until the Runtime is destroyed. The loops are registered as one set
// (p2p/core/event_loops.hpp): the transports spread their sockets and connections over them,
// and each connection's packets, timers and stream work stay on its loop's thread. executor()
// is the first loop, where the program's swarm lives.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>

namespace varnel {

class Runtime {
  public:
    // The default: one loop per hardware thread, at most four, as many as the QUIC listener has
    // sockets by default (one on each loop).
    static unsigned default_threads();

    // Starts `threads` loops. Throws std::system_error when a thread cannot be started.
    explicit Runtime(unsigned threads = default_threads());
    // Stops the loops and joins their threads.
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The first loop.
    asio::any_io_executor executor() const;

  private:
    struct Loop;
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace varnel
