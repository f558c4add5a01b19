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
    // The default pool: one worker per hardware thread, at most four. The QUIC listener has at
    // most four sockets, each a serial section, and the connection manager runs on one strand;
    // beyond that more workers on one io_context only add wake-ups and lock traffic:
    // bench_bootstrap_load measured 781 connections/s with 2 workers, 1288/s with 4, 1018/s
    // with 6 and 526/s with 15.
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
