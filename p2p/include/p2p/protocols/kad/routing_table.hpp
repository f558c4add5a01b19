// The Kademlia routing table: 256 k-buckets around the local key, bucket i holding the peers at
// XOR distance [2^i, 2^(i+1)). No I/O and no clock: callers pass the current time.
//
// Each bucket keeps at most k entries, least recently seen first; entries that are disconnected
// stand before the connected ones. When a bucket is full and its oldest entry is disconnected, a
// newcomer waits in the bucket's single pending slot and takes that entry's place once the
// pending timeout has passed, unless the old entry reconnected meanwhile. When every entry is
// connected (or the pending slot is taken), the newcomer is refused: long-lived peers win.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/protocols/kad/key.hpp"

namespace p2p::kad {

using Clock = std::chrono::steady_clock;

struct Entry {
    PeerId peer;
    Key key;
    std::vector<Multiaddr> addresses;  // oldest first, at most Config::max_addresses
    bool connected = false;
};

class RoutingTable {
public:
    static constexpr std::size_t bucket_count = 256;

    struct Config {
        std::size_t k = 20;                                  // bucket size (replication factor)
        Clock::duration pending_timeout = std::chrono::seconds(60);
        std::size_t max_addresses = 16;                      // per entry; the oldest goes first
    };

    enum class Outcome {
        Inserted,       // a new entry
        AddressAdded,   // the peer was known; the address is new
        Unchanged,      // nothing in the table changed (known address, or the local peer)
        Pending,        // the peer waits in the full bucket's pending slot
        Full,           // the bucket is full of connected peers or its pending slot is taken
    };

    // A pending peer that entered its bucket (see apply_pending), in the place of a
    // disconnected entry or in room that became free.
    struct Replacement {
        PeerId inserted;
        std::optional<PeerId> evicted;
        unsigned bucket;
    };

    explicit RoutingTable(const PeerId& local) : RoutingTable(local, Config{}) {}
    RoutingTable(const PeerId& local, Config config);

    // Records that `peer` is reachable at `address`, inserting it when absent. `connected` is
    // the peer's connection state as the caller knows it.
    Outcome add_address(const PeerId& peer, const Multiaddr& address, bool connected,
                        Clock::time_point now);
    // Updates the connection state of a present (or pending) peer; false when it is unknown.
    bool set_connected(const PeerId& peer, bool connected);
    // Removes an entry (or a pending peer); false when it was not there.
    bool remove(const PeerId& peer);
    // Moves every pending peer whose timeout has passed into its bucket, if it still has a
    // disconnected entry to replace (or free room); returns the replacements made.
    std::vector<Replacement> apply_pending(Clock::time_point now);

    const Entry* find(const PeerId& peer) const;
    // The pending peer of `peer`'s bucket when it is `peer`, else nothing.
    const Entry* find_pending(const PeerId& peer) const;
    // Up to `count` entries, closest to `target` first.
    std::vector<const Entry*> closest(const Key& target, std::size_t count) const;

    // The bucket a peer falls into; nothing for the local peer itself.
    std::optional<unsigned> bucket_of(const PeerId& peer) const;
    std::size_t bucket_size(unsigned bucket) const { return buckets_[bucket].entries.size(); }
    std::size_t size() const;
    // True while some bucket has a pending peer.
    bool has_pending() const;
    const Key& local_key() const { return local_key_; }

private:
    struct Pending {
        Entry entry;
        Clock::time_point deadline;
    };
    struct Bucket {
        std::vector<Entry> entries;
        std::optional<Pending> pending;
    };

    void place(Bucket& bucket, Entry entry);
    void add_to(Entry& entry, const Multiaddr& address);
    std::optional<Replacement> apply_pending(unsigned index, Clock::time_point now);

    PeerId local_;
    Key local_key_;
    Config config_;
    std::array<Bucket, bucket_count> buckets_;
};

}  // namespace p2p::kad
