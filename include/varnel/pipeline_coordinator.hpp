// The pipeline coordinator: the hub through which a node routes inference requests along the
// pipeline of shards that shard discovery has found.
//
// This module holds the coordinator's composition and the records that pass through it: the
// shared shard registry, the coordinator's state, the queues of waiting requests and nodes, the
// statistics and per-shard figures, the strategy for an incomplete pipeline, the optional parts
// that load shards locally or start node processes, the single-node fallback choice, and the
// error vocabulary. The routing loop that drains the request queue is built on top of it.
//
// Every shared part is reference-counted behind its own lock (shared_state.hpp); copies of a
// coordinator share them. A lock is only ever held inside a short synchronous callable, never
// across a suspension point, so tasks may take the parts in any order without deadlock.
//
// Names: the system's `new` is `create`; the strategy and state variants live in the namespaces
// `strategy` and `coordinator_state`, where `SingleNodeFallback` would otherwise clash with the
// fallback record.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "varnel/kademlia_shard_discovery.hpp"
#include "varnel/llama_model_loader.hpp"
#include "varnel/reply_channel.hpp"
#include "varnel/shared_state.hpp"

namespace varnel {

// What the coordinator does when the pipeline cannot serve a request.
namespace strategy {
// Wait for the missing shards to be announced, checking again at an interval.
struct WaitAndRetry {
    std::uint64_t timeout_secs = 0;
    std::uint64_t retry_interval_ms = 0;
    friend bool operator==(const WaitAndRetry&, const WaitAndRetry&) = default;
};
// Load missing shards on this node from `shard_source` (a remote directory of shard files).
struct DynamicLoading {
    std::string shard_source;
    std::uint32_t max_loaded_shards = 0;
    friend bool operator==(const DynamicLoading&, const DynamicLoading&) = default;
};
// Send the whole request to one node with at least this much free memory.
struct SingleNodeFallback {
    std::uint64_t min_memory_mb = 0;
    friend bool operator==(const SingleNodeFallback&, const SingleNodeFallback&) = default;
};
// Wait first, then fall back to a single node.
struct Adaptive {
    std::uint64_t wait_timeout_secs = 0;
    std::uint64_t fallback_min_memory_mb = 0;
    friend bool operator==(const Adaptive&, const Adaptive&) = default;
};
// Start node processes for the missing shards.
struct SpawnNodes {
    std::uint64_t startup_timeout_secs = 0;
    std::uint64_t memory_per_node_mb = 0;
    std::uint64_t memory_budget_mb = 0;
    friend bool operator==(const SpawnNodes&, const SpawnNodes&) = default;
};
}  // namespace strategy

using PipelineStrategy =
    std::variant<strategy::WaitAndRetry, strategy::DynamicLoading, strategy::SingleNodeFallback,
                 strategy::Adaptive, strategy::SpawnNodes>;

namespace coordinator_state {
struct Ready {
    friend bool operator==(const Ready&, const Ready&) = default;
};
struct WaitingForShards {
    std::vector<std::uint32_t> shards;
    friend bool operator==(const WaitingForShards&, const WaitingForShards&) = default;
};
struct LoadingShards {
    std::vector<std::uint32_t> shards;
    friend bool operator==(const LoadingShards&, const LoadingShards&) = default;
};
struct FallbackMode {
    std::string node;
    friend bool operator==(const FallbackMode&, const FallbackMode&) = default;
};
struct Unavailable {
    std::string reason;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
};
}  // namespace coordinator_state

using CoordinatorState =
    std::variant<coordinator_state::Ready, coordinator_state::WaitingForShards,
                 coordinator_state::LoadingShards, coordinator_state::FallbackMode,
                 coordinator_state::Unavailable>;

// The errors of pipeline coordination, each with its display text (to_string).
struct PipelineError {
    enum class Kind { Timeout, NoFallback, ShardLoadFailed, InferenceFailed, Cancelled, Internal };

    Kind kind = Kind::Internal;
    std::uint64_t waited_secs = 0;                   // Timeout
    std::vector<std::uint32_t> missing_shards = {};  // Timeout
    std::uint32_t shard_id = 0;                      // ShardLoadFailed, InferenceFailed
    std::string message = {};  // NoFallback, ShardLoadFailed, InferenceFailed, Internal

    static PipelineError timeout(std::uint64_t waited_secs, std::vector<std::uint32_t> missing);
    static PipelineError no_fallback(std::string reason);
    static PipelineError shard_load_failed(std::uint32_t shard_id, std::string error);
    static PipelineError inference_failed(std::uint32_t shard_id, std::string error);
    static PipelineError cancelled();
    static PipelineError internal(std::string message);

    // "Timeout after {}s waiting for shards: [1, 3]", "No fallback available: {}", "Failed to
    // load shard {}: {}", "Inference failed at shard {}: {}", "Request cancelled", "Internal
    // error: {}".
    std::string to_string() const;
    friend bool operator==(const PipelineError&, const PipelineError&) = default;
};

struct InferenceRequest {
    std::string request_id;  // a random version-4 UUID, lower-case hyphenated
    std::string prompt;
    std::uint64_t created_at = 0;  // seconds since the Unix epoch
    std::uint32_t max_tokens = 256;
    float temperature = 0.7f;
    float top_p = 0.9f;
    std::optional<std::vector<std::string>> preferred_nodes;  // none after create
    std::uint32_t retry_count = 0;

    static InferenceRequest create(std::string prompt);
};

// A random version-4 UUID from OpenSSL's generator, e.g. "1b4e28ba-2fa1-4d2b-883f-0016d3cca427".
std::string random_uuid_v4();

struct ShardLatency {
    std::uint32_t shard_id = 0;
    std::string node_id;
    double latency_ms = 0.0;
};

struct InferenceResponse {
    std::string request_id;
    std::string output;
    std::uint32_t tokens_generated = 0;
    double total_latency_ms = 0.0;
    std::vector<ShardLatency> shard_latencies = {};
    bool used_fallback = false;
};

// What a requester receives: the response or the error. A channel closed without either means
// the request was dropped unanswered.
using InferenceReply = std::expected<InferenceResponse, PipelineError>;

struct QueuedRequest {
    InferenceRequest request;
    ReplySender<InferenceReply> reply;

    // The queued form of `request` and the receiver its requester keeps.
    static std::pair<QueuedRequest, ReplyReceiver<InferenceReply>> create(InferenceRequest request);
};

struct QueuedNode {
    std::string peer_id;
    std::uint32_t shard_id = 0;
    std::uint64_t queued_at = 0;  // seconds since the Unix epoch
};

struct ShardFigures {
    std::uint64_t requests = 0;
    std::uint64_t failures = 0;
    double average_latency_ms = 0.0;
};

struct CoordinatorStats {
    std::uint64_t total_requests = 0;
    std::uint64_t successful_requests = 0;
    std::uint64_t failed_requests = 0;
    std::uint64_t fallback_requests = 0;
    double average_latency_ms = 0.0;
};

// The choice of one node that can serve a whole request alone.
struct SingleNodeFallback {
    std::optional<ShardAnnouncement> selected_node;
    std::optional<std::string> model_path;  // the model file that node is asked to run

    // Among the candidates with at least `min_memory_mb` free, the one with the highest
    // memory_available_mb / (latency_ms + 1); on equal ratings the later candidate. Stores a copy
    // of the choice in selected_node and returns it; nothing (selection unchanged) when no
    // candidate has enough memory.
    const ShardAnnouncement* find_capable_node(std::span<const ShardAnnouncement* const> candidates,
                                               std::uint64_t min_memory_mb);
};

// Loads shards on this node through a model manager.
struct DynamicShardLoader {
    RwShared<LlamaModelManager> manager;
    RwShared<std::map<std::string, std::vector<std::uint32_t>>> loaded_shards;  // model -> shards
    RwShared<std::map<std::string, std::uint64_t>> load_times_ms;  // shard file -> load time
    std::uint64_t loads_started = 0;

    static DynamicShardLoader create(LlamaModelManager manager);
};

// A child process this process started, owned: destroying the handle kills (SIGKILL) and reaps
// the process, so no started node outlives its spawner.
class NodeProcess {
  public:
    explicit NodeProcess(pid_t pid) : pid_(pid) {}
    NodeProcess(NodeProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    NodeProcess& operator=(NodeProcess&& other) noexcept;
    ~NodeProcess();
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// Starts node processes for missing shards; keeps the children it started.
struct NodeSpawner {
    std::string program;  // the node program to start
    std::string model_name;
    std::uint32_t base_port = 0;
    std::uint32_t max_nodes = 0;
    std::string cluster_name;
    std::string bootstrap_addr;
    RwShared<std::map<std::uint64_t, NodeProcess>> children;

    static NodeSpawner create(std::string program, std::string model_name, std::uint32_t base_port,
                              std::uint32_t max_nodes, std::string cluster_name,
                              std::string bootstrap_addr);
};

class PipelineCoordinator {
  public:
    // Strategy SpawnNodes{30, 4096, 16384}; state Unavailable("Initializing"); empty queues,
    // figures and fallback selection; zero statistics; no loader, no spawner.
    static PipelineCoordinator create(KademliaShardDiscovery discovery);

    // Sets the shard loader to one over `manager`, replacing an earlier one.
    PipelineCoordinator with_model_manager(LlamaModelManager manager) &&;
    // Sets the node spawner, shared, replacing an earlier one.
    PipelineCoordinator with_node_spawner(NodeSpawner spawner) &&;
    void set_strategy(PipelineStrategy strategy) { strategy_ = std::move(strategy); }

    // Queues `request` and returns the receiver on which its answer, or the news that it was
    // dropped unanswered, arrives.
    ReplyReceiver<InferenceReply> enqueue(InferenceRequest request) const;

    const PipelineStrategy& strategy() const { return strategy_; }
    const RwShared<KademliaShardDiscovery>& discovery() const { return discovery_; }
    const RwShared<CoordinatorState>& state() const { return state_; }
    const MutexShared<std::deque<QueuedRequest>>& request_queue() const { return request_queue_; }
    const MutexShared<std::vector<QueuedNode>>& node_queue() const { return node_queue_; }
    const RwShared<std::map<std::uint32_t, ShardFigures>>& shard_figures() const {
        return shard_figures_;
    }
    const RwShared<SingleNodeFallback>& fallback() const { return fallback_; }
    const RwShared<CoordinatorStats>& stats() const { return stats_; }
    const std::optional<DynamicShardLoader>& shard_loader() const { return shard_loader_; }
    const std::shared_ptr<NodeSpawner>& node_spawner() const { return node_spawner_; }

  private:
    explicit PipelineCoordinator(KademliaShardDiscovery discovery);

    PipelineStrategy strategy_;
    RwShared<KademliaShardDiscovery> discovery_;
    RwShared<CoordinatorState> state_;
    MutexShared<std::deque<QueuedRequest>> request_queue_;
    MutexShared<std::vector<QueuedNode>> node_queue_;
    RwShared<std::map<std::uint32_t, ShardFigures>> shard_figures_;
    RwShared<SingleNodeFallback> fallback_;
    RwShared<CoordinatorStats> stats_;
    std::optional<DynamicShardLoader> shard_loader_;
    std::shared_ptr<NodeSpawner> node_spawner_;
};

}  // namespace varnel

template <>
struct fmt::formatter<varnel::PipelineError> : fmt::formatter<std::string_view> {
    auto format(const varnel::PipelineError& error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
    }
};
