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
    // Starts `threads` workers (default: one per processor). Throws std::system_error when a
    // thread cannot be started.
    explicit Runtime(unsigned threads = std::thread::hardware_concurrency());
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
