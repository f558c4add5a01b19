#include "p2p/protocols/kad/record_store.hpp"

#include <algorithm>

#include "p2p/protocols/kad/key.hpp"

namespace p2p::kad {
namespace {

Bytes to_bytes(ByteSpan span) {
    return Bytes(span.begin(), span.end());
}

}  // namespace

const char* to_string(StoreError error) {
    switch (error) {
        case StoreError::MaxRecords:
            return "the record store is full";
        case StoreError::ValueTooLarge:
            return "the record's value is too large";
        case StoreError::MaxProvidedKeys:
            return "the store holds providers for too many keys";
        case StoreError::MaxProviders:
            return "the key has too many providers";
        case StoreError::MaxPerPublisher:
            return "the publisher holds its quota of records";
    }
    return "unknown record store error";
}

MemoryStore::MemoryStore(const PeerId& local, StoreConfig config)
    : local_(local), config_(config) {}

std::size_t MemoryStore::records_of(const std::optional<PeerId>& publisher) const {
    auto it = per_publisher_.find(publisher);
    return it == per_publisher_.end() ? 0 : it->second;
}

void MemoryStore::count_in(const Record& record) {
    if (counted(record.publisher)) ++per_publisher_[record.publisher];
}

void MemoryStore::count_out(const Record& record) {
    if (!counted(record.publisher)) return;
    auto it = per_publisher_.find(record.publisher);
    if (it != per_publisher_.end() && --it->second == 0) per_publisher_.erase(it);
}

bool MemoryStore::evict_for(const std::optional<PeerId>& publisher) {
    const std::size_t newcomer = counted(publisher) ? records_of(publisher) + 1 : 0;
    auto largest = per_publisher_.end();
    for (auto it = per_publisher_.begin(); it != per_publisher_.end(); ++it) {
        if (it->first != publisher &&
            (largest == per_publisher_.end() || it->second > largest->second))
            largest = it;
    }
    if (largest == per_publisher_.end() || largest->second <= newcomer) return false;
    // Of that publisher's records, the one closest to its expiry goes (one without goes last).
    auto victim = records_.end();
    for (auto it = records_.begin(); it != records_.end(); ++it) {
        if (it->second.publisher != largest->first) continue;
        if (victim == records_.end() ||
            (it->second.expires &&
             (!victim->second.expires || *it->second.expires < *victim->second.expires)))
            victim = it;
    }
    if (victim == records_.end()) return false;
    count_out(victim->second);
    records_.erase(victim);
    return true;
}

std::expected<void, StoreError> MemoryStore::put(Record record, Clock::time_point now) {
    if (record.value.size() > config_.max_value_bytes) {
        return std::unexpected(StoreError::ValueTooLarge);
    }
    const bool quota = counted(record.publisher);
    auto it = records_.find(record.key);
    if (it != records_.end()) {
        if (quota && it->second.publisher != record.publisher &&
            records_of(record.publisher) >= config_.max_records_per_publisher) {
            return std::unexpected(StoreError::MaxPerPublisher);
        }
        count_out(it->second);
        count_in(record);
        it->second = std::move(record);
        return {};
    }
    if (quota && records_of(record.publisher) >= config_.max_records_per_publisher) {
        return std::unexpected(StoreError::MaxPerPublisher);
    }
    if (records_.size() >= config_.max_records) {
        remove_expired_records(now);
        if (records_.size() >= config_.max_records && !evict_for(record.publisher)) {
            return std::unexpected(StoreError::MaxRecords);
        }
    }
    count_in(record);
    Bytes key = record.key;
    records_.emplace(std::move(key), std::move(record));
    return {};
}

std::optional<Record> MemoryStore::get(ByteSpan key, Clock::time_point now) const {
    auto it = records_.find(to_bytes(key));
    if (it == records_.end() || it->second.is_expired(now)) return std::nullopt;
    return it->second;
}

void MemoryStore::remove(ByteSpan key) {
    auto it = records_.find(to_bytes(key));
    if (it == records_.end()) return;
    count_out(it->second);
    records_.erase(it);
}

void MemoryStore::remove_expired_records(Clock::time_point now) {
    for (auto it = records_.begin(); it != records_.end();) {
        if (!it->second.is_expired(now)) {
            ++it;
            continue;
        }
        count_out(it->second);
        it = records_.erase(it);
    }
}

std::expected<void, StoreError> MemoryStore::add_provider(ProviderRecord record,
                                                          Clock::time_point now) {
    auto it = providers_.find(record.key);
    if (it == providers_.end()) {
        if (providers_.size() >= config_.max_provided_keys) {
            remove_expired(now);
            if (providers_.size() >= config_.max_provided_keys) {
                return std::unexpected(StoreError::MaxProvidedKeys);
            }
        }
        Bytes key = record.key;
        providers_[std::move(key)].push_back(std::move(record));
        return {};
    }
    auto& list = it->second;
    std::erase_if(list, [&](const ProviderRecord& p) { return p.is_expired(now); });
    auto same = std::find_if(list.begin(), list.end(), [&](const ProviderRecord& p) {
        return p.provider == record.provider;
    });
    if (same != list.end()) {
        *same = std::move(record);
        return {};
    }
    if (list.size() < config_.max_providers_per_key) {
        list.push_back(std::move(record));
        return {};
    }
    const Key target = Key::from_bytes(record.key);
    auto farthest = std::max_element(list.begin(), list.end(), [&](const auto& a, const auto& b) {
        return target.distance(Key::from_peer(a.provider)) <
               target.distance(Key::from_peer(b.provider));
    });
    if (target.distance(Key::from_peer(record.provider)) >=
        target.distance(Key::from_peer(farthest->provider))) {
        return std::unexpected(StoreError::MaxProviders);
    }
    *farthest = std::move(record);
    return {};
}

std::vector<ProviderRecord> MemoryStore::providers(ByteSpan key, Clock::time_point now) const {
    std::vector<ProviderRecord> out;
    auto it = providers_.find(to_bytes(key));
    if (it == providers_.end()) return out;
    for (const auto& p : it->second) {
        if (!p.is_expired(now)) out.push_back(p);
    }
    return out;
}

void MemoryStore::remove_provider(ByteSpan key, const PeerId& provider) {
    auto it = providers_.find(to_bytes(key));
    if (it == providers_.end()) return;
    std::erase_if(it->second, [&](const ProviderRecord& p) { return p.provider == provider; });
    if (it->second.empty()) providers_.erase(it);
}

void MemoryStore::remove_expired(Clock::time_point now) {
    remove_expired_records(now);
    for (auto it = providers_.begin(); it != providers_.end();) {
        std::erase_if(it->second, [&](const ProviderRecord& p) { return p.is_expired(now); });
        it = it->second.empty() ? providers_.erase(it) : std::next(it);
    }
}

}  // namespace p2p::kad
