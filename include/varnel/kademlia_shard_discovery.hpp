// Shard discovery: the DHT record of one shard served by one node (`ShardAnnouncement` with its
// `ShardCapabilities`), the cluster's DHT key scheme (`dht_keys`), and the registry that collects
// announcements into a pipeline (`KademliaShardDiscovery`).
//
// A model is cut into shards of contiguous layers; shard 0 holds the embedding layer, the last
// shard the output layer. Each node stores its announcement under "/llama-cluster/{cluster}/
// shard/{n}". The registry keeps every node serving a shard as a replica, ranks replicas by
// capability score and quantization, and answers which nodes form the pipeline. Announcements
// older than the stale timeout (300 s) are ignored by every query from the moment they pass it,
// whether or not they have been cleaned up yet.
//
// A peer's announcement decides how many shards the registry expects, and the missing-shard
// answers list every number below that count: a count above `max_total_shards` is never taken
// from the network, so one record cannot make a node allocate a list of 2^32 numbers.
//
// Naming: the constructors the system calls `new` are `create`.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/core.h>

#include "p2p/core/bytes.hpp"
#include "p2p/protocols/kad/record.hpp"
#include "varnel/node_capabilities.hpp"
#include "varnel/shard_optimization.hpp"

namespace varnel {

namespace json {
struct JsonError;
}

// The largest shard count the registry accepts from a peer's announcement, and the largest a
// shard node may be started with. A model has a few hundred layers at most and a shard at least
// one, so real counts are far below it.
inline constexpr std::uint32_t max_total_shards = 4096;

// Hardware and load of an announcing node. JSON keys in field order.
struct ShardCapabilities {
    std::uint32_t cpu_cores = 0;
    double cpu_usage = 0.0;
    std::uint64_t memory_total_mb = 0;
    std::uint64_t memory_available_mb = 0;
    std::uint64_t gpu_memory_mb = 0;
    std::uint32_t gpu_compute_units = 0;
    double gpu_usage = 0.0;
    bool gpu_available = false;
    double latency_ms = 0.0;
    double reputation = 0.0;
    bool shard_loaded = false;
    std::uint32_t active_requests = 0;
    std::uint32_t max_concurrent = 0;

    // This machine: its logical processors, the accelerator declared by NODE_GPU_MEMORY_MB and
    // NODE_GPU_COMPUTE_UNITS (none when unset or not a number), 16384/8192 MB memory, no load,
    // reputation 1, not loaded, 0 of 4 requests.
    static ShardCapabilities detect();

    // Weighted processor, memory, latency, reputation and accelerator terms (disk_weight unused),
    // plus 0.1 × the free share of request slots and 0.1 more when the shard is loaded. A total
    // of 0 memory or 0 slots counts as 1.
    double calculate_score(const NodeWeights& weights) const;

    static constexpr auto json_fields() {
        return std::tuple{
            json::field("cpu_cores", &ShardCapabilities::cpu_cores),
            json::field("cpu_usage", &ShardCapabilities::cpu_usage),
            json::field("memory_total_mb", &ShardCapabilities::memory_total_mb),
            json::field("memory_available_mb", &ShardCapabilities::memory_available_mb),
            json::field("gpu_memory_mb", &ShardCapabilities::gpu_memory_mb),
            json::field("gpu_compute_units", &ShardCapabilities::gpu_compute_units),
            json::field("gpu_usage", &ShardCapabilities::gpu_usage),
            json::field("gpu_available", &ShardCapabilities::gpu_available),
            json::field("latency_ms", &ShardCapabilities::latency_ms),
            json::field("reputation", &ShardCapabilities::reputation),
            json::field("shard_loaded", &ShardCapabilities::shard_loaded),
            json::field("active_requests", &ShardCapabilities::active_requests),
            json::field("max_concurrent", &ShardCapabilities::max_concurrent)};
    }
    friend bool operator==(const ShardCapabilities&, const ShardCapabilities&) = default;
};

// One node's claim to serve one shard. JSON keys in field order.
struct ShardAnnouncement {
    std::string peer_id;  // base58 text
    std::uint32_t shard_id = 0;
    std::uint32_t layer_start = 0;  // inclusive
    std::uint32_t layer_end = 0;    // exclusive
    std::uint32_t num_layers = 0;
    bool has_embeddings = false;
    bool has_output = false;
    std::string multiaddr;  // text form
    ShardCapabilities capabilities;
    std::string model_name;
    std::uint32_t total_shards = 0;
    std::uint64_t timestamp = 0;  // seconds since the Unix epoch
    std::uint32_t version = 0;
    QuantizationType quantization = QuantizationType::FP16;
    float model_params_billions = 0.0f;

    // The announcement of shard `shard_id` of `total_shards` for a model of `total_layers`:
    // p = total_layers / total_shards layers per shard, the last shard taking the remainder;
    // detected capabilities, the current time, version 2, FP16, 7.0 billion parameters.
    // Nothing for a shard count of 0 (there is no split to make).
    static std::optional<ShardAnnouncement> create(std::string peer_id, std::uint32_t shard_id,
                                                   std::uint32_t total_shards,
                                                   std::uint32_t total_layers,
                                                   std::string multiaddr, std::string model_name);

    // The announcement described by LLAMA_SHARD_ID (required), LLAMA_TOTAL_SHARDS (4),
    // LLAMA_TOTAL_LAYERS (32), LLAMA_MODEL_NAME ("llama-8b"), LLAMA_QUANTIZATION (read as a
    // file name; FP16) and LLAMA_MODEL_PARAMS_B (7.0). Nothing when LLAMA_SHARD_ID is unset or
    // not a number, or when the shard count is 0.
    static std::optional<ShardAnnouncement> from_env(std::string peer_id, std::string multiaddr);

    // Younger than `max_age_secs` at Unix time `now_secs` (a timestamp in the future has age 0).
    bool is_fresh_at(std::uint64_t max_age_secs, std::uint64_t now_secs) const;
    // The same against the system clock now.
    bool is_fresh(std::uint64_t max_age_secs) const;

    // The compact JSON object, or the writer's error (a text that is not UTF-8, a non-finite
    // number).
    std::expected<p2p::Bytes, json::JsonError> to_bytes() const;
    // Reads the object (keys in any order, unknown keys skipped) or its array form; the reader's
    // error for anything else, including an unknown quantization name.
    static std::expected<ShardAnnouncement, json::JsonError> from_bytes(p2p::ByteSpan bytes);

    static constexpr auto json_fields() {
        return std::tuple{
            json::field("peer_id", &ShardAnnouncement::peer_id),
            json::field("shard_id", &ShardAnnouncement::shard_id),
            json::field("layer_start", &ShardAnnouncement::layer_start),
            json::field("layer_end", &ShardAnnouncement::layer_end),
            json::field("num_layers", &ShardAnnouncement::num_layers),
            json::field("has_embeddings", &ShardAnnouncement::has_embeddings),
            json::field("has_output", &ShardAnnouncement::has_output),
            json::field("multiaddr", &ShardAnnouncement::multiaddr),
            json::field("capabilities", &ShardAnnouncement::capabilities),
            json::field("model_name", &ShardAnnouncement::model_name),
            json::field("total_shards", &ShardAnnouncement::total_shards),
            json::field("timestamp", &ShardAnnouncement::timestamp),
            json::field("version", &ShardAnnouncement::version),
            json::field("quantization", &ShardAnnouncement::quantization),
            json::field("model_params_billions", &ShardAnnouncement::model_params_billions)};
    }
    friend bool operator==(const ShardAnnouncement&, const ShardAnnouncement&) = default;
};

// Cluster-wide facts meant for the cluster's metadata key.
struct ClusterMetadata {
    std::string model_name;
    std::uint32_t total_shards = 0;
    std::uint32_t total_layers = 0;

    static constexpr auto json_fields() {
        return std::tuple{json::field("model_name", &ClusterMetadata::model_name),
                          json::field("total_shards", &ClusterMetadata::total_shards),
                          json::field("total_layers", &ClusterMetadata::total_layers)};
    }
    friend bool operator==(const ClusterMetadata&, const ClusterMetadata&) = default;
};

// The cluster's DHT key texts; a record key is the UTF-8 bytes of one of them.
namespace dht_keys {

std::string cluster_key(std::string_view cluster);                        // "/llama-cluster/{}"
std::string shard_key(std::string_view cluster, std::uint32_t shard_id);  // ".../shard/{}"
std::string all_shards_key(std::string_view cluster);                     // ".../shards"
std::string metadata_key(std::string_view cluster);                       // ".../metadata"
// The text after the last "/" (the whole key without one) as a u32 decimal; nothing otherwise.
std::optional<std::uint32_t> parse_shard_id(std::string_view key);

}  // namespace dht_keys

// SipHash-1-3 (OpenSSL's SIPHASH MAC with 1 compression and 3 finalisation rounds) of `message`
// under the 128-bit `key`, as the little-endian reading of its 8-byte output.
std::uint64_t siphash_1_3(const std::array<std::uint8_t, 16>& key, p2p::ByteSpan message);

// A snapshot of the registry, from `status`.
struct PipelineStatus {
    std::string cluster_name;
    std::uint32_t discovered_shards = 0;
    std::uint32_t expected_shards = 0;  // the registry's count, else discovered_shards
    std::uint32_t total_replicas = 0;   // stale ones included
    bool is_complete = false;
    bool has_entry = false;
    bool has_exit = false;
    std::vector<std::uint32_t> missing_shards;

    // "Pipeline '{}': {}/{} shards, {} replicas, complete: {}, entry: {}, exit: {}"
    std::string to_string() const;
};

// One node's registry of one cluster's shards. No internal locking: a holder shared between
// tasks guards it (queries under a read lock, the changing calls under a write lock). Query
// results point into the registry and stay valid until it next changes; nullptr means nothing.
class KademliaShardDiscovery {
  public:
    // Returns the current Unix time in seconds; the system clock unless replaced.
    using UnixClock = std::function<std::uint64_t()>;

    static KademliaShardDiscovery create(std::string cluster_name);
    static KademliaShardDiscovery with_expected_shards(std::string cluster_name,
                                                       std::uint32_t expected_shards);

    void set_local_peer_id(std::string peer_id);
    void update_routing_depth(const std::string& peer_id, std::uint32_t depth);
    // Replaces the clock that freshness is judged by (simulations and tests).
    void set_clock(UnixClock clock);

    // Publishing: the record key of a shard, and the record of an announcement under this
    // registry's cluster (never a name from the announcement) with no publisher and no expiry;
    // the value is empty if the announcement cannot be encoded.
    p2p::Bytes shard_record_key(std::uint32_t shard_id) const;
    p2p::kad::Record create_announcement_record(const ShardAnnouncement& announcement) const;

    // Ingesting. A record that does not decode, or whose `total_shards` is above
    // `max_total_shards` (counted in `oversized_announcements`), is dropped silently; a stale
    // one with "[DISCOVERY] Ignoring stale announcement for shard {} from {}"; a fresh one is
    // stored (replacing the same peer's earlier one for that shard), teaches the shard count if
    // none is known, prints "[DISCOVERY] Processed shard {} from {} (layers {}-{})" and is
    // returned.
    std::optional<ShardAnnouncement> process_shard_record(const p2p::kad::Record& record);
    // Stores without a freshness check (and records the peer's routing depth when the local
    // peer id is set); leaves the shard count alone.
    void add_shard(ShardAnnouncement announcement);
    // Drops stale announcements and shard numbers left without any.
    void cleanup_stale();
    // `pipeline` = every stored shard number, ascending.
    void rebuild_pipeline();

    // Queries. "Best" is the highest priority score among fresh replicas; on equal scores (or a
    // score that is not a number) the later replica in arrival order wins.
    std::vector<const ShardAnnouncement*> get_pipeline() const;
    std::vector<const ShardAnnouncement*> get_pipeline_with_priority(
        OptimizationPriority priority) const;
    const std::vector<ShardAnnouncement>* get_shard_replicas(std::uint32_t shard_id) const;
    const ShardAnnouncement* get_best_node_for_shard(std::uint32_t shard_id) const;
    const ShardAnnouncement* get_best_node_for_shard_with_priority(
        std::uint32_t shard_id, OptimizationPriority priority) const;
    double calculate_priority_score(const ShardAnnouncement& announcement,
                                    OptimizationPriority priority) const;
    // The best replica of shard 0 when it holds the embeddings.
    const ShardAnnouncement* entry_node() const;
    // With a known count n: the best replica of shard n − 1 when it holds the output layer.
    // Without one: the fresh announcement with the output layer and the highest shard number.
    const ShardAnnouncement* exit_node() const;
    const ShardAnnouncement* next_shard(std::uint32_t current) const;
    const ShardAnnouncement* previous_shard(std::uint32_t current) const;
    bool is_pipeline_complete() const;
    // With a known count n, the numbers below n without a best replica (only the first
    // `max_total_shards` of them for a larger count given locally); else empty.
    std::vector<std::uint32_t> get_missing_shards() const;
    PipelineStatus status() const;
    std::size_t replica_count() const;

    // Leading zero bits of the XOR of the two texts' SipHash-1-3 values (all-zero key, the
    // text's bytes then 0xFF); 64 for equal hashes. Larger means closer.
    static std::uint32_t xor_distance(std::string_view peer_a, std::string_view peer_b);
    // 80 without a local peer id, else 160 minus its xor_distance to `peer_id`.
    std::uint32_t calculate_routing_depth(std::string_view peer_id) const;

    const std::string& cluster_name() const { return cluster_name_; }
    const std::vector<std::uint32_t>& pipeline() const { return pipeline_; }
    const std::optional<ClusterMetadata>& metadata() const { return metadata_; }
    const std::optional<std::string>& local_peer_id() const { return local_peer_id_; }
    std::optional<std::uint32_t> expected_shards() const { return expected_shards_; }
    const std::map<std::uint32_t, std::vector<ShardAnnouncement>>& shards() const {
        return shards_;
    }
    const std::map<std::string, std::uint32_t>& routing_depths() const { return routing_depths_; }
    std::uint64_t stale_timeout_secs() const { return stale_timeout_secs_; }
    const NodeWeights& weights() const { return weights_; }
    // Announcements dropped because their shard count was above `max_total_shards`.
    std::uint64_t oversized_announcements() const { return oversized_announcements_; }

  private:
    explicit KademliaShardDiscovery(std::string cluster_name);
    bool fresh(const ShardAnnouncement& announcement) const;
    void store(ShardAnnouncement announcement);

    std::string cluster_name_;
    std::vector<std::uint32_t> pipeline_;
    std::optional<ClusterMetadata> metadata_;
    std::optional<std::string> local_peer_id_;
    std::optional<std::uint32_t> expected_shards_;
    std::map<std::uint32_t, std::vector<ShardAnnouncement>> shards_;
    std::map<std::string, std::uint32_t> routing_depths_;
    std::uint64_t stale_timeout_secs_ = 300;
    NodeWeights weights_{0.15, 0.15, 0.05, 0.2, 0.2, 0.25};
    UnixClock clock_;
    std::uint64_t oversized_announcements_ = 0;
};

}  // namespace varnel

template <>
struct fmt::formatter<varnel::PipelineStatus> : fmt::formatter<std::string_view> {
    auto format(const varnel::PipelineStatus& status, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(status.to_string(), ctx);
    }
};
