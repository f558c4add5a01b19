// The in-memory store of Kademlia records and provider records, with bounds on its size. No
// clock inside: every call that can meet an expired entry takes the current time, and expired
// entries are neither returned nor counted against the limits.
//
// Records are counted by publisher (for a record a peer PUT to us, that peer), so that no one
// peer takes the store from the others: each holds at most max_records_per_publisher, and when
// the store is full a newcomer's record takes the place of one of the publisher holding the
// most records, as long as that one holds more than the newcomer would. The node's own records
// (published by the local peer) have no quota and are never evicted.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <vector>

#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/protocols/kad/record.hpp"

namespace p2p::kad {

// A peer that says it can provide the content under `key`.
struct ProviderRecord {
    Bytes key;
    PeerId provider;
    std::vector<Multiaddr> addresses;
    std::optional<Record::Clock::time_point> expires;

    bool is_expired(Record::Clock::time_point now) const { return expires && now >= *expires; }
};

enum class StoreError {
    MaxRecords = 1,   // the store holds max_records records already
    ValueTooLarge,    // the value is longer than max_value_bytes
    MaxProvidedKeys,  // the store holds providers for max_provided_keys keys already
    MaxProviders,     // the key has max_providers_per_key providers, all closer to it
    MaxPerPublisher,  // the record's publisher holds max_records_per_publisher records already
};

const char* to_string(StoreError error);

struct StoreConfig {
    std::size_t max_records = 1024;               // default 1024
    std::size_t max_value_bytes = 65 * 1024;      // default 65 KiB
    std::size_t max_providers_per_key = 20;       // default 20 (the replication factor)
    std::size_t max_provided_keys = 1024;         // default 1024
    std::size_t max_records_per_publisher = 128;  // default 128 (an eighth of max_records)
};

class MemoryStore {
  public:
    using Clock = Record::Clock;

    // `local` is the node's own PeerId; the store belongs to that node.
    explicit MemoryStore(const PeerId& local) : MemoryStore(local, StoreConfig{}) {}
    MemoryStore(const PeerId& local, StoreConfig config);

    // Stores or replaces the record under its key.
    std::expected<void, StoreError> put(Record record, Clock::time_point now);
    // The live record under `key`, if any.
    std::optional<Record> get(ByteSpan key, Clock::time_point now) const;
    void remove(ByteSpan key);
    std::size_t record_count() const { return records_.size(); }
    // Records stored for `publisher` (none: records without a known publisher).
    std::size_t records_of(const std::optional<PeerId>& publisher) const;

    // Adds or refreshes a provider of `record.key`. When the key has its maximum of providers,
    // the one farthest from the key makes room for a closer newcomer.
    std::expected<void, StoreError> add_provider(ProviderRecord record, Clock::time_point now);
    // The live providers of `key`.
    std::vector<ProviderRecord> providers(ByteSpan key, Clock::time_point now) const;
    void remove_provider(ByteSpan key, const PeerId& provider);

    // Drops every expired record and provider.
    void remove_expired(Clock::time_point now);

    const PeerId& local_peer() const { return local_; }
    const StoreConfig& config() const { return config_; }

  private:
    PeerId local_;
    StoreConfig config_;
    bool counted(const std::optional<PeerId>& publisher) const { return publisher != local_; }
    void count_in(const Record& record);
    void count_out(const Record& record);
    // Makes room for a record of `publisher` in a full store by evicting one of the publisher
    // with the most records; false when no one holds more than the newcomer would.
    bool evict_for(const std::optional<PeerId>& publisher);
    void remove_expired_records(Clock::time_point now);

    std::map<Bytes, Record, std::less<>> records_;
    std::map<std::optional<PeerId>, std::size_t> per_publisher_;  // remote publishers only
    std::map<Bytes, std::vector<ProviderRecord>, std::less<>> providers_;
};

}  // namespace p2p::kad
