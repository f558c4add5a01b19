#include "varnel/runtime.hpp"

#include <algorithm>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace varnel {

struct Runtime::State {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> workers;

    ~State() {
        work.reset();
        io.stop();
        for (auto& worker : workers) worker.join();
    }
};

unsigned Runtime::default_threads() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

Runtime::Runtime(unsigned threads) : state_(std::make_unique<State>()) {
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
        state_->workers.emplace_back([io = &state_->io] { io->run(); });
    }
}

Runtime::~Runtime() = default;

asio::any_io_executor Runtime::executor() const {
    return state_->io.get_executor();
}

}  // namespace varnel
