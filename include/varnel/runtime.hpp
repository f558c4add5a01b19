// The asynchronous run time of a node program: event loops (each an io_context run by one
// thread) until the Runtime is destroyed. The home loop, executor(), runs the program's own work
// (its swarm, its behaviours and handlers); `threads` connection loops, registered as one set
// (p2p/core/event_loops.hpp), run the transports: their sockets and connections are spread over
// them, and each connection's packets, timers and stream work stay on its loop's thread. The
// swarm's work so never queues behind a socket's handshakes, nor those of one socket behind it.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>

namespace varnel {

class Runtime {
  public:
    // The default number of connection loops: one per hardware thread, at most four, as many as
    // the QUIC listener has sockets by default (one on each loop).
    static unsigned default_threads();

    // Starts the home loop and `threads` connection loops. Throws std::system_error when a
    // thread cannot be started.
    explicit Runtime(unsigned threads = default_threads());
    // Stops the loops and joins their threads.
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The home loop.
    asio::any_io_executor executor() const;

  private:
    struct Loop;
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace varnel
