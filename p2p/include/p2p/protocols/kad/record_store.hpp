// The in-memory store of Kademlia records and provider records, with bounds on its size. No
// clock inside: every call that can meet an expired entry takes the current time, and expired
// entries are neither returned nor counted against the limits.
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
    MaxRecords = 1,    // the store holds max_records records already
    ValueTooLarge,     // the value is longer than max_value_bytes
    MaxProvidedKeys,   // the store holds providers for max_provided_keys keys already
    MaxProviders,      // the key has max_providers_per_key providers, all closer to it
};

const char* to_string(StoreError error);

struct StoreConfig {
    std::size_t max_records = 1024;            // default 1024
    std::size_t max_value_bytes = 65 * 1024;   // default 65 KiB
    std::size_t max_providers_per_key = 20;    // default 20 (the replication factor)
    std::size_t max_provided_keys = 1024;      // default 1024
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
    std::map<Bytes, Record, std::less<>> records_;
    std::map<Bytes, std::vector<ProviderRecord>, std::less<>> providers_;
};

}  // namespace p2p::kad
