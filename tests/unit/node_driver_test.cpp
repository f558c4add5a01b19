/*
 * Exercises the pieces a node is driven by: reading bootstrap addresses and spacing the retries,
 * feeding identified peers into the Kademlia routing table, running jobs on a bounded worker pool,
 * and running a swarm until its main coroutine ends. The address and table tests run on the
 * calling thread with no event loop. The pool and swarm tests start a second thread for the loop
 * whenever the test thread has to block on a result, and they join it before the loop goes out of
 * scope. Where a work guard holds the loop open, it must be released before that join, or the join
 * would never return.
 */
#include "varnel/node_driver.hpp"

#include "p2p/swarm/compose.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <thread>

#include <fmt/format.h>

namespace varnel::node {
namespace {

// Blank entries between commas are skipped without counting as rejected, and a repeated address is
// kept once. The octet 999 makes an otherwise well-formed address a rejected one.
TEST(BootstrapList, SplitsTrimsParsesAndReportsBadEntries) {
    const struct {
        std::string text;
        std::vector<std::string> addresses;
        std::size_t rejected;
    } cases[] = {
        {"/ip4/127.0.0.1/udp/51820/quic-v1", {"/ip4/127.0.0.1/udp/51820/quic-v1"}, 0},
        {" /ip4/10.0.0.1/udp/1/quic-v1 , /ip4/10.0.0.2/tcp/2 ",
         {"/ip4/10.0.0.1/udp/1/quic-v1", "/ip4/10.0.0.2/tcp/2"},
         0},
        {"/ip4/10.0.0.1/udp/1/quic-v1,,/ip4/10.0.0.1/udp/1/quic-v1",
         {"/ip4/10.0.0.1/udp/1/quic-v1"},
         0},
        {"nonsense,/ip4/10.0.0.3/udp/3/quic-v1", {"/ip4/10.0.0.3/udp/3/quic-v1"}, 1},
        {"", {}, 0},
        {"bad, /ip4/999.0.0.1/udp/1/quic-v1", {}, 2},
    };
    for (const auto& c : cases) {
        const BootstrapList list = parse_bootstrap_list(c.text);
        std::vector<std::string> texts;
        // Addresses are compared as text, which also checks that parsing and printing give back
        // the same form, in input order.
        for (const auto& a : list.addresses) texts.push_back(a.to_string());
        EXPECT_EQ(texts, c.addresses) << c.text;
        EXPECT_EQ(list.rejected.size(), c.rejected) << c.text;
    }
}

TEST(BootstrapList, NoUsableEntryIsAnError) {
    // One entry is malformed and the others are blank, so nothing is left to use. The error quotes
    // the whole input, blanks included.
    const auto none = usable_bootstrap_addresses("bad, ,");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "No usable bootstrap address in \"bad, ,\"");
    // A single good entry is enough, and the bad one beside it does not turn the result into an
    // error.
    EXPECT_TRUE(usable_bootstrap_addresses("x,/ip4/127.0.0.1/udp/9/quic-v1").has_value());
}

TEST(BootstrapRetry, DoublesFromOneSecondUpToThirty) {
    const unsigned expected[] = {1, 2, 4, 8, 16, 30, 30, 30};
    // The index is the number of failures so far: 4 gives 16 seconds, while 5 would give 32 and is
    // held at 30.
    for (unsigned failures = 0; failures < std::size(expected); ++failures) {
        EXPECT_EQ(bootstrap_retry_delay(failures).count(), expected[failures]) << failures;
    }
    // Shifting an integer by 1000 bits is undefined in C++, so the delay has to be limited before
    // any shift, not after it.
    EXPECT_EQ(bootstrap_retry_delay(1000).count(), 30);
}

// Builds the identify message of a made-up peer whose id is derived from the same fresh key the
// message carries. It lists the Kademlia protocol, and its listen addresses are exactly the given
// ones in the given order.
p2p::identify::Received identified_server(const std::vector<std::string>& listen_addrs) {
    const auto key = p2p::Keypair::generate_ed25519();
    p2p::identify::Received received{p2p::ConnectionId{1},
                                     p2p::PeerId::from_public_key(key.public_key()),
                                     p2p::identify::Info{key.public_key(),
                                                         "ipfs/0.1.0",
                                                         "agent",
                                                         {},
                                                         {std::string(p2p::kad::protocol_name)},
                                                         std::nullopt}};
    for (const auto& a : listen_addrs) {
        received.info.listen_addrs.push_back(p2p::Multiaddr::parse(a).value());
    }
    return received;
}

// A peer's loopback address names this host: the table keeps it only when the peer lists
// nothing else.
TEST(LearnIdentifiedAddresses, LeavesOutLoopbackAddressesBesideOthers) {
    const std::string lo = "/ip4/127.0.0.1/udp/4001/quic-v1";
    const std::string lo6 = "/ip6/::1/udp/4001/quic-v1";
    const std::string eth = "/ip4/10.9.0.3/udp/4001/quic-v1";
    const struct {
        std::vector<std::string> listed;
        std::vector<std::string> kept;
    } cases[] = {
        {{lo, eth}, {eth}},
        {{eth, lo6}, {eth}},
        {{lo, lo6}, {lo, lo6}},
    };
    for (const auto& c : cases) {
        // A new table for each case, so addresses learnt earlier cannot show up in this one.
        auto kademlia = make_kademlia(p2p::PeerId::random());
        const auto received = identified_server(c.listed);
        learn_identified_addresses(kademlia, received);
        const auto* entry = kademlia.routing_table().find(received.peer);
        // Stops here when the peer was not entered at all, since the pointer is read just below.
        ASSERT_NE(entry, nullptr) << c.listed.front();
        std::vector<std::string> kept;
        for (const auto& a : entry->addresses) kept.push_back(a.to_string());
        EXPECT_EQ(kept, c.kept) << c.listed.front();
    }
}

// One identify message teaches the routing table at most the addresses it keeps for one peer,
// however many the message lists.
TEST(LearnIdentifiedAddresses, TakesAtMostTheTablesAddressLimitFromOneMessage) {
    const struct {
        std::size_t listed;
        std::size_t updates;
    } cases[] = {{0, 0}, {1, 1}, {16, 16}, {17, 16}, {5'000, 16}};
    // Never run: it only supplies the executor that the poll context asks for.
    asio::io_context io;
    for (const auto& c : cases) {
        auto kademlia = make_kademlia(p2p::PeerId::random());
        auto received = identified_server({});
        for (std::size_t i = 0; i < c.listed; ++i) {
            received.info.listen_addrs.push_back(
                p2p::Multiaddr::parse(fmt::format("/ip4/10.{}.{}.{}/udp/4001/quic-v1", i >> 16,
                                                  (i >> 8) & 255, i & 255))
                    .value());
        }
        learn_identified_addresses(kademlia, received);
        std::size_t updates = 0;
        p2p::PollContext cx{io.get_executor(), p2p::Waker(), std::chrono::steady_clock::now()};
        // Each poll hands out at most one item, so the loop drains the queue until it is empty and
        // counts only the routing updates among the items.
        while (auto out = kademlia.poll(cx)) {
            using Generated = p2p::GenerateEvent<p2p::kad::Event>;
            if (const auto* event = std::get_if<Generated>(&*out)) {
                updates += std::holds_alternative<p2p::kad::RoutingUpdated>(event->event);
            }
        }
        // The number of updates is checked as well as the final size. A table that took all 5,000
        // addresses and then trimmed itself would still end with 16 entries.
        EXPECT_EQ(updates, c.updates) << c.listed << " addresses";
        const auto* entry = kademlia.routing_table().find(received.peer);
        // With no addresses listed the peer has no entry, so a null pointer counts as size 0.
        EXPECT_EQ(entry ? entry->addresses.size() : 0, c.updates) << c.listed << " addresses";
    }
}

TEST(WorkerPool, RunsOffTheCallersThreadAndRefusesPastCapacity) {
    asio::io_context io;
    // The second argument is the number of jobs admitted at once. With 1, a second job is refused
    // while the first is still running, not queued behind it.
    WorkerPool pool(2, 1);
    const auto caller = std::this_thread::get_id();
    auto ran =
        asio::co_spawn(io, pool.run([] { return std::this_thread::get_id(); }), asio::use_future);
    io.run();
    const auto worker = ran.get();
    ASSERT_TRUE(worker.has_value());
    EXPECT_NE(*worker, caller);

    // The first run returned because it had no work left, which leaves the context stopped.
    // Without the restart the next run would return at once and both futures would wait for ever.
    io.restart();
    std::atomic<bool> release{false};
    // Spawned first so that it takes the only slot before the next job asks for one. It then holds
    // the slot until the flag is set.
    auto slow = asio::co_spawn(io, pool.run([&] {
        while (!release) std::this_thread::yield();
        return 1;
    }),
                               asio::use_future);
    auto refused = asio::co_spawn(io, pool.run([] { return 2; }), asio::use_future);
    // The loop needs its own thread because this one blocks on the refused result and must
    // afterwards set the flag.
    std::thread runner([&] { io.run(); });
    // An empty optional is how a refusal is reported. It has to arrive while the slow job is still
    // spinning, so the flag is set only after this line.
    EXPECT_FALSE(refused.get().has_value());
    release = true;
    EXPECT_EQ(slow.get(), std::optional<int>(1));
    runner.join();
    EXPECT_EQ(pool.busy(), 0u);
}

TEST(WorkerPool, JobsThatOwnTheirCapturesEndOnce) {
    asio::io_context io;
    // Keeps the loop from returning whenever it has nothing to do, until the reset near the end.
    auto guard = asio::make_work_guard(io);
    WorkerPool pool(2, 8);
    std::vector<std::future<std::optional<std::string>>> results;
    for (int i = 0; i < 8; ++i) {
        // Each job shares ownership of its own 100-letter string, so a capture destroyed twice or
        // too early would spoil the result or crash.
        auto owned = std::make_shared<std::string>(std::string(100, static_cast<char>('a' + i)));
        results.push_back(asio::co_spawn(
            io,
            [&pool, owned]() -> asio::awaitable<std::optional<std::string>> {
                auto job = [owned, text = std::string(50, 'x')] { return *owned + text; };
                // The job is moved into the pool, so its captures must live there until the result
                // has been made.
                co_return co_await pool.run(std::move(job));
            },
            asio::use_future));
    }
    std::thread runner([&] { io.run(); });
    for (int i = 0; i < 8; ++i) {
        // Each future belongs to one index and is checked for that index's letter, so the order in
        // which jobs finish does not matter. With eight jobs and a limit of eight, none may be
        // refused.
        EXPECT_EQ(results[i].get(),
                  std::string(100, static_cast<char>('a' + i)) + std::string(50, 'x'));
    }
    guard.reset();
    runner.join();
    EXPECT_EQ(pool.busy(), 0u);
}

}  // namespace
}  // namespace varnel::node

namespace varnel::node {
namespace {

// The smallest behaviour a swarm can be composed from. The tuple holds a reference, so the
// composition works on this member and not on a copy.
struct PingOnly {
    p2p::ping::Behaviour ping = make_ping();
    auto fields() { return std::tie(ping); }
};

TEST(RunNode, ReturnsTheStartUpErrorOfMainAndItsSuccess) {
    asio::io_context io;
    // The loop starts before anything is posted to it, so without this guard it could return
    // before the first call below.
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    const auto keypair = p2p::Keypair::generate_ed25519();
    using Swarm = p2p::Swarm<p2p::Composed<PingOnly>>;

    // The call blocks this thread until the coroutine ends, while the runner thread drives the
    // loop. An error returned by the coroutine comes out as the error of the call itself.
    const auto failed = run_node<p2p::Composed<PingOnly>>(
        io.get_executor(), keypair, p2p::Composed<PingOnly>(PingOnly{}), {},
        [](Swarm& swarm) -> asio::awaitable<std::expected<void, std::string>> {
            auto listening = swarm.listen_on(*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/1"));
            EXPECT_FALSE(listening.has_value());  // a QUIC transport takes no TCP address
            co_return std::unexpected(std::string("boom"));
        });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "boom");

    // Runs on the same loop and key as the failed one, so a start-up error must leave both usable.
    const auto finished = run_node<p2p::Composed<PingOnly>>(
        io.get_executor(), keypair, p2p::Composed<PingOnly>(PingOnly{}), {},
        [](Swarm&) -> asio::awaitable<std::expected<void, std::string>> {
            co_return std::expected<void, std::string>{};
        });
    // Two levels are checked: the outer one says that no error occurred, and the inner one would
    // hold a value only after a signal.
    ASSERT_TRUE(finished.has_value());
    EXPECT_FALSE(finished->has_value());  // ended by itself, not by a signal

    work.reset();
    runner.join();
}

}  // namespace
}  // namespace varnel::node
