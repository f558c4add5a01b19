// Which shard announcements that peers store at the monitor it takes into its registries.
#include "varnel/json.hpp"
#include "varnel/kademlia_shard_discovery.hpp"
#include "varnel/monitor.hpp"
#include "varnel/shard_directory.hpp"

namespace varnel::monitor {

std::optional<std::string> stored_announcement_cluster(const p2p::PeerId& sender,
                                                       const p2p::kad::Record& record) {
    const std::string_view key(reinterpret_cast<const char*>(record.key.data()), record.key.size());
    auto cluster = cluster_from_key(key);
    if (!cluster) return std::nullopt;
    const auto announcement = ShardAnnouncement::from_bytes(record.value);
    if (!announcement || announcement->peer_id != sender.to_base58()) return std::nullopt;
    const std::uint32_t shard = announcement->shard_id;
    if (key != dht_keys::shard_key(*cluster, shard) &&
        key != shard_directory::provider_key(*cluster, shard, announcement->peer_id)) {
        return std::nullopt;
    }
    return cluster;
}

}  // namespace varnel::monitor
