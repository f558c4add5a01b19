/*
 * Publishes a node's shard announcement to the Kademlia DHT and reads the announcements of a
 * cluster back into a KademliaShardDiscovery. Publishing stores the same bytes under the shard's
 * key and under a key of the provider's own, and registers the node as a provider of the shard.
 * Reading goes the opposite way: providers and plain record of each shard, then each provider's
 * own record, then the plain record as a fallback. Queries are started in groups and awaited
 * afterwards, so they overlap. Their results arrive through KadQueries, which the event loop must
 * keep feeding while these coroutines are suspended.
 */
#include "varnel/shard_directory.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "varnel/json.hpp"

namespace varnel::shard_directory {
namespace {

using p2p::kad::OutboundQueryProgressed;

// Provider records asked for at once; more wait for the next batch.
constexpr std::size_t max_queries_at_once = 32;
// Most shards a cluster read covers (a count learnt from an announcement is a peer's word).
constexpr std::uint32_t max_shards_read = max_total_shards;

p2p::Bytes key_bytes(const std::string& key) {
    return p2p::Bytes(key.begin(), key.end());
}

std::string query_error(const OutboundQueryProgressed& progress) {
    // The second text is for a query that ended without an error but with an empty peer list,
    // which publish also reports as a failure.
    return progress.result.error ? p2p::kad::to_string(*progress.result.error) : "no peer reached";
}

// A started query and the step it belongs to, or the store's refusal.
struct Step {
    std::string what;
    // Empty exactly when the store refused the query; `refused` then holds the reason.
    std::optional<asio::awaitable<OutboundQueryProgressed>> waiting;
    std::string refused;
};

// The query is already running, or refused, when this is called, since the caller starts it while
// building the argument. This only ties the outcome to a name for the error text.
Step start(std::string what, node::KadQueries& queries,
           std::expected<p2p::kad::QueryId, p2p::kad::StoreError> started) {
    Step step{std::move(what), std::nullopt, {}};
    if (started) {
        step.waiting.emplace(queries.result(*started));
    } else {
        step.refused = p2p::kad::to_string(started.error());
    }
    return step;
}

// The announcement in `record`, when it names `shard_id` and (if given) `peer`.
std::optional<ShardAnnouncement> announcement_in(const p2p::kad::Record& record,
                                                 std::uint32_t shard_id, const std::string* peer) {
    auto announcement = ShardAnnouncement::from_bytes(record.value);
    // The key a record was found under proves nothing about its content: one stored under shard
    // 3's key that names shard 5 is dropped here.
    if (!announcement || announcement->shard_id != shard_id) return std::nullopt;
    if (peer && announcement->peer_id != *peer) return std::nullopt;
    return std::move(*announcement);
}

// Stage 1 of one shard: its providers and the record under its key.
struct ShardLookup {
    std::uint32_t shard_id;
    asio::awaitable<OutboundQueryProgressed> providers;
    asio::awaitable<OutboundQueryProgressed> record;
};

// Reads the given shards in two rounds of queries and feeds what it finds to `discovery`, which
// must outlive the coroutine, as must `queries`. The shard list is taken by value so that it lives
// in the coroutine frame.
asio::awaitable<ReadOutcome> read_shards(KademliaAccess kademlia, node::KadQueries& queries,
                                         KademliaShardDiscovery& discovery,
                                         std::vector<std::uint32_t> shard_ids) {
    const std::string& cluster = discovery.cluster_name();
    std::vector<ShardLookup> lookups;
    lookups.reserve(shard_ids.size());
    for (const std::uint32_t shard : shard_ids) {
        const auto key = key_bytes(dht_keys::shard_key(cluster, shard));
        // Both queries of every shard are started before the first is awaited, so 8 shards mean 16
        // queries under way and the wait is about that of the slowest.
        auto providers = queries.result(kademlia().get_providers(key));
        auto record = queries.result(kademlia().get_record(key));
        lookups.push_back(ShardLookup{shard, std::move(providers), std::move(record)});
    }

    ReadOutcome outcome;
    std::map<std::uint32_t, std::optional<p2p::kad::Record>> shard_records;
    for (auto& lookup : lookups) {
        const auto providers = co_await std::move(lookup.providers);
        const auto record = co_await std::move(lookup.record);
        // Creates the entry even when the query failed, so every shard asked for appears in the
        // outcome, if need be with no peers.
        auto& peers = outcome.providers[lookup.shard_id];
        if (!providers.result.error) peers = providers.result.peers;
        if (record.result.record) shard_records[lookup.shard_id] = record.result.record;
    }

    // Stage 2: every provider's own record, in batches.
    struct ProviderLookup {
        std::uint32_t shard_id;
        std::string peer;
        std::optional<asio::awaitable<OutboundQueryProgressed>> record;
    };
    std::vector<ProviderLookup> pending;
    for (const auto& [shard, peers] : outcome.providers) {
        for (const auto& peer : peers)
            pending.push_back(ProviderLookup{shard, peer.to_base58(), {}});
    }
    std::set<std::pair<std::uint32_t, std::string>> accepted;
    // Each batch is started whole and awaited whole before the next: 70 lookups run as 0 to 31, 32
    // to 63 and 64 to 69.
    for (std::size_t first = 0; first < pending.size(); first += max_queries_at_once) {
        const std::size_t last = std::min(pending.size(), first + max_queries_at_once);
        for (std::size_t i = first; i < last; ++i) {
            const auto key = key_bytes(provider_key(cluster, pending[i].shard_id, pending[i].peer));
            pending[i].record.emplace(queries.result(kademlia().get_record(key)));
        }
        for (std::size_t i = first; i < last; ++i) {
            const auto found = co_await std::move(*pending[i].record);
            pending[i].record.reset();
            if (!found.result.record) continue;
            // A provider's own key must hold an announcement naming that same peer and shard, or
            // one peer's entry could pass for another's.
            if (!announcement_in(*found.result.record, pending[i].shard_id, &pending[i].peer)) {
                continue;
            }
            if (discovery.process_shard_record(*found.result.record)) {
                ++outcome.accepted;
                // Notes only what the registry took, so a provider whose own record was turned
                // down can still come in through the plain record below.
                accepted.emplace(pending[i].shard_id, pending[i].peer);
            }
        }
    }

    // The plain record under each shard key, when its node is a provider whose own record was
    // not found.
    for (const auto& [shard, record] : shard_records) {
        if (!record) continue;
        // No peer is demanded here, because nodes serving the same shard share this key and the
        // record may be from any one of them.
        auto announcement = announcement_in(*record, shard, nullptr);
        if (!announcement || accepted.contains({shard, announcement->peer_id})) continue;
        const auto& peers = outcome.providers[shard];
        // The announcement carries its peer id as text, so the providers are compared in base58. A
        // shard whose provider query failed has an empty list, and its plain record is therefore
        // not accepted.
        const bool provider = std::ranges::any_of(
            peers, [&](const p2p::PeerId& p) { return p.to_base58() == announcement->peer_id; });
        if (provider && discovery.process_shard_record(*record)) ++outcome.accepted;
    }
    co_return outcome;
}

}  // namespace

// Gives each provider a key of its own below the shard's key; under the shared key alone, nodes
// serving the same shard would replace each other's record.
std::string provider_key(std::string_view cluster, std::uint32_t shard_id,
                         std::string_view peer_id) {
    return fmt::format("{}/provider/{}", dht_keys::shard_key(cluster, shard_id), peer_id);
}

asio::awaitable<PublishOutcome> publish(KademliaAccess kademlia, node::KadQueries& queries,
                                        const KademliaShardDiscovery& discovery,
                                        const ShardAnnouncement& announcement) {
    const p2p::kad::Record shard_record = discovery.create_announcement_record(announcement);
    p2p::kad::Record provider_record(
        key_bytes(
            provider_key(discovery.cluster_name(), announcement.shard_id, announcement.peer_id)),
        shard_record.value);

    std::vector<Step> steps;
    // All three queries are started before the first is awaited. Their order must match `reached`
    // below, which pairs counts with steps by index.
    steps.push_back(start("shard record", queries, kademlia().put_record(shard_record)));
    steps.push_back(start("provider record", queries, kademlia().put_record(provider_record)));
    steps.push_back(start("provider", queries, kademlia().start_providing(shard_record.key)));

    PublishOutcome outcome;
    const std::array<std::size_t*, 3> reached = {
        &outcome.shard_record_peers, &outcome.provider_record_peers, &outcome.provider_peers};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        Step& step = steps[i];
        if (!step.waiting) {
            outcome.errors.push_back(fmt::format("{}: {}", step.what, step.refused));
            continue;
        }
        const auto progress = co_await std::move(*step.waiting);
        *reached[i] = progress.result.peers.size();
        // Reaching nobody counts as a failure even without an error, so the caller tries again.
        // The count above is stored in either case.
        if (progress.result.error || progress.result.peers.empty()) {
            outcome.errors.push_back(fmt::format("{}: {}", step.what, query_error(progress)));
        }
    }
    co_return outcome;
}

asio::awaitable<ReadOutcome> read_shard(KademliaAccess kademlia, node::KadQueries& queries,
                                        KademliaShardDiscovery& discovery, std::uint32_t shard_id) {
    // Parentheses make one element holding shard_id; braces would make two elements, 1 and
    // shard_id.
    std::vector<std::uint32_t> shards(1, shard_id);
    co_return co_await read_shards(std::move(kademlia), queries, discovery, std::move(shards));
}

// Takes the shard count from the argument, else from what the registry already expects, else from
// reading shard 0 first. When even that gives no count, the outcome covers shard 0 alone.
asio::awaitable<ReadOutcome> read_cluster(KademliaAccess kademlia, node::KadQueries& queries,
                                          KademliaShardDiscovery& discovery,
                                          std::optional<std::uint32_t> shard_count) {
    ReadOutcome outcome;
    std::uint32_t first = 0;
    if (!shard_count) shard_count = discovery.expected_shards();
    if (!shard_count) {
        // Shard 0's announcements tell the count.
        std::vector<std::uint32_t> first_shard(1, 0);
        outcome = co_await read_shards(kademlia, queries, discovery, std::move(first_shard));
        shard_count = discovery.expected_shards();
        if (!shard_count) co_return outcome;
        // Shard 0 has just been read, so the main read starts after it: a learnt count of 4 leaves
        // shards 1, 2 and 3, and a count of 1 leaves none.
        first = 1;
    }
    std::vector<std::uint32_t> shards;
    for (std::uint32_t s = first; s < std::min(*shard_count, max_shards_read); ++s) {
        shards.push_back(s);
    }
    if (shards.empty()) co_return outcome;
    ReadOutcome rest = co_await read_shards(std::move(kademlia), queries, discovery, shards);
    // The two reads cover different shards, so the counts can be added and no provider list is
    // overwritten.
    outcome.accepted += rest.accepted;
    for (auto& [shard, peers] : rest.providers) outcome.providers[shard] = std::move(peers);
    co_return outcome;
}

}  // namespace varnel::shard_directory
