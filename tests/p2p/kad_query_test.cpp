#include "p2p/protocols/kad/query.hpp"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

namespace p2p::kad {
namespace {

using namespace std::chrono_literals;
using Iter = ClosestPeersIter;

// A simulated network: every peer answers with the `answer` peers closest to the target among
// all peers, which lets a lookup from a few far seeds converge on the true closest ones.
struct Network {
    explicit Network(std::size_t n, const Key& target) : target(target) {
        for (std::size_t i = 0; i < n; ++i) peers.push_back(PeerId::random());
        std::sort(peers.begin(), peers.end(), [&](const PeerId& a, const PeerId& b) {
            return target.distance(Key::from_peer(a)) < target.distance(Key::from_peer(b));
        });
    }
    std::vector<PeerId> closest(std::size_t n) const {
        return {peers.begin(), peers.begin() + static_cast<std::ptrdiff_t>(n)};
    }
    Key target;
    std::vector<PeerId> peers;  // closest to the target first
};

TEST(KadClosestPeersIter, ConvergesOnTheClosestPeersWithBoundedParallelism) {
    const Key target = Key::from_bytes(as_bytes("target"));
    Network net(200, target);
    // Seeds: the three farthest peers.
    std::vector<PeerId> seeds(net.peers.end() - 3, net.peers.end());
    Iter iter(target, seeds, Iter::Config{.parallelism = 3, .num_results = 20});
    const auto now = Iter::Clock::time_point{};
    std::set<PeerId> asked;
    std::size_t max_in_flight = 0;
    std::vector<PeerId> in_flight;
    for (int round = 0; round < 1000 && !iter.is_finished(); ++round) {
        for (;;) {
            auto step = iter.next(now);
            if (auto* send = std::get_if<Iter::Send>(&step)) {
                EXPECT_TRUE(asked.insert(send->peer).second) << "asked twice";
                in_flight.push_back(send->peer);
                continue;
            }
            break;
        }
        max_in_flight = std::max(max_in_flight, in_flight.size());
        if (in_flight.empty()) break;
        // The oldest request is answered.
        const PeerId peer = in_flight.front();
        in_flight.erase(in_flight.begin());
        iter.on_success(peer, net.closest(20));
    }
    EXPECT_TRUE(iter.is_finished());
    EXPECT_EQ(max_in_flight, 3u);
    auto names = [](const std::vector<PeerId>& v) {
        std::vector<std::string> out;
        for (const auto& p : v) out.push_back(p.to_base58());
        return out;
    };
    EXPECT_EQ(names(iter.result()), names(net.closest(20)));
    EXPECT_LT(asked.size(), 40u);  // it does not flood the network
}

TEST(KadClosestPeersIter, FailuresAndTimeoutsFreeSlotsAndEndTheLookup) {
    const Key target = Key::from_bytes(as_bytes("t"));
    Network net(6, target);
    Iter iter(target, net.peers,
              Iter::Config{.parallelism = 2, .num_results = 3, .peer_timeout = 10s});
    auto now = Iter::Clock::time_point{};
    auto send = [&] {
        auto step = iter.next(now);
        auto* s = std::get_if<Iter::Send>(&step);
        return s ? std::optional<PeerId>(s->peer) : std::nullopt;
    };
    const auto a = send();
    const auto b = send();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(std::holds_alternative<Iter::Wait>(iter.next(now)));  // at capacity
    iter.on_failure(*a);
    const auto c = send();  // a failure frees a slot
    ASSERT_TRUE(c);
    now += 10s;  // b and c time out: both slots free again
    const auto d = send();
    const auto e = send();
    ASSERT_TRUE(d && e);
    iter.on_success(*b, {});  // a late answer still counts
    iter.on_success(*d, {});
    iter.on_success(*e, {});
    iter.on_success(*a, {});  // an answer after a failure is ignored
    // b, d and e answered: the three closest peers that answered end the lookup (c timed out).
    for (int i = 0; i < 10 && !iter.is_finished(); ++i) {
        auto step = iter.next(now);
        if (auto* s = std::get_if<Iter::Send>(&step)) iter.on_failure(s->peer);
        if (std::holds_alternative<Iter::Wait>(step)) now += 10s;
    }
    EXPECT_TRUE(iter.is_finished());
    const auto result = iter.result();
    EXPECT_EQ(result.size(), 3u);
    EXPECT_TRUE(std::find(result.begin(), result.end(), *a) == result.end());
}

TEST(KadClosestPeersIter, EmptyStartFinishesAtOnce) {
    Iter iter(Key::from_bytes(as_bytes("x")), {}, Iter::Config{});
    EXPECT_TRUE(std::holds_alternative<Iter::Finished>(iter.next(Iter::Clock::time_point{})));
    EXPECT_TRUE(iter.result().empty());
}

}  // namespace
}  // namespace p2p::kad
