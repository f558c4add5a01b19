// The gateway's routing loop over the pipeline coordinator. HTTP threads queue requests in the
// coordinator's request queue (submit); on the swarm's strand the loop takes each request to a
// node of its model that is idle in the coordinator's node queue, as the coordinator's strategy
// says when the pipeline is incomplete, and answers through the request's reply channel. A node
// that fails or does not answer is set aside for a while and the request goes to the next
// replica (a failover); a node's error answer makes it try another replica, and when none is
// left the error is the answer. A prompt longer than the fragment size is split over several
// idle nodes as llama_fragment commands and merged. Each node takes one request at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "gateway_metrics.hpp"
#include "p2p/swarm/swarm.hpp"
#include "varnel/command_protocol.hpp"
#include "varnel/gateway.hpp"
#include "varnel/node_driver.hpp"
#include "varnel/pipeline_coordinator.hpp"

namespace varnel::gateway {

using Swarm = p2p::Swarm<ComposedBehaviour>;
using JsonEvent = p2p::request_response::Behaviour<JsonCodec>::Event;

struct RouterConfig {
    std::chrono::seconds request_timeout{120};
    std::chrono::seconds wait{10};           // how long a request waits for a node (strategy)
    std::chrono::seconds node_cooldown{30};  // a failed node is left out this long
    std::size_t fragment_bytes = 32768;      // 0: never split
    std::size_t max_fragments = 8;
    std::size_t max_queued = 256;
};

class Router {
  public:
    Router(Swarm& swarm, PipelineCoordinator coordinator, GatewayMetrics& metrics,
           RouterConfig config);

    // Any thread: queues `request` for `model`; nothing when the queue is full.
    std::optional<ReplyReceiver<InferenceReply>> submit(InferenceRequest request,
                                                        std::string model);

    // Strand: the registry newly read from the DHT takes the place of the coordinator's.
    void update_registry(KademliaShardDiscovery registry);
    // Strand: true when the JSON protocol's event answered a command we sent.
    bool on_json_event(JsonEvent& event);
    // Strand: the loop, for ever.
    asio::awaitable<void> run();

    // Any thread: what /v1/models and /metrics show, as of the loop's last turn.
    struct Snapshot {
        std::vector<std::string> models;  // named by fresh announcements, sorted
        std::size_t queued = 0;
        std::size_t idle = 0;
        std::size_t busy = 0;
        std::size_t known = 0;
    };
    Snapshot snapshot() const;

  private:
    struct Tracking {
        std::string model;
        std::set<std::string> tried;  // nodes that answered this request with an error
        std::chrono::steady_clock::time_point arrived;
    };
    struct Node {
        ShardAnnouncement announcement;
    };

    void schedule();
    // Whether `queued` was started, answered or has to wait (false).
    bool dispatch(QueuedRequest& queued, Tracking& tracking,
                  std::chrono::steady_clock::time_point now);
    void refresh_nodes();
    void publish_snapshot();
    void requeue(QueuedRequest queued);
    void release(const std::string& peer, bool failed);
    void answer(QueuedRequest& queued, InferenceReply reply);
    asio::awaitable<void> serve(QueuedRequest queued, ShardAnnouncement node, bool fallback);
    asio::awaitable<void> serve_fragments(QueuedRequest queued,
                                          std::vector<ShardAnnouncement> nodes);
    // One command to one node: its CommandResponse, or why there is none.
    asio::awaitable<std::expected<CommandResponse, std::string>> exchange(
        const ShardAnnouncement& node, const Command& command);
    Command inference_command(const InferenceRequest& request, const std::string& model,
                              const std::string& to) const;

    Swarm& swarm_;
    PipelineCoordinator coordinator_;
    GatewayMetrics& metrics_;
    RouterConfig config_;
    node::PendingRequests<JsonCodec> requests_;
    asio::steady_timer wake_;
    std::map<std::string, Node> known_;  // fresh announcements by peer, one per node
    std::set<std::string> busy_;
    std::map<std::string, std::chrono::steady_clock::time_point> cooling_;

    // Shared with the HTTP threads.
    mutable std::mutex mutex_;
    std::map<std::string, Tracking> tracking_;  // by request id
    Snapshot snapshot_;
};

}  // namespace varnel::gateway
