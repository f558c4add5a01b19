/*
 * Checks how XOR distance maps peers to buckets and how the routing table fills, refuses and
 * replaces entries. The distance tests fix the bucket arithmetic that the table tests then rely
 * on. The FullBucket fixture fills one bucket with connected peers, and its tests change
 * connection states, offer newcomers and call apply_pending() with chosen times. A waiting
 * newcomer enters the table only through apply_pending(), so the outcome depends on the bucket's
 * state at that call and not on its state when the newcomer arrived.
 */
#include "p2p/protocols/kad/routing_table.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace p2p::kad {
namespace {

using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so port must form a valid address; different ports
// give different addresses.
Multiaddr addr(int port) {
    return *Multiaddr::parse("/ip4/127.0.0.1/udp/" + std::to_string(port) + "/quic-v1");
}

// Random peers that fall into bucket `bucket` of `table`.
std::vector<PeerId> peers_in_bucket(const RoutingTable& table, unsigned bucket, std::size_t n) {
    std::vector<PeerId> out;
    // Draws random peers until enough match. Each lower bucket is half as likely: bucket 255 needs
    // about 2 draws per peer, 254 about 4, and a low bucket would practically never finish.
    while (out.size() < n) {
        PeerId p = PeerId::random();
        // The local peer has no bucket, and an empty optional never equals a number, so it cannot
        // be picked.
        if (table.bucket_of(p) == bucket) out.push_back(p);
    }
    return out;
}

// The index is 255 minus the number of leading zero bits. Byte 0 with 0x01 has 7 of them, giving
// 248; byte 16 with 0xff has 128, giving 127; byte 31 with 0x02 has 254, giving 1.
TEST(KadDistance, BucketIndexIsTheHighestSetBit) {
    const struct {
        std::size_t byte;
        std::uint8_t value;
        std::optional<unsigned> bucket;
    } cases[] = {
        {0, 0x80, 255}, {0, 0x01, 248}, {1, 0x80, 247},
        {31, 0x01, 0},  {31, 0x02, 1},  {16, 0xff, 127},
    };
    for (const auto& c : cases) {
        // Relies on a default Distance being all zero, so that the byte set next holds the highest
        // bit.
        Distance d;
        d.bytes[c.byte] = c.value;
        EXPECT_EQ(d.bucket_index(), c.bucket) << "byte " << c.byte << " value " << int(c.value);
        // Lower bits never move the bucket.
        d.bytes[31] |= 0x01;
        EXPECT_EQ(d.bucket_index(), c.bucket);
    }
    // A zero distance has no set bit and therefore no bucket, which is the case of a peer compared
    // with itself.
    EXPECT_EQ(Distance{}.bucket_index(), std::nullopt);
}

TEST(KadDistance, IsSymmetricXorOfHashes) {
    const Key a = Key::from_bytes(as_bytes("alpha"));
    const Key b = Key::from_bytes(as_bytes("beta"));
    EXPECT_EQ(a.distance(b), b.distance(a));
    EXPECT_EQ(a.distance(a), Distance{});
    for (std::size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(a.distance(b).bytes[i], a.hash()[i] ^ b.hash()[i]);
    }
}

// Compares the table with results worked out independently from the keys: the bucket of each peer,
// and the closest peers to a target.
TEST(KadRoutingTable, PlacesPeersByXorDistance) {
    const PeerId local = PeerId::random();
    RoutingTable table(local);
    const Key local_key = Key::from_peer(local);
    std::vector<PeerId> peers;
    for (int i = 0; i < 60; ++i) peers.push_back(PeerId::random());
    const auto t0 = Clock::time_point{};
    std::size_t inserted = 0;
    for (std::size_t i = 0; i < peers.size(); ++i) {
        const auto outcome = table.add_address(peers[i], addr(4000 + int(i)), true, t0);
        // Half of random peers land in bucket 255, and a bucket full of connected entries refuses
        // more, so the test counts insertions instead of expecting 60.
        if (outcome == RoutingTable::Outcome::Inserted) ++inserted;
        const auto expected = local_key.distance(Key::from_peer(peers[i])).bucket_index();
        // Holds for refused peers too, since the bucket follows from the peer's distance and not
        // from its presence in the table.
        EXPECT_EQ(table.bucket_of(peers[i]), expected);
    }
    EXPECT_EQ(table.size(), inserted);
    EXPECT_EQ(table.bucket_of(local), std::nullopt);
    EXPECT_EQ(table.add_address(local, addr(1), true, t0), RoutingTable::Outcome::Unchanged);

    // closest() agrees with sorting every entry by distance to the target.
    const Key target = Key::from_bytes(as_bytes("some key"));
    const auto closest = table.closest(target, 20);
    ASSERT_EQ(closest.size(), std::min<std::size_t>(20, table.size()));
    EXPECT_TRUE(std::is_sorted(closest.begin(), closest.end(), [&](auto* a, auto* b) {
        return target.distance(a->key) < target.distance(b->key);
    }));
    std::vector<Distance> all;
    for (const auto& p : peers) {
        // Peers the table refused are left out, because closest() can return only what is stored.
        if (table.find(p)) all.push_back(target.distance(Key::from_peer(p)));
    }
    std::sort(all.begin(), all.end());
    // Sorted order alone would not reveal a skipped entry. The last result must also be as far
    // away as the n-th smallest distance of all stored peers.
    EXPECT_EQ(target.distance(closest.back()->key), all[closest.size() - 1]);
}

// With a cap of 2, the addresses go from {1} to {1, 2} to {2, 3}: the third pushes out the oldest,
// yet is still reported as AddressAdded.
TEST(KadRoutingTable, KnownPeerGainsAddressesUpToTheCap) {
    RoutingTable table(PeerId::random(), RoutingTable::Config{.max_addresses = 2});
    const PeerId p = PeerId::random();
    const auto t0 = Clock::time_point{};
    EXPECT_EQ(table.add_address(p, addr(1), false, t0), RoutingTable::Outcome::Inserted);
    EXPECT_EQ(table.add_address(p, addr(1), false, t0), RoutingTable::Outcome::Unchanged);
    EXPECT_EQ(table.add_address(p, addr(2), false, t0), RoutingTable::Outcome::AddressAdded);
    EXPECT_EQ(table.add_address(p, addr(3), false, t0), RoutingTable::Outcome::AddressAdded);
    EXPECT_EQ(table.find(p)->addresses, (std::vector<Multiaddr>{addr(2), addr(3)}));
    EXPECT_TRUE(table.remove(p));
    EXPECT_FALSE(table.remove(p));
    EXPECT_EQ(table.find(p), nullptr);
}

// A full bucket: k connected entries refuse newcomers; a disconnected oldest entry lets one
// newcomer wait, and yields its place after the pending timeout unless it reconnects.
class FullBucket : public ::testing::Test {
  protected:
    static constexpr std::size_t k = 20;
    static constexpr unsigned bucket = 255;  // half of all peers fall here

    void SetUp() override {
        // Peers 0 to k - 1 fill the bucket in that order; peers[k] and peers[k + 1] stay outside
        // as newcomers.
        peers = peers_in_bucket(table, bucket, k + 2);
        for (std::size_t i = 0; i < k; ++i) {
            // All entries start connected, so a test must disconnect one before a newcomer can
            // wait.
            ASSERT_EQ(table.add_address(peers[i], addr(int(i)), true, t0),
                      RoutingTable::Outcome::Inserted);
        }
        ASSERT_EQ(table.bucket_size(bucket), k);
    }

    const Clock::time_point t0 = Clock::time_point{} + 1h;
    RoutingTable table{PeerId::random(), RoutingTable::Config{.k = k, .pending_timeout = 60s}};
    std::vector<PeerId> peers;
};

TEST_F(FullBucket, RefusesNewcomersWhileEveryEntryIsConnected) {
    EXPECT_EQ(table.add_address(peers[k], addr(100), true, t0), RoutingTable::Outcome::Full);
    EXPECT_EQ(table.find(peers[k]), nullptr);
    // A refused newcomer is not remembered, so even an hour later there is nothing to apply.
    EXPECT_TRUE(table.apply_pending(t0 + 1h).empty());
    EXPECT_EQ(table.bucket_size(bucket), k);
}

TEST_F(FullBucket, NewcomerReplacesTheOldestDisconnectedEntryAfterTheTimeout) {
    ASSERT_TRUE(table.set_connected(peers[3], false));
    ASSERT_TRUE(table.set_connected(peers[7], false));
    EXPECT_EQ(table.add_address(peers[k], addr(100), true, t0), RoutingTable::Outcome::Pending);
    // A waiting peer is visible through find_pending() only; it takes no place in the bucket yet.
    EXPECT_NE(table.find_pending(peers[k]), nullptr);
    // One pending slot per bucket.
    EXPECT_EQ(table.add_address(peers[k + 1], addr(101), true, t0), RoutingTable::Outcome::Full);

    // The timeout is inclusive: nothing happens at 59 seconds, and the swap takes place at exactly
    // 60.
    EXPECT_TRUE(table.apply_pending(t0 + 59s).empty());
    const auto done = table.apply_pending(t0 + 60s);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].inserted, peers[k]);
    EXPECT_EQ(done[0].evicted, peers[3]);  // disconnected first
    EXPECT_EQ(done[0].bucket, bucket);
    EXPECT_EQ(table.find(peers[3]), nullptr);
    ASSERT_NE(table.find(peers[k]), nullptr);
    // The address given when the peer was made pending is carried over into its entry.
    EXPECT_EQ(table.find(peers[k])->addresses, std::vector<Multiaddr>{addr(100)});
    EXPECT_EQ(table.bucket_size(bucket), k);
}

TEST_F(FullBucket, ReconnectedEntryKeepsItsPlace) {
    ASSERT_TRUE(table.set_connected(peers[0], false));
    // The newcomer itself may be disconnected; what lets it wait is the disconnected entry in the
    // bucket.
    EXPECT_EQ(table.add_address(peers[k], addr(100), false, t0), RoutingTable::Outcome::Pending);
    ASSERT_TRUE(table.set_connected(peers[0], true));
    // With every entry connected again, the expired wait ends in the newcomer being dropped, and
    // the pending slot is cleared as well.
    EXPECT_TRUE(table.apply_pending(t0 + 2min).empty());
    EXPECT_NE(table.find(peers[0]), nullptr);
    EXPECT_EQ(table.find(peers[k]), nullptr);
    EXPECT_EQ(table.find_pending(peers[k]), nullptr);
}

TEST_F(FullBucket, PendingPeerEntersFreedRoom) {
    ASSERT_TRUE(table.set_connected(peers[0], false));
    EXPECT_EQ(table.add_address(peers[k], addr(100), true, t0), RoutingTable::Outcome::Pending);
    // Leaves 19 of 20 places taken, so the newcomer enters without an eviction and the
    // disconnected peers[0] keeps its place.
    ASSERT_TRUE(table.remove(peers[5]));
    const auto done = table.apply_pending(t0 + 60s);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].evicted, std::nullopt);
    EXPECT_NE(table.find(peers[0]), nullptr);
    EXPECT_NE(table.find(peers[k]), nullptr);
}

}  // namespace
}  // namespace p2p::kad
