#include "p2p/protocols/kad/routing_table.hpp"

#include <algorithm>

namespace p2p::kad {
namespace {

std::vector<Entry>::iterator first_connected(std::vector<Entry>& entries) {
    return std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return e.connected; });
}

}  // namespace

RoutingTable::RoutingTable(const PeerId& local, Config config)
    : local_(local), local_key_(Key::from_peer(local)), config_(config) {}

std::optional<unsigned> RoutingTable::bucket_of(const PeerId& peer) const {
    return local_key_.distance(Key::from_peer(peer)).bucket_index();
}

// Connected entries go to the end (most recently seen); disconnected ones to the end of the
// disconnected part, so the front is always the longest-disconnected entry.
void RoutingTable::place(Bucket& bucket, Entry entry) {
    if (entry.connected) {
        bucket.entries.push_back(std::move(entry));
    } else {
        bucket.entries.insert(first_connected(bucket.entries), std::move(entry));
    }
}

void RoutingTable::add_to(Entry& entry, const Multiaddr& address) {
    entry.addresses.push_back(address);
    if (entry.addresses.size() > config_.max_addresses)
        entry.addresses.erase(entry.addresses.begin());
}

RoutingTable::Outcome RoutingTable::add_address(const PeerId& peer, const Multiaddr& address,
                                                bool connected, Clock::time_point now) {
    const auto index = bucket_of(peer);
    if (!index) return Outcome::Unchanged;
    apply_pending(*index, now);
    Bucket& bucket = buckets_[*index];

    auto it = std::find_if(bucket.entries.begin(), bucket.entries.end(),
                           [&](const Entry& e) { return e.peer == peer; });
    if (it != bucket.entries.end()) {
        const bool known =
            std::find(it->addresses.begin(), it->addresses.end(), address) != it->addresses.end();
        if (connected && !it->connected) set_connected(peer, true);
        if (known) return Outcome::Unchanged;
        auto again = std::find_if(bucket.entries.begin(), bucket.entries.end(),
                                  [&](const Entry& e) { return e.peer == peer; });
        add_to(*again, address);
        return Outcome::AddressAdded;
    }
    if (bucket.pending && bucket.pending->entry.peer == peer) {
        Entry& pending = bucket.pending->entry;
        if (std::find(pending.addresses.begin(), pending.addresses.end(), address) ==
            pending.addresses.end()) {
            add_to(pending, address);
        }
        pending.connected = pending.connected || connected;
        pending.reachable = pending.reachable || connected;
        return Outcome::Pending;
    }

    Entry entry{peer, Key::from_peer(peer), {address}, connected, connected};
    if (bucket.entries.size() < config_.k) {
        place(bucket, std::move(entry));
        return Outcome::Inserted;
    }
    if (!bucket.pending && !bucket.entries.front().connected) {
        bucket.pending = Pending{std::move(entry), now + config_.pending_timeout};
        return Outcome::Pending;
    }
    return Outcome::Full;
}

bool RoutingTable::set_connected(const PeerId& peer, bool connected) {
    const auto index = bucket_of(peer);
    if (!index) return false;
    Bucket& bucket = buckets_[*index];
    auto it = std::find_if(bucket.entries.begin(), bucket.entries.end(),
                           [&](const Entry& e) { return e.peer == peer; });
    if (it == bucket.entries.end()) {
        if (bucket.pending && bucket.pending->entry.peer == peer) {
            bucket.pending->entry.connected = connected;
            if (connected) bucket.pending->entry.reachable = true;
            return true;
        }
        return false;
    }
    Entry entry = std::move(*it);
    bucket.entries.erase(it);
    entry.connected = connected;
    if (connected) entry.reachable = true;
    place(bucket, std::move(entry));
    return true;
}

bool RoutingTable::set_reachable(const PeerId& peer, bool reachable) {
    Entry* entry = entry_of(peer, true);
    if (!entry) return false;
    entry->reachable = reachable;
    return true;
}

std::optional<RoutingTable::Eviction> RoutingTable::evict(const PeerId& peer) {
    const auto index = bucket_of(peer);
    if (!index) return std::nullopt;
    Bucket& bucket = buckets_[*index];
    if (bucket.pending && bucket.pending->entry.peer == peer) {
        bucket.pending.reset();
        return std::nullopt;
    }
    auto it = std::find_if(bucket.entries.begin(), bucket.entries.end(),
                           [&](const Entry& e) { return e.peer == peer; });
    if (it == bucket.entries.end()) return std::nullopt;
    bucket.entries.erase(it);
    Eviction done{*index, std::nullopt};
    if (bucket.pending) {
        done.replacement = bucket.pending->entry.peer;
        place(bucket, std::move(bucket.pending->entry));
        bucket.pending.reset();
    }
    return done;
}

bool RoutingTable::remove_address(const PeerId& peer, const Multiaddr& address) {
    Entry* entry = entry_of(peer, false);
    if (!entry) return false;
    auto it = std::find(entry->addresses.begin(), entry->addresses.end(), address);
    if (it == entry->addresses.end()) return false;
    entry->addresses.erase(it);
    return true;
}

bool RoutingTable::remove(const PeerId& peer) {
    const auto index = bucket_of(peer);
    if (!index) return false;
    Bucket& bucket = buckets_[*index];
    if (bucket.pending && bucket.pending->entry.peer == peer) {
        bucket.pending.reset();
        return true;
    }
    auto it = std::find_if(bucket.entries.begin(), bucket.entries.end(),
                           [&](const Entry& e) { return e.peer == peer; });
    if (it == bucket.entries.end()) return false;
    bucket.entries.erase(it);
    return true;
}

std::optional<RoutingTable::Replacement> RoutingTable::apply_pending(unsigned index,
                                                                     Clock::time_point now) {
    Bucket& bucket = buckets_[index];
    if (!bucket.pending || now < bucket.pending->deadline) return std::nullopt;
    Entry entry = std::move(bucket.pending->entry);
    bucket.pending.reset();
    if (bucket.entries.size() < config_.k) {
        PeerId inserted = entry.peer;
        place(bucket, std::move(entry));
        return Replacement{std::move(inserted), std::nullopt, index};
    }
    if (bucket.entries.front().connected) return std::nullopt;  // the old entry came back
    PeerId evicted = bucket.entries.front().peer;
    bucket.entries.erase(bucket.entries.begin());
    PeerId inserted = entry.peer;
    place(bucket, std::move(entry));
    return Replacement{std::move(inserted), std::move(evicted), index};
}

std::vector<RoutingTable::Replacement> RoutingTable::apply_pending(Clock::time_point now) {
    std::vector<Replacement> done;
    for (unsigned i = 0; i < bucket_count; ++i) {
        if (auto r = apply_pending(i, now)) done.push_back(std::move(*r));
    }
    return done;
}

Entry* RoutingTable::entry_of(const PeerId& peer, bool or_pending) {
    const auto index = bucket_of(peer);
    if (!index) return nullptr;
    Bucket& bucket = buckets_[*index];
    for (Entry& e : bucket.entries) {
        if (e.peer == peer) return &e;
    }
    if (or_pending && bucket.pending && bucket.pending->entry.peer == peer) {
        return &bucket.pending->entry;
    }
    return nullptr;
}

const Entry* RoutingTable::find(const PeerId& peer) const {
    const auto index = bucket_of(peer);
    if (!index) return nullptr;
    for (const Entry& e : buckets_[*index].entries) {
        if (e.peer == peer) return &e;
    }
    return nullptr;
}

const Entry* RoutingTable::find_pending(const PeerId& peer) const {
    const auto index = bucket_of(peer);
    if (!index) return nullptr;
    const auto& pending = buckets_[*index].pending;
    return pending && pending->entry.peer == peer ? &pending->entry : nullptr;
}

std::vector<const Entry*> RoutingTable::closest(
    const Key& target, std::size_t count, const std::function<bool(const Entry&)>& keep) const {
    std::vector<std::pair<Distance, const Entry*>> all;
    for (const Bucket& b : buckets_) {
        for (const Entry& e : b.entries) {
            if (!keep || keep(e)) all.emplace_back(target.distance(e.key), &e);
        }
    }
    const std::size_t n = std::min(count, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const Entry*> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(all[i].second);
    return out;
}

const Entry* RoutingTable::oldest(unsigned bucket) const {
    const auto& entries = buckets_[bucket].entries;
    return entries.empty() ? nullptr : &entries.front();
}

std::optional<unsigned> RoutingTable::closest_bucket() const {
    for (unsigned i = 0; i < bucket_count; ++i) {
        if (!buckets_[i].entries.empty()) return i;
    }
    return std::nullopt;
}

std::size_t RoutingTable::size() const {
    std::size_t n = 0;
    for (const Bucket& b : buckets_) n += b.entries.size();
    return n;
}

bool RoutingTable::has_pending() const {
    return std::any_of(buckets_.begin(), buckets_.end(),
                       [](const Bucket& b) { return b.pending.has_value(); });
}

}  // namespace p2p::kad
