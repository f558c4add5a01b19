// The Kademlia routing table: 256 k-buckets around the local key, bucket i holding the peers at
// XOR distance [2^i, 2^(i+1)). No I/O and no clock: callers pass the current time.
//
// Each bucket keeps at most k entries, least recently seen first; entries that are disconnected
// stand before the connected ones. When a bucket is full and its oldest entry is disconnected, a
// newcomer waits in the bucket's single pending slot and takes that entry's place once the
// pending timeout has passed, unless the old entry reconnected meanwhile. When every entry is
// connected (or the pending slot is taken), the newcomer is refused: long-lived peers win.
//
// An entry whose peer failed (a request or a dial) leaves through evict(); its bucket's pending
// peer takes the room at once. Entries also carry whether their peer was reachable when last
// seen: connected now, or its connection ended for idleness. An entry that is not reachable is
// one to check before it is handed out to others (the behaviour decides how).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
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
    // Reachable when last seen: true while connected and after an idle end of the connection;
    // false after any other end (the peer may have left) and for a peer added unconnected.
    bool reachable = false;
};

class RoutingTable {
  public:
    static constexpr std::size_t bucket_count = 256;

    struct Config {
        std::size_t k = 20;  // bucket size (replication factor)
        Clock::duration pending_timeout = std::chrono::seconds(60);
        std::size_t max_addresses = 16;  // per entry; the oldest goes first
    };

    enum class Outcome {
        Inserted,      // a new entry
        AddressAdded,  // the peer was known; the address is new
        Unchanged,     // nothing in the table changed (known address, or the local peer)
        Pending,       // the peer waits in the full bucket's pending slot
        Full,          // the bucket is full of connected peers or its pending slot is taken
    };

    // A pending peer that entered its bucket (see apply_pending), in the place of a
    // disconnected entry or in room that became free.
    struct Replacement {
        PeerId inserted;
        std::optional<PeerId> evicted;
        unsigned bucket;
    };

    // What evict() did: the entry left its bucket, and the bucket's pending peer (if there was
    // one) came in.
    struct Eviction {
        unsigned bucket;
        std::optional<PeerId> replacement;
    };

    explicit RoutingTable(const PeerId& local) : RoutingTable(local, Config{}) {}
    RoutingTable(const PeerId& local, Config config);

    // Records that `peer` is reachable at `address`, inserting it when absent. `connected` is
    // the peer's connection state as the caller knows it.
    Outcome add_address(const PeerId& peer, const Multiaddr& address, bool connected,
                        Clock::time_point now);
    // Updates the connection state of a present (or pending) peer; false when it is unknown.
    // A connected peer is reachable too; a disconnected one keeps its reachable flag.
    bool set_connected(const PeerId& peer, bool connected);
    // Sets the reachable flag of a present (or pending) peer; false when it is unknown.
    bool set_reachable(const PeerId& peer, bool reachable);
    // Removes an entry (or a pending peer); false when it was not there.
    bool remove(const PeerId& peer);
    // Removes `peer`'s entry because the peer failed; the bucket's pending peer, if any, takes
    // the room at once, whatever its timeout. Nothing when `peer` had no entry (a pending `peer`
    // is dropped).
    std::optional<Eviction> evict(const PeerId& peer);
    // Forgets one address of an entry; true when it was there. An entry keeps at least the
    // addresses it has left: callers evict an entry whose last address failed.
    bool remove_address(const PeerId& peer, const Multiaddr& address);
    // Moves every pending peer whose timeout has passed into its bucket, if it still has a
    // disconnected entry to replace (or free room); returns the replacements made.
    std::vector<Replacement> apply_pending(Clock::time_point now);

    const Entry* find(const PeerId& peer) const;
    // The pending peer of `peer`'s bucket when it is `peer`, else nothing.
    const Entry* find_pending(const PeerId& peer) const;
    // Up to `count` entries, closest to `target` first; with `keep`, only entries it accepts.
    std::vector<const Entry*> closest(const Key& target, std::size_t count,
                                      const std::function<bool(const Entry&)>& keep = {}) const;
    // The entry of bucket `bucket` that a pending peer would replace: its longest-disconnected
    // entry, or else its least recently seen one; nothing for an empty bucket.
    const Entry* oldest(unsigned bucket) const;
    // The lowest bucket index that holds an entry (the bucket of our closest neighbour).
    std::optional<unsigned> closest_bucket() const;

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
    // The entry of `peer`, or its pending entry when `or_pending`; nullptr when absent.
    Entry* entry_of(const PeerId& peer, bool or_pending);
    void add_to(Entry& entry, const Multiaddr& address);
    std::optional<Replacement> apply_pending(unsigned index, Clock::time_point now);

    PeerId local_;
    Key local_key_;
    Config config_;
    std::array<Bucket, bucket_count> buckets_;
};

}  // namespace p2p::kad
