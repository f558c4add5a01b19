/*
 * Exercises the coordinator that queues inference requests and keeps the state, statistics and
 * shard figures around them. Its parts are reached through callbacks passed to read, write or
 * lock, and copies of a coordinator refer to the same parts, so tasks on several threads can each
 * hold a copy. Enqueuing a request returns a receiver, while the queue keeps the sending half;
 * answering or destroying that half completes the wait. The tests also cover the choice of a
 * single fallback node, the error texts and the ownership of started processes.
 */
#include "varnel/pipeline_coordinator.hpp"

#include <spawn.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "test_support.hpp"
#include "varnel/unix_time.hpp"

// POSIX leaves this declaration to the program. posix_spawn gets it below, so the child inherits
// the environment.
extern char** environ;

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Builds a coordinator with discovery only. The shard loader and node spawner stay absent until a
// test adds them.
PipelineCoordinator new_coordinator() {
    return PipelineCoordinator::create(KademliaShardDiscovery::create("test-cluster"));
}

LlamaModelManager manager_in(const fs::path& cache) {
    return LlamaModelManager::create(ScpConfig::defaults().with_cache_dir(cache));
}

// Pins down what a caller sees before anything is configured: a reason for being unavailable,
// empty queues and zero counters.
TEST(PipelineCoordinator, StartsUnavailableWithEmptyParts) {
    const PipelineCoordinator coordinator = new_coordinator();
    EXPECT_EQ(coordinator.strategy(), PipelineStrategy(strategy::SpawnNodes{30, 4096, 16384}));
    coordinator.state().read([](const CoordinatorState& state) {
        EXPECT_EQ(state, CoordinatorState(coordinator_state::Unavailable{"Initializing"}));
    });
    EXPECT_TRUE(coordinator.request_queue().lock([](auto& queue) { return queue.empty(); }));
    EXPECT_TRUE(coordinator.node_queue().lock([](auto& queue) { return queue.empty(); }));
    EXPECT_TRUE(coordinator.shard_figures().read([](auto& figures) { return figures.empty(); }));
    coordinator.fallback().read([](const SingleNodeFallback& fallback) {
        EXPECT_EQ(fallback.selected_node, std::nullopt);
        EXPECT_EQ(fallback.model_path, std::nullopt);
    });
    coordinator.stats().read([](const CoordinatorStats& stats) {
        EXPECT_EQ(stats.total_requests, 0u);
        EXPECT_EQ(stats.successful_requests, 0u);
        EXPECT_EQ(stats.failed_requests, 0u);
        EXPECT_EQ(stats.fallback_requests, 0u);
        EXPECT_EQ(stats.average_latency_ms, 0.0);
    });
    EXPECT_EQ(coordinator.discovery().read([](auto& d) { return d.cluster_name(); }),
              "test-cluster");
    // The two optional parts show their absence differently, the loader as an empty optional and
    // the spawner as a null pointer, so callers need a different test for each.
    EXPECT_FALSE(coordinator.shard_loader().has_value());
    EXPECT_EQ(coordinator.node_spawner(), nullptr);
}

// Calling a builder twice must replace the whole part. Every field of the second spawner is
// checked, so a mixture of both would show.
TEST(PipelineCoordinator, BuildersReplaceEarlierParts) {
    TempDir dir;
    PipelineCoordinator coordinator =
        new_coordinator()
            .with_model_manager(manager_in(dir.path() / "first"))
            .with_model_manager(manager_in(dir.path() / "second"))
            .with_node_spawner(NodeSpawner::create("node-a", "llama-8b", 9000, 2, "c", "/ip4/x"))
            .with_node_spawner(NodeSpawner::create("node-b", "llama-70b", 9100, 4, "c2", "/ip4/y"));
    ASSERT_TRUE(coordinator.shard_loader().has_value());
    const DynamicShardLoader& loader = *coordinator.shard_loader();
    // The loader isn't passed in; with_model_manager creates it around the manager, with nothing
    // loaded yet.
    EXPECT_EQ(loader.manager.read([](auto& m) { return m.cache_dir(); }), dir.path() / "second");
    EXPECT_TRUE(loader.loaded_shards.read([](auto& m) { return m.empty(); }));
    EXPECT_TRUE(loader.load_times_ms.read([](auto& m) { return m.empty(); }));
    EXPECT_EQ(loader.loads_started, 0u);

    ASSERT_NE(coordinator.node_spawner(), nullptr);
    const NodeSpawner& spawner = *coordinator.node_spawner();
    EXPECT_EQ(spawner.program, "node-b");
    EXPECT_EQ(spawner.model_name, "llama-70b");
    EXPECT_EQ(spawner.base_port, 9100u);
    EXPECT_EQ(spawner.max_nodes, 4u);
    EXPECT_EQ(spawner.cluster_name, "c2");
    EXPECT_EQ(spawner.bootstrap_addr, "/ip4/y");
    EXPECT_TRUE(spawner.children.read([](auto& children) { return children.empty(); }));

    // The strategy can also be changed after building, and it replaces the default as a whole.
    coordinator.set_strategy(strategy::WaitAndRetry{10, 500});
    EXPECT_EQ(coordinator.strategy(), PipelineStrategy(strategy::WaitAndRetry{10, 500}));
}

// Copying a coordinator copies handles and not contents: what is written through the copy must be
// visible in the original.
TEST(PipelineCoordinator, CopiesShareTheirParts) {
    const PipelineCoordinator original = new_coordinator();
    const PipelineCoordinator copy = original;
    // The copy is const and can still be written through, because const covers the handles and not
    // the shared parts behind them.
    copy.state().write([](CoordinatorState& state) {
        state = coordinator_state::WaitingForShards{{1, 3}};
    });
    copy.stats().write([](CoordinatorStats& stats) { ++stats.total_requests; });
    copy.node_queue().lock([](auto& queue) { queue.push_back(QueuedNode{"peer", 2, 0}); });
    original.state().read([](const CoordinatorState& state) {
        EXPECT_EQ(state, CoordinatorState(coordinator_state::WaitingForShards{{1, 3}}));
    });
    EXPECT_EQ(original.stats().read([](auto& s) { return s.total_requests; }), 1u);
    EXPECT_EQ(original.node_queue().lock([](auto& q) { return q.size(); }), 1u);
    // One owner for each of the two coordinators. A higher count would mean that something else
    // keeps the state alive.
    EXPECT_EQ(original.state().use_count(), 2);
}

// Sets only the fields that the fallback choice looks at; the rest keep their defaults.
ShardAnnouncement node(std::string peer, std::uint64_t memory_mb, double latency_ms) {
    ShardAnnouncement announcement;
    announcement.peer_id = std::move(peer);
    announcement.capabilities.memory_available_mb = memory_mb;
    announcement.capabilities.latency_ms = latency_ms;
    return announcement;
}

// A latency of 1.0 halves the rating, so 8192 MB at 1.0 ties with 4096 MB at 0.0. The first two
// rows list that tie in both orders, and the later candidate wins each time.
TEST(SingleNodeFallback, FindsTheMostCapableNode) {
    const ShardAnnouncement big_slow = node("big-slow", 8192, 1.0);      // rating 4096
    const ShardAnnouncement small_fast = node("small-fast", 4096, 0.0);  // rating 4096
    const ShardAnnouncement best = node("best", 8192, 0.0);              // rating 8192
    const ShardAnnouncement tiny = node("tiny", 1024, 0.0);              // rating 1024
    const struct {
        const char* name;
        std::vector<const ShardAnnouncement*> candidates;
        std::uint64_t min_memory_mb;
        std::optional<std::string> chosen;
    } cases[] = {
        {"equal ratings go to the later candidate", {&big_slow, &small_fast}, 4096, "small-fast"},
        {"and the other way round", {&small_fast, &big_slow}, 4096, "big-slow"},
        {"higher rating wins wherever it is", {&best, &big_slow, &small_fast}, 0, "best"},
        {"minimum memory filters first", {&tiny, &small_fast}, 2048, "small-fast"},
        {"minimum is inclusive", {&tiny}, 1024, "tiny"},
        {"nobody has enough", {&tiny, &small_fast}, 10000, std::nullopt},
        {"no candidates", {}, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SingleNodeFallback fallback;
        // Starts with a selection already recorded, to show whether a search overwrites it.
        fallback.selected_node = node("earlier", 1, 0.0);

        const ShardAnnouncement* chosen = fallback.find_capable_node(c.candidates, c.min_memory_mb);

        if (c.chosen) {
            ASSERT_NE(chosen, nullptr);
            EXPECT_EQ(chosen->peer_id, *c.chosen);
            // The returned reference is one of the candidates; the record keeps a copy.
            EXPECT_NE(std::find(c.candidates.begin(), c.candidates.end(), chosen),
                      c.candidates.end());
            // The record is compared by value, since it is a copy that doesn't depend on the
            // candidate list.
            EXPECT_EQ(fallback.selected_node, *chosen);
        } else {
            EXPECT_EQ(chosen, nullptr);
            // A search without a result leaves the earlier selection alone, so after a null return
            // selected_node doesn't describe this search.
            ASSERT_TRUE(fallback.selected_node.has_value());
            EXPECT_EQ(fallback.selected_node->peer_id, "earlier");
        }
    }
}

// Missing shards are printed as a bracketed list, so {1, 3} gives "[1, 3]" and an empty list still
// gives "[]".
TEST(PipelineError, DisplaysItsTexts) {
    const struct {
        PipelineError error;
        const char* text;
    } cases[] = {
        {PipelineError::timeout(30, {1, 3}), "Timeout after 30s waiting for shards: [1, 3]"},
        {PipelineError::timeout(5, {}), "Timeout after 5s waiting for shards: []"},
        {PipelineError::timeout(0, {7}), "Timeout after 0s waiting for shards: [7]"},
        {PipelineError::no_fallback("no node has 8 GiB"),
         "No fallback available: no node has 8 GiB"},
        {PipelineError::shard_load_failed(2, "scp failed"), "Failed to load shard 2: scp failed"},
        {PipelineError::inference_failed(4, "timeout"), "Inference failed at shard 4: timeout"},
        {PipelineError::cancelled(), "Request cancelled"},
        {PipelineError::internal("queue closed"), "Internal error: queue closed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.text);
        // Formatting through fmt must give the same text as to_string, so that log lines and
        // replies agree.
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
    }
}

TEST(InferenceRequest, CreateGivesARandomV4UuidAndDefaults) {
    // The fixed 4 is the version digit, and the group starting with 8, 9, a or b holds the variant
    // bits; all other digits are free.
    const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    // Taken before the first request, so each creation time must lie between this and a later
    // reading. Both bounds are inclusive because the clock counts whole seconds.
    const std::uint64_t before = unix_seconds_now();
    std::set<std::string> ids;
    for (int i = 0; i < 64; ++i) {
        const InferenceRequest request = InferenceRequest::create("Hello");
        EXPECT_TRUE(std::regex_match(request.request_id, uuid_v4)) << request.request_id;
        ids.insert(request.request_id);
        EXPECT_EQ(request.prompt, "Hello");
        EXPECT_GE(request.created_at, before);
        EXPECT_LE(request.created_at, unix_seconds_now());
        EXPECT_EQ(request.max_tokens, 256u);
        // Exact comparison works because both sides are the same float literal; the double 0.7
        // would not compare equal.
        EXPECT_EQ(request.temperature, 0.7f);
        EXPECT_EQ(request.top_p, 0.9f);
        EXPECT_EQ(request.preferred_nodes, std::nullopt);
        EXPECT_EQ(request.retry_count, 0u);
    }
    // A set drops duplicates, so 64 entries mean that no id came up twice.
    EXPECT_EQ(ids.size(), 64u);
}

// Awaits one reply on a fresh io_context and returns what arrived.
std::optional<InferenceReply> await_reply(ReplyReceiver<InferenceReply> receiver,
                                          const std::function<void()>& meanwhile = {}) {
    asio::io_context io;
    // The outer optional tells whether the coroutine finished, the inner one whether a reply
    // arrived. An unanswered request finishes with an empty inner value.
    std::optional<std::optional<InferenceReply>> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> { got = co_await receiver.receive(asio::use_awaitable); },
        asio::detached);
    io.poll();  // the receiver is now waiting (or already done)
    if (meanwhile) meanwhile();
    // The time limit turns a lost wake-up into a failed test instead of a hang. If the reply was
    // there already, poll has run out of work and this returns at once.
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(got.has_value()) << "the receive never completed";
    // A receive that never completed also returns empty, but the expectation above has already
    // failed by then.
    return got.value_or(std::nullopt);
}

// Covers the four ways a request can end: a response, an error, being dropped before the requester
// waits and being dropped during the wait.
TEST(QueuedRequest, RequesterLearnsTheOutcome) {
    const PipelineCoordinator coordinator = new_coordinator();
    // Moves the front request out under the lock, together with its sending half, so the caller
    // decides its fate. The queue must not be empty.
    const auto take = [&] {
        return coordinator.request_queue().lock([](std::deque<QueuedRequest>& queue) {
            QueuedRequest front = std::move(queue.front());
            queue.pop_front();
            return front;
        });
    };

    // Answered with a response.
    auto receiver = coordinator.enqueue(InferenceRequest::create("one"));
    {
        QueuedRequest queued = take();
        EXPECT_EQ(queued.request.prompt, "one");
        InferenceResponse response{.request_id = queued.request.request_id, .output = "done"};
        // Sending consumes the sender, hence the move. A reply can be given once, and is_open is
        // false afterwards.
        std::move(queued.reply).send(response);
        EXPECT_FALSE(queued.reply.is_open());
    }
    auto reply = await_reply(std::move(receiver));
    // Two layers are unwrapped in turn: the optional says that something was sent, and the value
    // inside it is either a response or an error.
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(reply->has_value());
    EXPECT_EQ((*reply)->output, "done");

    // Answered with an error.
    receiver = coordinator.enqueue(InferenceRequest::create("two"));
    // The request returned by take lives until the end of this statement, long enough for its
    // sender to be used.
    std::move(take().reply).send(std::unexpected(PipelineError::cancelled()));
    reply = await_reply(std::move(receiver));
    ASSERT_TRUE(reply.has_value());
    ASSERT_FALSE(reply->has_value());
    EXPECT_EQ(reply->error(), PipelineError::cancelled());

    // Dropped unanswered before the requester waits: the queue is cleared.
    receiver = coordinator.enqueue(InferenceRequest::create("three"));
    // Clearing the queue destroys the sender, and that alone must complete the receive with
    // nothing; no explicit cancel is sent.
    coordinator.request_queue().lock([](auto& queue) { queue.clear(); });
    EXPECT_FALSE(await_reply(std::move(receiver)).has_value());

    // Dropped unanswered on another thread while the requester waits.
    receiver = coordinator.enqueue(InferenceRequest::create("four"));
    // The result of take is discarded, so the sender dies on the other thread. The join completes
    // before the io_context runs again, so the drop falls between the start of the wait and its
    // end.
    EXPECT_FALSE(
        await_reply(std::move(receiver), [&] { std::thread([&] { take(); }).join(); }).has_value());
}

// 200 tasks on four threads each touch the statistics, the queue and the shard figures. An update
// lost between threads would leave one of the totals below 200.
TEST(PipelineCoordinator, TasksOnManyThreadsShareTheParts) {
    const PipelineCoordinator coordinator = new_coordinator();
    constexpr int tasks = 200;
    asio::thread_pool pool(4);
    std::atomic<int> finished = 0;
    for (int i = 0; i < tasks; ++i) {
        // Each task works on its own copy of the coordinator; the copies share the parts.
        asio::co_spawn(
            pool,
            [copy = coordinator, i, &finished]() -> asio::awaitable<void> {
                // The task owns its copy and its i, as the loop variable may be gone when it runs.
                // finished is held by reference and outlives the tasks because of the join below.
                copy.stats().write([](CoordinatorStats& stats) { ++stats.total_requests; });
                const auto waiting =
                    copy.request_queue().lock([](auto& queue) { return queue.size(); });
                // A suspension point between two locked steps: no lock is held here.
                asio::steady_timer timer(co_await asio::this_coro::executor,
                                         std::chrono::microseconds(100 * (i % 5)));
                // The waits range from 0 to 400 microseconds, so tasks resume in a different order
                // from the one they started in, and possibly on another thread.
                co_await timer.async_wait(asio::use_awaitable);
                // The receiver is dropped when the task ends, yet the request stays queued, which
                // is why the queue still holds all 200 at the end.
                auto receiver = copy.enqueue(InferenceRequest::create(std::to_string(waiting)));
                // Spreads the tasks over shards 0, 1 and 2 as 67, 67 and 66, so the threads
                // compete for the same entries and also create them.
                copy.shard_figures().write([i](auto& figures) { ++figures[i % 3].requests; });
                finished.fetch_add(1);
            },
            asio::detached);
    }
    // Waits until every task is done, so the checks after it need no further synchronisation with
    // the pool.
    pool.join();
    // asio::detached discards exceptions, so this count is what shows that each task got to its
    // last step.
    EXPECT_EQ(finished.load(), tasks);
    EXPECT_EQ(coordinator.stats().read([](auto& s) { return s.total_requests; }), tasks);
    EXPECT_EQ(coordinator.request_queue().lock([](auto& q) { return q.size(); }), tasks);
    coordinator.shard_figures().read([](const auto& figures) {
        std::uint64_t sum = 0;
        for (const auto& [shard, figure] : figures) sum += figure.requests;
        EXPECT_EQ(sum, static_cast<std::uint64_t>(tasks));
    });
}

// The spawner owns its child processes: when the last coordinator holding it goes away, they must
// be ended and collected.
TEST(NodeSpawner, StartedNodesEndWithTheSpawner) {
    // Declared outside the scope so the process can still be looked up after its owner is gone.
    pid_t pid = -1;
    {
        PipelineCoordinator coordinator = new_coordinator().with_node_spawner(
            NodeSpawner::create("sleep", "m", 9000, 1, "c", "/ip4/127.0.0.1"));
        // posix_spawn takes changeable character pointers ending in a null. They point into
        // `text`, which must stay alive and unmodified until the call is made.
        std::vector<std::string> text = {"/bin/sleep", "30"};
        std::vector<char*> argv = {text[0].data(), text[1].data(), nullptr};
        ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        // The process is started by hand and then given to the spawner, so the test covers
        // ownership alone and not how nodes are launched.
        coordinator.node_spawner()->children.write(
            [&](auto& children) { children.emplace(1, NodeProcess(pid)); });
        // Shows that the process is really running first, so its absence later can't be explained
        // by a failed start. Its sleep of 30 seconds is long enough not to end by itself in
        // between.
        EXPECT_TRUE(testing::process_exists(pid));
    }
    EXPECT_FALSE(testing::process_exists(pid));
    // A process that was killed but not waited for would remain as a child, so this checks that it
    // was collected too.
    EXPECT_TRUE(testing::children_of_this_process().empty());
}

}  // namespace
}  // namespace varnel
