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
    // The default pool: two workers (one on a single-processor machine). A node's connection
    // manager runs on one strand, so more workers add no throughput; they only add wake-ups:
    // bench_bootstrap_load measured 248 connections/s with 2 workers against 131/s with 15.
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
