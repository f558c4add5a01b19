#include "varnel/pipeline_coordinator.hpp"

#include <openssl/rand.h>
#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "varnel/unix_time.hpp"

namespace varnel {

PipelineError PipelineError::timeout(std::uint64_t waited_secs,
                                     std::vector<std::uint32_t> missing) {
    return PipelineError{
        .kind = Kind::Timeout, .waited_secs = waited_secs, .missing_shards = std::move(missing)};
}

PipelineError PipelineError::no_fallback(std::string reason) {
    return PipelineError{.kind = Kind::NoFallback, .message = std::move(reason)};
}

PipelineError PipelineError::shard_load_failed(std::uint32_t shard_id, std::string error) {
    return PipelineError{
        .kind = Kind::ShardLoadFailed, .shard_id = shard_id, .message = std::move(error)};
}

PipelineError PipelineError::inference_failed(std::uint32_t shard_id, std::string error) {
    return PipelineError{
        .kind = Kind::InferenceFailed, .shard_id = shard_id, .message = std::move(error)};
}

PipelineError PipelineError::cancelled() {
    return PipelineError{.kind = Kind::Cancelled};
}

PipelineError PipelineError::internal(std::string message) {
    return PipelineError{.kind = Kind::Internal, .message = std::move(message)};
}

std::string PipelineError::to_string() const {
    switch (kind) {
        case Kind::Timeout:
            return fmt::format("Timeout after {}s waiting for shards: [{}]", waited_secs,
                               fmt::join(missing_shards, ", "));
        case Kind::NoFallback:
            return fmt::format("No fallback available: {}", message);
        case Kind::ShardLoadFailed:
            return fmt::format("Failed to load shard {}: {}", shard_id, message);
        case Kind::InferenceFailed:
            return fmt::format("Inference failed at shard {}: {}", shard_id, message);
        case Kind::Cancelled:
            return "Request cancelled";
        case Kind::Internal:
            return fmt::format("Internal error: {}", message);
    }
    return message;
}

std::string random_uuid_v4() {
    std::array<unsigned char, 16> bytes{};
    // The generator seeds itself from the operating system; if even that fails there is no safe
    // way to hand out an unpredictable id, so the process stops rather than reuse one.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += fmt::format("{:02x}", bytes[i]);
    }
    return text;
}

InferenceRequest InferenceRequest::create(std::string prompt) {
    InferenceRequest request;
    request.request_id = random_uuid_v4();
    request.prompt = std::move(prompt);
    request.created_at = unix_seconds_now();
    return request;
}

std::pair<QueuedRequest, ReplyReceiver<InferenceReply>> QueuedRequest::create(
    InferenceRequest request) {
    auto [sender, receiver] = make_reply_channel<InferenceReply>();
    return {QueuedRequest{.request = std::move(request), .reply = std::move(sender)},
            std::move(receiver)};
}

const ShardAnnouncement* SingleNodeFallback::find_capable_node(
    std::span<const ShardAnnouncement* const> candidates, std::uint64_t min_memory_mb) {
    const ShardAnnouncement* best = nullptr;
    double best_rating = 0.0;
    for (const ShardAnnouncement* candidate : candidates) {
        const ShardCapabilities& capabilities = candidate->capabilities;
        if (capabilities.memory_available_mb < min_memory_mb) continue;
        const double rating =
            static_cast<double>(capabilities.memory_available_mb) / (capabilities.latency_ms + 1.0);
        // Equal ratings go to the later candidate.
        if (best == nullptr || !(best_rating > rating)) {
            best = candidate;
            best_rating = rating;
        }
    }
    if (best != nullptr) selected_node = *best;
    return best;
}

DynamicShardLoader DynamicShardLoader::create(LlamaModelManager manager) {
    return DynamicShardLoader{.manager = RwShared<LlamaModelManager>(std::move(manager)),
                              .loaded_shards = {},
                              .load_times_ms = {},
                              .loads_started = 0};
}

NodeProcess& NodeProcess::operator=(NodeProcess&& other) noexcept {
    if (this != &other) {
        NodeProcess old(std::move(*this));
        pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
}

NodeProcess::~NodeProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

NodeSpawner NodeSpawner::create(std::string program, std::string model_name,
                                std::uint32_t base_port, std::uint32_t max_nodes,
                                std::string cluster_name, std::string bootstrap_addr) {
    return NodeSpawner{.program = std::move(program),
                       .model_name = std::move(model_name),
                       .base_port = base_port,
                       .max_nodes = max_nodes,
                       .cluster_name = std::move(cluster_name),
                       .bootstrap_addr = std::move(bootstrap_addr),
                       .children = {}};
}

PipelineCoordinator::PipelineCoordinator(KademliaShardDiscovery discovery)
    : strategy_(strategy::SpawnNodes{
          .startup_timeout_secs = 30, .memory_per_node_mb = 4096, .memory_budget_mb = 16384}),
      discovery_(std::move(discovery)),
      state_(CoordinatorState(coordinator_state::Unavailable{"Initializing"})) {}

PipelineCoordinator PipelineCoordinator::create(KademliaShardDiscovery discovery) {
    return PipelineCoordinator(std::move(discovery));
}

PipelineCoordinator PipelineCoordinator::with_model_manager(LlamaModelManager manager) && {
    shard_loader_ = DynamicShardLoader::create(std::move(manager));
    return std::move(*this);
}

PipelineCoordinator PipelineCoordinator::with_node_spawner(NodeSpawner spawner) && {
    node_spawner_ = std::make_shared<NodeSpawner>(std::move(spawner));
    return std::move(*this);
}

ReplyReceiver<InferenceReply> PipelineCoordinator::enqueue(InferenceRequest request) const {
    auto [queued, receiver] = QueuedRequest::create(std::move(request));
    request_queue_.lock(
        [&](std::deque<QueuedRequest>& queue) { queue.push_back(std::move(queued)); });
    return std::move(receiver);
}

}  // namespace varnel
