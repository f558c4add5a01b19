/*
 * Drives MemoryStore through its limits and its eviction and expiry rules, for records and for
 * provider entries. Time is an argument to the calls that depend on it, so expiry is tested by
 * passing later instants and no test waits. Each test builds its own store with small limits and
 * then issues puts in a fixed order, where each step relies on what the earlier ones left behind.
 * Refusals come back as a StoreError in the result, and the tests compare the exact value because
 * several limits can be reached at once.
 */
#include "p2p/protocols/kad/record_store.hpp"

#include <gtest/gtest.h>

#include "p2p/protocols/kad/key.hpp"

namespace p2p::kad {
namespace {

using namespace std::chrono_literals;
using Clock = MemoryStore::Clock;

Bytes b(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Builds a record with no publisher. The parentheses around value_size and 'v' pick the
// count-and-fill constructor; braces would be read as a list of byte values.
Record record(std::string_view key, std::size_t value_size,
              std::optional<Clock::time_point> expires = std::nullopt) {
    Record r(b(key), Bytes(value_size, 'v'));
    r.expires = expires;
    return r;
}

// Base instant for the tests in this file; times are written as offsets from it.
const Clock::time_point t0 = Clock::time_point{} + 1h;

// Cases share one store and must stay in order: /a/1 and /a/3 fill both slots, /a/2 is refused for
// its 9 bytes and takes no slot, /a/4 then finds the store full, and the second /a/1 replaces in
// place, so the count stays at 2.
TEST(KadMemoryStore, EnforcesRecordLimits) {
    MemoryStore store(PeerId::random(), StoreConfig{.max_records = 2, .max_value_bytes = 8});
    const struct {
        const char* what;
        Record record;
        std::optional<StoreError> error;
    } cases[] = {
        {"value at the limit", record("/a/1", 8), std::nullopt},
        {"value over the limit", record("/a/2", 9), StoreError::ValueTooLarge},
        {"second record", record("/a/3", 1), std::nullopt},
        {"third record", record("/a/4", 1), StoreError::MaxRecords},
        {"replacing a stored key at the limit", record("/a/1", 2), std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = store.put(c.record, t0);
        if (c.error) {
            // Fatal on purpose: the next line reads error(), which only makes sense on a refused
            // put.
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), *c.error) << c.what;
        } else {
            EXPECT_TRUE(r) << c.what;
        }
    }
    EXPECT_EQ(store.record_count(), 2u);
    // Two bytes instead of the original eight show that the replacement was stored and not merely
    // accepted.
    EXPECT_EQ(store.get(b("/a/1"), t0)->value.size(), 2u);
    EXPECT_FALSE(store.get(b("/a/2"), t0));
    EXPECT_STREQ(to_string(StoreError::MaxRecords), "the record store is full");
}

// Like record(), but with a publisher, so that the record counts against that peer's quota.
Record from(const PeerId& publisher, std::string_view key,
            std::optional<Clock::time_point> expires = {}) {
    Record r = record(key, 1, expires);
    r.publisher = publisher;
    return r;
}

// Traces who pays when the store is full. a reaches 3 and b adds 1, which makes 4; b's second
// record displaces /a/2, leaving 2 and 2; c and the local node then displace one record each, so
// the count stays at 4 to the end.
TEST(KadMemoryStore, EachPublisherHasAQuotaAndANewcomerFindsRoom) {
    const PeerId local = PeerId::random(), a = PeerId::random(), b2 = PeerId::random(),
                 c = PeerId::random();
    // The quota is below the capacity, so a's fourth record is refused while one slot is still
    // free, which separates MaxPerPublisher from MaxRecords.
    MemoryStore store(local, StoreConfig{.max_records = 4, .max_records_per_publisher = 3});
    const struct {
        const char* what;
        Record record;
        std::optional<StoreError> error;
    } cases[] = {
        {"a: 1", from(a, "/a/1", t0 + 30s), std::nullopt},
        {"a: 2", from(a, "/a/2", t0 + 10s), std::nullopt},
        {"a: 3, its quota", from(a, "/a/3", t0 + 20s), std::nullopt},
        {"a: one past its quota", from(a, "/a/4"), StoreError::MaxPerPublisher},
        {"a replaces its own record at its quota", from(a, "/a/1", t0 + 30s), std::nullopt},
        {"b: fills the store", from(b2, "/b/1"), std::nullopt},
        // Full: b holds 1 and would hold 2, a holds 3: a's record closest to expiry (/a/2) goes.
        {"b: evicts one of a's", from(b2, "/b/2"), std::nullopt},
        // Now a 2, b 2: c would hold 1, so one of the largest goes again.
        {"c: evicts one of the largest", from(c, "/c/1"), std::nullopt},
        {"the node's own record always finds room", from(local, "/self/1"), std::nullopt},
    };
    for (const auto& e : cases) {
        auto r = store.put(e.record, t0);
        if (e.error) {
            ASSERT_FALSE(r) << e.what;
            EXPECT_EQ(r.error(), *e.error) << e.what;
        } else {
            EXPECT_TRUE(r) << e.what;
        }
    }
    EXPECT_EQ(store.record_count(), 4u);
    EXPECT_FALSE(store.get(b("/a/2"), t0));  // the first eviction's victim
    // c's only record must also survive the eviction that the local node's put caused after it.
    EXPECT_TRUE(store.get(b("/c/1"), t0));
    EXPECT_TRUE(store.get(b("/self/1"), t0));
    EXPECT_EQ(store.records_of(local), 0u);  // the node's own records are not counted
    EXPECT_STREQ(to_string(StoreError::MaxPerPublisher),
                 "the publisher holds its quota of records");
}

// With the quota equal to the capacity, one publisher can fill the store alone, and both limits
// are reached together.
TEST(KadMemoryStore, AFullStoreOfOnePublisherRefusesThatPublisherOnly) {
    const PeerId a = PeerId::random(), other = PeerId::random();
    MemoryStore store(PeerId::random(),
                      StoreConfig{.max_records = 3, .max_records_per_publisher = 3});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.put(from(a, "/a/" + std::to_string(i)), t0));
    // The store is full as well, but the quota error is the one reported, and none of a's own
    // records is evicted to make room.
    EXPECT_EQ(store.put(from(a, "/a/9"), t0).error(), StoreError::MaxPerPublisher);
    // other would hold 1 against a's 3, so one of a's records gives way and a drops to 2.
    ASSERT_TRUE(store.put(from(other, "/o/1"), t0));
    EXPECT_EQ(store.records_of(a), 2u);
    // Both now hold what is fair: a second record of `other` would leave a no more than it.
    EXPECT_EQ(store.put(from(other, "/o/2"), t0).error(), StoreError::MaxRecords);
    // Removal and expiry give the count back.
    store.remove(b("/o/1"));
    EXPECT_EQ(store.records_of(other), 0u);
    // After the removal only 2 of 3 slots are taken, so this put needs no eviction.
    ASSERT_TRUE(store.put(from(other, "/o/3", t0 + 1s), t0));
    store.remove_expired(t0 + 1s);
    EXPECT_EQ(store.records_of(other), 0u);
    // What remains are a's two records, which carry no expiry and so outlast remove_expired().
    EXPECT_EQ(store.record_count(), 2u);
}

// With a single slot, a put succeeds only if the old record has expired at the time passed in,
// even when remove_expired() was not called first.
TEST(KadMemoryStore, ExpiredRecordsVanishAndFreeRoom) {
    MemoryStore store(PeerId::random(), StoreConfig{.max_records = 1});
    ASSERT_TRUE(store.put(record("/k/old", 1, t0 + 10s), t0));
    EXPECT_TRUE(store.get(b("/k/old"), t0 + 9s));
    EXPECT_FALSE(store.get(b("/k/old"), t0 + 10s));  // expiry is inclusive
    // One second before expiry the old record still holds the slot, and neither record has a
    // publisher to weigh against the other.
    EXPECT_FALSE(store.put(record("/k/new", 1), t0 + 9s));
    EXPECT_TRUE(store.put(record("/k/new", 1), t0 + 10s));  // the expired one made room
    EXPECT_EQ(store.record_count(), 1u);

    // Stores the same key again to give it an expiry; a full store does not block a replacement.
    ASSERT_TRUE(store.put(record("/k/new", 1, t0 + 20s), t0 + 10s));
    store.remove_expired(t0 + 19s);
    EXPECT_EQ(store.record_count(), 1u);
    store.remove_expired(t0 + 20s);
    EXPECT_EQ(store.record_count(), 0u);
    store.remove(b("/k/none"));  // removing an absent key is harmless
}

// Provider entries have two separate limits: how many peers a key keeps, decided by distance to
// the key, and how many different keys have providers at all.
TEST(KadMemoryStore, ProvidersAreBoundedPerKeyAndInKeys) {
    MemoryStore store(PeerId::random(),
                      StoreConfig{.max_providers_per_key = 3, .max_provided_keys = 2});
    const Bytes key = b("/providers/x");
    const Key target = Key::from_bytes(key);
    std::vector<PeerId> peers;
    for (int i = 0; i < 8; ++i) peers.push_back(PeerId::random());
    // After sorting, index 0 is the peer closest to the key and index 7 the farthest, so the
    // indices below can be read as ranks.
    std::sort(peers.begin(), peers.end(), [&](const PeerId& x, const PeerId& y) {
        return target.distance(Key::from_peer(x)) < target.distance(Key::from_peer(y));
    });
    // The three farthest fill the key; a farther one is refused, a closer one evicts the
    // farthest, and a known provider refreshes its entry.
    for (int i : {5, 6, 7}) ASSERT_TRUE(store.add_provider({key, peers[i], {}, t0 + 1h}, t0));
    // The key is already full with 5, 6 and 7, so success here means that the existing entry was
    // updated and no fourth was added.
    EXPECT_TRUE(store.add_provider({key, peers[7], {}, t0 + 2h}, t0));  // a refresh
    ASSERT_TRUE(store.add_provider({key, peers[0], {}, t0 + 1h}, t0));
    auto list = store.providers(key, t0);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_TRUE(std::none_of(list.begin(), list.end(),
                             [&](const auto& p) { return p.provider == peers[7]; }));
    // The key now holds 0, 5 and 6, all closer than 7, so the peer that was evicted cannot come
    // back.
    auto refused = store.add_provider({key, peers[7], {}, t0 + 1h}, t0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), StoreError::MaxProviders);

    // Second and last key allowed; the next call fails on the number of keys although /providers/z
    // has no providers yet.
    ASSERT_TRUE(store.add_provider({b("/providers/y"), peers[1], {}, t0 + 1h}, t0));
    auto third = store.add_provider({b("/providers/z"), peers[1], {}, t0 + 1h}, t0);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error(), StoreError::MaxProvidedKeys);

    // Expired providers are not returned, and their keys make room.
    EXPECT_TRUE(store.providers(b("/providers/y"), t0 + 1h).empty());
    // By t0 + 3h the entries of both earlier keys are past their t0 + 1h expiry. This entry has no
    // expiry, so the empty list below can only come from remove_provider().
    EXPECT_TRUE(store.add_provider({b("/providers/z"), peers[1], {}, std::nullopt}, t0 + 3h));
    store.remove_provider(b("/providers/z"), peers[1]);
    EXPECT_TRUE(store.providers(b("/providers/z"), t0 + 3h).empty());
}

}  // namespace
}  // namespace p2p::kad
