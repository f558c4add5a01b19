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
    // The default pool: one worker per hardware thread, at most six, as many as the QUIC
    // listener has sockets by default (each a serial section). Beyond that more workers on one
    // io_context only add wake-ups and lock traffic: on a 15-thread machine
    // bench_bootstrap_load measured 1533-1600 connections/s with 4 workers, 1885-1911/s with 6
    // and 1402-1424/s with 8 (sockets as many as workers).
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
