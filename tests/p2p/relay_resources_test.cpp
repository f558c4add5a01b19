/*
 * Exercises the relay's accounting of reservations and circuits without a network: a test builds a
 * Resources from a Config, feeds it peers, connection numbers and addresses, and checks what is
 * granted or refused and with which Status. Time is passed in as an argument, so an hour of expiry
 * or a refill of tokens takes no waiting. A reservation has to come first, because a circuit is
 * opened only towards a peer that holds one. Tests of counts switch the rate limits off, and the
 * test of rates keeps clear of the counts, so a refusal points to one bound.
 */
#include "p2p/protocols/relay/resources.hpp"

#include <gtest/gtest.h>

namespace p2p::relay {
namespace {

using namespace std::chrono_literals;

const Clock::time_point t0 = Clock::time_point{} + 24h;
const IpKey ip_a{127, 0, 0, 1};
const IpKey ip_b{127, 0, 0, 2};

// Limits without rate limiting, so each test looks at one kind of bound.
Config unlimited_rates() {
    Config c;
    // The defaults would allow 30 reservations per peer in 120 s; an empty rate lifts that bound.
    c.reservation_rate_per_peer = c.reservation_rate_per_ip = {};
    c.circuit_rate_per_peer = c.circuit_rate_per_ip = {};
    return c;
}

TEST(RelayResources, DefaultsAreTheRelayLimits) {
    const Config c;
    EXPECT_EQ(c.max_reservations, 128u);
    EXPECT_EQ(c.max_reservations_per_peer, 4u);
    EXPECT_EQ(c.reservation_duration, 3600s);
    EXPECT_EQ(c.max_circuits, 16u);
    EXPECT_EQ(c.max_circuits_per_peer, 4u);
    EXPECT_EQ(c.max_circuit_duration, 120s);
    EXPECT_EQ(c.max_circuit_bytes, 131072u);
    EXPECT_EQ(c.reservation_rate_per_peer.limit, 30u);
    EXPECT_EQ(c.reservation_rate_per_peer.interval, 120s);
    EXPECT_EQ(c.reservation_rate_per_ip.limit, 60u);
    EXPECT_EQ(c.reservation_rate_per_ip.interval, 60s);
}

TEST(RelayResources, ReservationsPerPeerAndInAll) {
    Resources r(unlimited_rates());
    const PeerId peer = PeerId::random();
    for (ConnectionRef c = 1; c <= 4; ++c) ASSERT_TRUE(r.reserve(peer, c, ip_a, t0));
    // A fifth connection of the same peer is refused; a renewal on a known one is not.
    auto fifth = r.reserve(peer, 5, ip_a, t0);
    ASSERT_FALSE(fifth);
    EXPECT_EQ(fifth.error(), Status::ReservationRefused);
    // The expiry counts from the renewal, not from the first grant: t0 + 3610 s. Connection 2
    // keeps its one slot, so the count below stays at 4.
    auto renewal = r.reserve(peer, 2, ip_a, t0 + 10s);
    ASSERT_TRUE(renewal);
    EXPECT_EQ(renewal->expires, t0 + 10s + 3600s);
    EXPECT_TRUE(renewal->renewed);
    EXPECT_EQ(r.reservation_count(), 4u);
    // A closed connection gives its slot back.
    r.connection_closed(1);
    // The same request was refused above; with connection 1 gone the peer holds three slots and
    // this one fits as the fourth.
    EXPECT_TRUE(r.reserve(peer, 5, ip_a, t0));

    Config small = unlimited_rates();
    small.max_reservations = 3;
    Resources all(small);
    // Each reservation has a new peer, so the limit of 4 per peer cannot be what refuses the next
    // one.
    for (ConnectionRef c = 1; c <= 3; ++c) ASSERT_TRUE(all.reserve(PeerId::random(), c, ip_a, t0));
    auto full = all.reserve(PeerId::random(), 9, ip_b, t0);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), Status::ReservationRefused);
}

TEST(RelayResources, ReservationsExpire) {
    Resources r(unlimited_rates());
    const PeerId peer = PeerId::random();
    // The IP address is optional: a reservation is granted without one.
    ASSERT_TRUE(r.reserve(peer, 1, std::nullopt, t0));
    EXPECT_EQ(r.reservation_of(peer, t0 + 3599s), ConnectionRef{1});
    // The end is exclusive: at exactly 3600 s the reservation no longer counts. The lookup leaves
    // the entry in place, and remove_expired still finds it and reports its peer.
    EXPECT_EQ(r.reservation_of(peer, t0 + 3600s), std::nullopt);
    EXPECT_EQ(r.remove_expired(t0 + 3600s), std::vector<PeerId>{peer});
    EXPECT_EQ(r.reservation_count(), 0u);
}

TEST(RelayResources, CircuitsNeedAReservationAndRespectTheirLimits) {
    Resources r(unlimited_rates());
    const PeerId target = PeerId::random();
    const PeerId source = PeerId::random();
    auto none = r.open_circuit(source, ip_a, target, t0);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), Status::NoReservation);

    ASSERT_TRUE(r.reserve(target, 1, ip_b, t0));
    std::vector<CircuitId> open;
    for (int i = 0; i < 4; ++i) {
        // Every circuit has a new source, so only the target's count climbs to its limit of 4.
        auto id = r.open_circuit(PeerId::random(), ip_a, target, t0);
        ASSERT_TRUE(id);
        open.push_back(*id);
    }
    // Four circuits end at the target already.
    auto fifth = r.open_circuit(source, ip_a, target, t0);
    ASSERT_FALSE(fifth);
    EXPECT_EQ(fifth.error(), Status::ResourceLimitExceeded);
    r.close_circuit(open[0]);
    EXPECT_TRUE(r.open_circuit(source, ip_a, target, t0));
    // Four opened, one closed, one opened again; the refused attempt left nothing behind.
    EXPECT_EQ(r.circuit_count(), 4u);

    // Sixteen in all, across targets.
    std::vector<PeerId> targets;
    for (int i = 0; i < 5; ++i) targets.push_back(PeerId::random());
    Resources books(unlimited_rates());
    for (ConnectionRef c = 0; c < 5; ++c) ASSERT_TRUE(books.reserve(targets[c], c, ip_b, t0));
    int opened = 0;
    // Twenty attempts over five targets ask for 4 circuits each, which the limit per peer allows.
    // Only the total of 16 can refuse, so the last four attempts fail.
    for (int i = 0; i < 20; ++i) {
        if (books.open_circuit(PeerId::random(), ip_a, targets[i % 5], t0)) ++opened;
    }
    EXPECT_EQ(opened, 16);
    EXPECT_EQ(books.circuit_count(), 16u);
}

TEST(RelayResources, RateLimitsPerPeerAndPerIp) {
    Config c;
    // Both counts are raised far above the numbers used here, which leaves the token buckets as
    // the only reason to refuse.
    c.max_reservations_per_peer = 1000;
    c.max_reservations = 1000;
    Resources r(c);
    const PeerId peer = PeerId::random();
    // 30 per 120 s for one peer (renewals count too): the 31st is refused, and one more token
    // comes every 4 s.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(r.reserve(peer, 1, ip_a, t0)) << i;
    // After 3 s only three quarters of a token has come back. The refused attempt does not set the
    // refill back, as the success at 4 s shows.
    auto refused = r.reserve(peer, 1, ip_a, t0 + 3s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Status::ReservationRefused);
    EXPECT_TRUE(r.reserve(peer, 1, ip_a, t0 + 4s));
    EXPECT_FALSE(r.reserve(peer, 1, ip_a, t0 + 4s));

    // 60 per 60 s from one IP address, whatever the peers.
    Resources by_ip(c);
    // Each peer spends one token of its own 30, so the 61st request can only fail on the bucket of
    // the address.
    for (ConnectionRef i = 0; i < 60; ++i)
        ASSERT_TRUE(by_ip.reserve(PeerId::random(), i, ip_a, t0));
    auto ip_refused = by_ip.reserve(PeerId::random(), 60, ip_a, t0);
    ASSERT_FALSE(ip_refused);
    EXPECT_EQ(ip_refused.error(), Status::ReservationRefused);
    EXPECT_TRUE(by_ip.reserve(PeerId::random(), 61, ip_b, t0));       // another address is free
    EXPECT_TRUE(by_ip.reserve(PeerId::random(), 62, ip_a, t0 + 1s));  // one token per second

    // Circuits have their own buckets and answer RESOURCE_LIMIT_EXCEEDED.
    Config cc = unlimited_rates();
    cc.circuit_rate_per_peer = {2, 120s};
    Resources circuits(cc);
    const PeerId target = PeerId::random();
    ASSERT_TRUE(circuits.reserve(target, 1, ip_b, t0));
    const PeerId source = PeerId::random();
    EXPECT_TRUE(circuits.open_circuit(source, ip_a, target, t0));
    EXPECT_TRUE(circuits.open_circuit(source, ip_a, target, t0));
    // Two circuits are open, below the limit of 4 per peer, so this refusal comes from the spent
    // bucket of the source.
    auto limited = circuits.open_circuit(source, ip_a, target, t0);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error(), Status::ResourceLimitExceeded);
}

TEST(RelayRateLimiter, BoundsItsMemory) {
    // One token per 10 s for each key, and room for 4 keys.
    RateLimiter<int> limiter(RateLimit{1, 10s}, 4);
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(limiter.try_acquire(k, t0));
    EXPECT_FALSE(limiter.try_acquire(99, t0));  // four spent buckets: no room for a fifth key
    EXPECT_EQ(limiter.tracked_keys(), 4u);
    // A full bucket says no more than a key never seen, so dropping it loses nothing. After 10 s
    // all four are full and go, and only 99 is left.
    EXPECT_TRUE(limiter.try_acquire(99, t0 + 10s));  // refilled buckets are forgotten
    EXPECT_EQ(limiter.tracked_keys(), 1u);
}

}  // namespace
}  // namespace p2p::relay
