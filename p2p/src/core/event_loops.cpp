#include "p2p/core/event_loops.hpp"

#include <algorithm>

#include <asio/execution/context.hpp>
#include <asio/query.hpp>

namespace p2p {
namespace {

// The set of loops, kept as a service of each of its io_contexts.
class LoopSet final : public asio::execution_context::service {
  public:
    static inline asio::execution_context::id id;

    explicit LoopSet(asio::execution_context& context) : service(context) {}

    std::vector<asio::any_io_executor> loops;

  private:
    void shutdown() override { loops.clear(); }
};

}  // namespace

EventLoops::EventLoops(const asio::any_io_executor& executor) {
    auto& context = asio::query(executor, asio::execution::context);
    if (asio::has_service<LoopSet>(context)) loops_ = asio::use_service<LoopSet>(context).loops;
    if (loops_.empty()) {
        loops_.push_back(executor);
        return;
    }
    // The caller's own loop first: a set of one socket or one connection lands there. (A home
    // context is none of them: the order stays.)
    const auto own = std::find_if(loops_.begin(), loops_.end(), [&](const auto& loop) {
        return &asio::query(loop, asio::execution::context) == &context;
    });
    std::rotate(loops_.begin(), own, loops_.end());
}

const asio::any_io_executor& EventLoops::next() {
    return (*this)[next_.fetch_add(1, std::memory_order_relaxed)];
}

void register_event_loops(std::span<asio::io_context* const> contexts, asio::io_context* home) {
    std::vector<asio::any_io_executor> loops;
    for (asio::io_context* context : contexts) loops.push_back(context->get_executor());
    const auto enter = [&](asio::io_context& context) {
        asio::use_service<LoopSet>(static_cast<asio::execution_context&>(context)).loops = loops;
    };
    for (asio::io_context* context : contexts) enter(*context);
    if (home) enter(*home);
}

}  // namespace p2p
