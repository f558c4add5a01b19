// The swarm's limits on established inbound connections: the counting (InboundLimits, time passed
// in) and the swarm closing what comes past them.
#include "p2p/swarm/inbound_limits.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "p2p/swarm/dummy.hpp"
#include "p2p/swarm/swarm.hpp"
#include "swarm_harness.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using swarm_detail::InboundLimits;
using Refusal = InboundLimits::Refusal;

// Checks the limits at two levels. The first three tests drive InboundLimits directly through
// check, add, remove, refused and report, with time passed in as plain values so nothing waits.
// The last runs real swarms over the memory transport against a 50 ms report interval and reads
// the outcome from the events the nodes collect. Both levels rest on the same cycle: an
// established connection takes a place, one past the limit is only counted, and an ended one gives
// its place back. Address texts given to the helper here must parse, since its result is
// dereferenced unchecked.
Multiaddr addr(std::string_view text) {
    return *Multiaddr::parse(text);
}

// The 10s report interval is what the times in the reporting test are built on.
SwarmConfig limits(std::size_t total, std::size_t per_ip, bool loopback = false) {
    SwarmConfig config;
    config.max_established_inbound = total;
    config.max_established_per_ip = per_ip;
    config.limit_loopback_per_ip = loopback;
    config.refusal_report_interval = 10s;
    return config;
}

// Each row sets the limit it does not test to 10, out of reach, so the expected refusal can come
// from one rule only. With limits(3, 10) and three connections up, a2 shares its IP with a1 but is
// still far below 10, so the total decides.
TEST(InboundLimits, AtTheLimitAndOnePast) {
    struct Case {
        const char* name;
        SwarmConfig config;
        std::vector<const char*> established;  // the connections already up
        const char* next;                      // one more from here
        std::optional<Refusal> expected;
    };
    const char* a1 = "/ip4/10.0.0.1/udp/4001/quic-v1";
    const char* a2 = "/ip4/10.0.0.1/udp/4002/quic-v1";
    const char* b1 = "/ip4/10.0.0.2/udp/4001/quic-v1";
    const char* c1 = "/ip4/10.0.0.3/udp/4001/quic-v1";
    const char* v6a = "/ip6/2001:db8:1:2::1/udp/4001/quic-v1";
    const char* v6b = "/ip6/2001:db8:1:2::ffff/udp/4001/quic-v1";  // same /64
    const char* v6c = "/ip6/2001:db8:1:3::1/udp/4001/quic-v1";     // another /64
    const char* lo1 = "/ip4/127.0.0.1/udp/4001/quic-v1";
    const char* lo2 = "/ip4/127.0.0.1/udp/4002/quic-v1";
    const char* lo6 = "/ip6/::1/udp/4001/quic-v1";
    const char* memory = "/memory/7";
    const Case cases[] = {
        {"total: one below", limits(3, 10), {a1, b1}, c1, std::nullopt},
        {"total: at the limit", limits(3, 10), {a1, b1, c1}, a2, Refusal::OverTotal},
        {"total counts addresses without IP",
         limits(2, 10),
         {memory, memory},
         memory,
         Refusal::OverTotal},
        {"per IP: one below", limits(10, 2), {a1}, a2, std::nullopt},
        {"per IP: at the limit", limits(10, 2), {a1, a2}, a1, Refusal::OverPerIp},
        {"per IP: another address is free", limits(10, 2), {a1, a2}, b1, std::nullopt},
        {"per IP: an IPv6 /64 counts as one", limits(10, 1), {v6a}, v6b, Refusal::OverPerIp},
        {"per IP: another /64 is free", limits(10, 1), {v6a}, v6c, std::nullopt},
        {"per IP: loopback exempt by default", limits(10, 1), {lo1, lo6}, lo2, std::nullopt},
        {"per IP: loopback counts when asked", limits(10, 1, true), {lo1}, lo2, Refusal::OverPerIp},
        {"per IP: zero refuses every IP address", limits(10, 0), {}, a1, Refusal::OverPerIp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InboundLimits l(c.config);
        for (const char* e : c.established) {
            // Every connection of the setup must itself be admitted, so a row's list has to stay
            // within its limits in the order given.
            ASSERT_FALSE(l.check(addr(e))) << e;
            l.add(addr(e));
        }
        EXPECT_EQ(l.check(addr(c.next)), c.expected);
    }
}

TEST(InboundLimits, EndedConnectionsMakeRoomAgain) {
    InboundLimits l(limits(2, 1));
    const auto a = addr("/ip4/10.0.0.1/udp/1/quic-v1");
    const auto b = addr("/ip4/10.0.0.2/udp/1/quic-v1");
    l.add(a);
    EXPECT_EQ(l.check(a), Refusal::OverPerIp);
    l.add(b);
    // Two of two places are taken, so a third IP is refused although it has no connection of its
    // own yet.
    EXPECT_EQ(l.check(addr("/ip4/10.0.0.3/udp/1/quic-v1")), Refusal::OverTotal);
    l.remove(a);
    EXPECT_EQ(l.established(), 1u);
    // Removing a frees both counts at once: the total drops to 1 of 2 and its IP to 0 of 1.
    EXPECT_FALSE(l.check(a));
}

TEST(InboundLimits, RefusalsAreReportedAtMostOncePerInterval) {
    InboundLimits l(limits(1, 1));
    const auto t0 = InboundLimits::Clock::time_point{} + 100s;
    EXPECT_FALSE(l.report(t0));  // nothing refused
    EXPECT_FALSE(l.next_report());

    l.refused(Refusal::OverTotal, t0);
    auto first = l.report(t0);  // the first one at once
    ASSERT_TRUE(first);
    EXPECT_EQ(first->over_total, 1u);
    EXPECT_EQ(first->over_per_ip, 0u);

    l.refused(Refusal::OverPerIp, t0 + 1s);
    l.refused(Refusal::OverTotal, t0 + 2s);
    l.refused(Refusal::OverPerIp, t0 + 3s);
    EXPECT_FALSE(l.report(t0 + 5s));  // within the interval
    // The interval runs from the last report at t0, not from the first refusal after it, which
    // would give t0 + 11s.
    EXPECT_EQ(l.next_report(), t0 + 10s);
    auto second = l.report(t0 + 10s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->over_total, 1u);
    EXPECT_EQ(second->over_per_ip, 2u);
    // The span covers the time since the previous report, so it is 10s even though the first
    // refusal in it came at t0 + 1s.
    EXPECT_EQ(second->over, 10s);
    // The interval has long passed by now, 20s after the second report, so only the lack of new
    // refusals keeps this empty.
    EXPECT_FALSE(l.report(t0 + 30s));  // counted afresh: nothing since
}

// Keeps every connection open.
struct Plain {
    class Handler : public DummyHandler {
      public:
        // Without this an idle connection could be closed for lack of use, and the closings
        // counted below would no longer come from the limit or the disconnect alone.
        bool keep_alive() const { return true; }
    };
    using Event = std::monostate;
    std::expected<Handler, ConnectionDenied> handle_established_inbound_connection(
        const ConnectionInfo&) {
        return Handler();
    }
    std::expected<Handler, ConnectionDenied> handle_established_outbound_connection(
        const ConnectionInfo&) {
        return Handler();
    }
    std::expected<std::vector<Multiaddr>, ConnectionDenied> handle_pending_outbound_connection(
        const PendingOutbound&) {
        return std::vector<Multiaddr>{};
    }
    void on_swarm_event(const FromSwarm&) {}
    void on_connection_handler_event(const PeerId&, ConnectionId, std::monostate) {}
    std::optional<ToSwarmOf<Plain>> poll(PollContext&) { return std::nullopt; }
};

using Node = test::Node<Plain>;

TEST(SwarmInboundLimits, AConnectionPastTheLimitIsClosedAndReported) {
    // Declared before the nodes so that it outlives them; their swarms run on its executor.
    asio::io_context io;
    SwarmConfig config;
    // Memory addresses have no IP, so only this total can refuse a connection here.
    config.max_established_inbound = 2;
    config.refusal_report_interval = 50ms;
    Node listener(io, Keypair::generate_ed25519(), Plain{}, config);
    listener.swarm->listen_on(memory_address(0));
    ASSERT_TRUE(test::run_until(io, [&] { return listener.count<NewListenAddr>() > 0; }));
    const Multiaddr address = listener.swarm->listen_addresses().front();

    // Held by pointer because each node's event coroutine keeps the address of its events, which
    // must not move when the vector grows. Keeping the nodes also keeps their connections up.
    std::vector<std::unique_ptr<Node>> dialers;
    auto dial = [&] {
        dialers.push_back(
            std::make_unique<Node>(io, Keypair::generate_ed25519(), Plain{}, SwarmConfig{}));
        ASSERT_TRUE(dialers.back()->swarm->dial(address));
    };
    // At the limit: both are taken.
    dial();
    dial();
    // Both must be established before the next dial, so that the refused one is certain to be
    // dialers[2].
    ASSERT_TRUE(test::run_until(io, [&] { return listener.count<ConnectionEstablished>() == 2; }));
    // One past it: closed at once, never established at the listener, and counted.
    dial();
    ASSERT_TRUE(test::run_until(io, [&] { return dialers[2]->count<ConnectionClosed>() == 1; }));
    ASSERT_TRUE(
        test::run_until(io, [&] { return listener.count<InboundConnectionsRefused>() == 1; }));
    EXPECT_EQ(listener.count<ConnectionEstablished>(), 2u);
    EXPECT_EQ(listener.swarm->connection_count(), 2u);
    const auto refused = listener.all<InboundConnectionsRefused>().front();
    EXPECT_EQ(refused.over_total, 1u);
    EXPECT_EQ(refused.over_per_ip, 0u);

    // Two more past it within the interval: one report for both, once the interval is over.
    dial();
    dial();
    ASSERT_TRUE(
        test::run_until(io, [&] { return listener.count<InboundConnectionsRefused>() == 2; }));
    // Counts start again after each report: 2 here, not 3 with the refusal already reported.
    EXPECT_EQ(listener.all<InboundConnectionsRefused>().back().over_total, 2u);

    // A connection that ends makes room for the next.
    ASSERT_TRUE(dialers[0]->swarm->disconnect_peer(listener.peer_id()));
    // The listener has to see the end first; a dial before that could still find both places taken
    // and be refused.
    ASSERT_TRUE(test::run_until(io, [&] { return listener.count<ConnectionClosed>() == 1; }));
    dial();
    // Events add up over the whole test, two at the start and one now, while connection_count
    // gives only the connections currently up.
    ASSERT_TRUE(test::run_until(io, [&] { return listener.count<ConnectionEstablished>() == 3; }));
    EXPECT_EQ(listener.swarm->connection_count(), 2u);
    io.stop();
}

}  // namespace
}  // namespace p2p
