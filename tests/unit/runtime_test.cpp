// Runtime: a home loop and connection loops, each on a thread of its own, the connection loops
// registered as one set; and an orderly end with work still queued across loops.
#include "varnel/runtime.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "p2p/core/event_loops.hpp"

namespace varnel {
namespace {

std::thread::id thread_of(const asio::any_io_executor& loop) {
    std::promise<std::thread::id> id;
    asio::post(loop, [&] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
}

TEST(Runtime, EachLoopRunsOnAThreadOfItsOwnAndTheHomeLoopTakesNoConnections) {
    Runtime runtime(3);
    p2p::EventLoops loops(runtime.executor());
    ASSERT_EQ(loops.size(), 3u);
    const auto* home = &asio::query(runtime.executor(), asio::execution::context);
    std::set<std::thread::id> threads{thread_of(runtime.executor())};
    for (std::size_t i = 0; i < loops.size(); ++i) {
        EXPECT_NE(&asio::query(loops[i], asio::execution::context), home) << "loop " << i;
        const auto first = thread_of(loops[i]);
        EXPECT_EQ(thread_of(loops[i]), first) << "loop " << i << " moved to another thread";
        EXPECT_NE(first, std::this_thread::get_id());
        threads.insert(first);
    }
    EXPECT_EQ(threads.size(), 4u);
}

// A timer of each loop kept alive by work waiting on the next: whichever loop goes first, the
// others' queues must not destroy a timer of a loop already gone.
TEST(Runtime, EndsWithWorkOfOneLoopHoldingObjectsOfAnother) {
    auto runtime = std::make_unique<Runtime>(2);
    p2p::EventLoops connection_loops(runtime->executor());
    const std::vector<asio::any_io_executor> loops{runtime->executor(), connection_loops[0],
                                                   connection_loops[1]};
    for (std::size_t i = 0; i < loops.size(); ++i) {
        auto held = std::make_shared<asio::steady_timer>(loops[i]);
        auto waiting = std::make_shared<asio::steady_timer>(loops[(i + 1) % loops.size()],
                                                            std::chrono::hours(1));
        waiting->async_wait([held, waiting](const std::error_code&) {});
    }
    runtime.reset();
}

}  // namespace
}  // namespace varnel
