#include "varnel/runtime.hpp"

#include <algorithm>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "p2p/core/event_loops.hpp"

namespace varnel {

// One event loop: an io_context run by its one thread (the concurrency hint lets Asio keep the
// loop's own posts in that thread's queue). shutdown() destroys the work still queued.
class LoopContext : public asio::io_context {
  public:
    LoopContext() : asio::io_context(1) {}
    using asio::io_context::shutdown;
};

struct Runtime::Loop {
    LoopContext io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
};

struct Runtime::State {
    std::vector<std::unique_ptr<Loop>> loops;

    // Work queued on one loop may hold objects of another (a stream's coroutine on its
    // connection's loop holds the swarm's, and the other way round): every loop's queue goes
    // before any loop is destroyed, as one io_context destroys its queue before its services.
    ~State() {
        for (auto& loop : loops) {
            loop->work.reset();
            loop->io.stop();
        }
        for (auto& loop : loops)
            if (loop->thread.joinable()) loop->thread.join();
        for (auto& loop : loops) loop->io.shutdown();
        while (!loops.empty()) loops.pop_back();  // the home loop last
    }
};

unsigned Runtime::default_threads() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

Runtime::Runtime(unsigned threads) : state_(std::make_unique<State>()) {
    // The home loop first, so that it is destroyed last.
    for (unsigned i = 0; i < std::max(threads, 1u) + 1; ++i)
        state_->loops.push_back(std::make_unique<Loop>());
    std::vector<asio::io_context*> connection_loops;
    for (std::size_t i = 1; i < state_->loops.size(); ++i)
        connection_loops.push_back(&state_->loops[i]->io);
    p2p::register_event_loops(connection_loops, &state_->loops.front()->io);
    for (auto& loop : state_->loops) loop->thread = std::thread([io = &loop->io] { io->run(); });
}

Runtime::~Runtime() = default;

asio::any_io_executor Runtime::executor() const {
    return state_->loops.front()->io.get_executor();
}

}  // namespace varnel
