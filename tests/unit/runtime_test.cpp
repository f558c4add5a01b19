// Runtime: one event loop per thread, registered as one set, and an orderly end with work still
// queued across loops.
#include "varnel/runtime.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>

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

TEST(Runtime, EachLoopRunsOnAThreadOfItsOwn) {
    Runtime runtime(3);
    p2p::EventLoops loops(runtime.executor());
    ASSERT_EQ(loops.size(), 3u);
    EXPECT_EQ(&asio::query(loops[0], asio::execution::context),
              &asio::query(runtime.executor(), asio::execution::context));
    std::set<std::thread::id> threads;
    for (std::size_t i = 0; i < loops.size(); ++i) {
        const auto first = thread_of(loops[i]);
        EXPECT_EQ(thread_of(loops[i]), first) << "loop " << i << " moved to another thread";
        EXPECT_NE(first, std::this_thread::get_id());
        threads.insert(first);
    }
    EXPECT_EQ(threads.size(), 3u);
}

// A timer of each loop kept alive by work waiting on the other: whichever loop goes first, the
// other's queue must not destroy a timer of a loop already gone.
TEST(Runtime, EndsWithWorkOfOneLoopHoldingObjectsOfAnother) {
    auto runtime = std::make_unique<Runtime>(2);
    p2p::EventLoops loops(runtime->executor());
    for (std::size_t i = 0; i < 2; ++i) {
        auto held = std::make_shared<asio::steady_timer>(loops[i]);
        auto waiting = std::make_shared<asio::steady_timer>(loops[i + 1], std::chrono::hours(1));
        waiting->async_wait([held, waiting](const std::error_code&) {});
    }
    runtime.reset();
}

}  // namespace
}  // namespace varnel
