// The running shard node: everything its run loop owns, shared by the tasks it starts (the
// start-up sequence, the announcer, one task per command). All of it lives on the swarm's
// strand; only the worker pool's jobs run elsewhere, and they touch nothing here but what is
// handed to them by value (and the capability collector, behind its own lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>

#include "p2p/swarm/swarm.hpp"
#include "varnel/announced_addresses.hpp"
#include "varnel/capability_collector.hpp"
#include "varnel/node_driver.hpp"
#include "varnel/node_metrics.hpp"
#include "varnel/shard_directory.hpp"
#include "varnel/shard_listener.hpp"

namespace varnel::shard_listener::detail {

using Swarm = p2p::Swarm<ComposedShardBehaviour>;
using SwarmEvent = Swarm::Event;

class ShardExchange;

// The capability collector and its lock: collect() may run nvidia-smi, so it runs on the worker
// pool, and two commands may ask at once.
struct SharedCollector {
    std::mutex mutex;
    CapabilityCollector collector{std::chrono::seconds(30)};
};

struct ShardNode {
    ShardNode(Swarm& swarm, Args args, std::vector<p2p::Multiaddr> bootstrap);
    ~ShardNode();
    ShardNode(const ShardNode&) = delete;
    ShardNode& operator=(const ShardNode&) = delete;

    Swarm& swarm;
    const Args args;
    node::BootstrapJoiner<Swarm> joiner;
    node::KadQueries queries;
    node::NodeMetrics metrics;
    node::WorkerPool pool;
    std::shared_ptr<SharedCollector> collector = std::make_shared<SharedCollector>();

    // Set once the node's shard is settled (start-up); commands that need it wait for nothing
    // and answer that the node is starting.
    std::optional<ShardNodeState> state;
    // Listen addresses in the order the announcement should name them (a loopback address
    // after a reachable one), and those of them that came before the state existed, handed to
    // it when it is made.
    AnnouncedAddresses announced_addresses;
    std::vector<p2p::Multiaddr> early_listen_addrs;
    // The file exchange's side of the node (exchange.hpp).
    std::unique_ptr<ShardExchange> exchange;

    // The announcer's sleep; request_announcement() ends it so the announcement goes out again
    // now (also when it asks while a publication is under way).
    asio::steady_timer announce_wakeup;
    bool announce_again = false;
    void request_announcement();
    // The registry's last status line, printed only when it changes.
    std::string last_status;

    shard_directory::KademliaAccess kademlia() {
        return [this]() -> p2p::kad::Behaviour& { return swarm.behaviour().kademlia; };
    }
    std::string peer_text() const { return swarm.local_peer_id().to_base58(); }
};

// Handles one event of the swarm (the loop's body).
void on_event(const std::shared_ptr<ShardNode>& node, SwarmEvent& event);

// The start-up sequence after listening: the shard settled, the state made, the node's own
// shard loaded, then the announcer and the registry reader for the rest of the run.
asio::awaitable<void> start_up(std::shared_ptr<ShardNode> node);

// The console lines of the swarm's own events (connections, listen addresses).
std::vector<std::string> swarm_event_lines(const SwarmEvent& event);

}  // namespace varnel::shard_listener::detail
