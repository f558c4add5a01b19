// The monitor role: a node that takes part in the cluster's DHT like a bootstrap node
// (Kademlia, identify, ping, relay) and shows what it sees of the network on a web page, as
// JSON and as Prometheus metrics.
//
// The picture of the network is a `NetworkState`: the nodes the monitor knows (`NodeInfo`,
// from connections, identify, ping, Kademlia and the DHT walk), recent connection events
// (`ConnectionEvent`), the open connections, recent DHT lookups, the shard pipeline of every
// cluster it has seen in the DHT, and network-wide figures (`NetworkMetrics`). Every list and
// map is bounded, so peers cannot make the monitor grow without limit.
//
// Naming: the constructor the system calls `new` is `create`.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "p2p/protocols/identify/behaviour.hpp"
#include "p2p/protocols/kad/behaviour.hpp"
#include "p2p/protocols/ping/behaviour.hpp"
#include "p2p/protocols/relay/behaviour.hpp"
#include "p2p/swarm/compose.hpp"
#include "p2p/swarm/events.hpp"
#include "p2p/swarm/swarm.hpp"
#include "varnel/json_fields.hpp"
#include "varnel/parsed_args.hpp"

namespace varnel {
class KademliaShardDiscovery;
}

namespace varnel::monitor {

// Command-line options of the `monitor` command.
struct Args {
    std::string listen_addr = "0.0.0.0";  // --listen-addr: P2P and web server address (IPv4)
    std::uint16_t port = 51820;           // --port: P2P (QUIC) port, 0 lets the system pick
    std::uint16_t web_port = 8080;        // --web-port: HTTP port, 0 lets the system pick
};

// What parsing decided when the program is not to run: exit with this status (0 after help,
// 2 after a usage error; the texts are already written).
using varnel::ExitWith;
using ParsedArgs = varnel::ParsedArgs<Args>;

// `arguments` excludes the program name.
ParsedArgs parse_args(const std::vector<std::string>& arguments, std::ostream& out,
                      std::ostream& err);

// The role's behaviour, composed like the relay server's.
struct Behaviour {
    p2p::kad::Behaviour kademlia;
    p2p::identify::Behaviour identify;
    p2p::ping::Behaviour ping;
    p2p::relay::Behaviour relay;

    auto fields() { return std::tie(kademlia, identify, ping, relay); }
};

using ComposedBehaviour = p2p::Composed<Behaviour>;
// One alternative per field in field order (Kademlia, Identify, Ping, Relay).
using BehaviourEvent = ComposedBehaviour::Event;
using SwarmEvent = p2p::SwarmEvent<BehaviourEvent>;

// "BehaviourEvent: {}" with the carried event's diagnostic text.
std::string to_string(const BehaviourEvent& event);

// The protocol version text the monitor announces through identify.
inline constexpr std::string_view protocol_version = "varnel-monitor/1.0.0";

// The sub-behaviours as the bootstrap node sets them up, identify announcing protocol_version.
ComposedBehaviour make_behaviour(const p2p::Keypair& keypair);

// ---- the picture of the network ----

// One known node. Times are Unix seconds.
struct NodeInfo {
    std::string peer_id;                       // base58
    std::vector<std::string> addresses;        // listen addresses it reported, or where we met it
    std::optional<std::string> agent_version;  // from identify, as the peer sent it
    std::optional<std::string> protocol_version;  // from identify
    std::optional<std::string> role;              // "bootstrap", "shard", "monitor", "dht", "peer"
    bool connected = false;
    std::uint32_t connections = 0;    // open now
    bool dht_server = false;          // offers Kademlia (from identify)
    bool in_routing_table = false;    // in the monitor's Kademlia routing table
    std::uint32_t shards_served = 0;  // fresh announcements of it, over all clusters
    std::uint64_t first_seen = 0;
    std::uint64_t last_seen = 0;
    double ping_ms = 0.0;             // the last round trip; meaningful when pings > 0
    std::uint64_t pings = 0;          // successful pings
    std::uint64_t dht_sightings = 0;  // times a DHT lookup named it

    static constexpr auto json_fields() {
        return std::tuple{json::field("peer_id", &NodeInfo::peer_id),
                          json::field("addresses", &NodeInfo::addresses),
                          json::field("agent_version", &NodeInfo::agent_version),
                          json::field("protocol_version", &NodeInfo::protocol_version),
                          json::field("role", &NodeInfo::role),
                          json::field("connected", &NodeInfo::connected),
                          json::field("connections", &NodeInfo::connections),
                          json::field("dht_server", &NodeInfo::dht_server),
                          json::field("in_routing_table", &NodeInfo::in_routing_table),
                          json::field("shards_served", &NodeInfo::shards_served),
                          json::field("first_seen", &NodeInfo::first_seen),
                          json::field("last_seen", &NodeInfo::last_seen),
                          json::field("ping_ms", &NodeInfo::ping_ms),
                          json::field("pings", &NodeInfo::pings),
                          json::field("dht_sightings", &NodeInfo::dht_sightings)};
    }
    friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

// One observed connection event.
struct ConnectionEvent {
    std::uint64_t time = 0;  // Unix seconds
    std::string kind;        // "connected", "disconnected", "dial_failed", "identified",
                             // "incoming_failed"
    std::string peer;        // base58, empty when unknown
    std::string detail;      // direction and address, cause, agent...

    static constexpr auto json_fields() {
        return std::tuple{json::field("time", &ConnectionEvent::time),
                          json::field("kind", &ConnectionEvent::kind),
                          json::field("peer", &ConnectionEvent::peer),
                          json::field("detail", &ConnectionEvent::detail)};
    }
    friend bool operator==(const ConnectionEvent&, const ConnectionEvent&) = default;
};

// One open connection.
struct OpenConnection {
    std::uint64_t id = 0;
    std::string peer;
    std::string direction;  // "inbound" or "outbound"
    std::string remote_address;
    std::uint64_t since = 0;

    static constexpr auto json_fields() {
        return std::tuple{json::field("id", &OpenConnection::id),
                          json::field("peer", &OpenConnection::peer),
                          json::field("direction", &OpenConnection::direction),
                          json::field("remote_address", &OpenConnection::remote_address),
                          json::field("since", &OpenConnection::since)};
    }
    friend bool operator==(const OpenConnection&, const OpenConnection&) = default;
};

// One DHT lookup of the walk.
struct DhtLookup {
    std::uint64_t time = 0;
    std::string key;  // hex of the random key looked up
    std::uint32_t peers_found = 0;
    std::uint64_t duration_ms = 0;
    std::string outcome;  // "ok" or the query's error ("timeout", ...)

    static constexpr auto json_fields() {
        return std::tuple{json::field("time", &DhtLookup::time),
                          json::field("key", &DhtLookup::key),
                          json::field("peers_found", &DhtLookup::peers_found),
                          json::field("duration_ms", &DhtLookup::duration_ms),
                          json::field("outcome", &DhtLookup::outcome)};
    }
    friend bool operator==(const DhtLookup&, const DhtLookup&) = default;
};

// One shard number of a cluster's pipeline.
struct ShardView {
    std::uint32_t shard_id = 0;
    std::uint32_t layer_start = 0;
    std::uint32_t layer_end = 0;
    std::uint32_t replicas = 0;  // fresh announcements
    bool entry = false;          // holds the embeddings
    bool exit = false;           // holds the output layer
    std::optional<std::string> best_peer;
    std::vector<std::string> peers;      // every fresh replica's peer id
    std::vector<std::string> addresses;  // their announced multiaddrs, parallel to peers

    static constexpr auto json_fields() {
        return std::tuple{json::field("shard_id", &ShardView::shard_id),
                          json::field("layer_start", &ShardView::layer_start),
                          json::field("layer_end", &ShardView::layer_end),
                          json::field("replicas", &ShardView::replicas),
                          json::field("entry", &ShardView::entry),
                          json::field("exit", &ShardView::exit),
                          json::field("best_peer", &ShardView::best_peer),
                          json::field("peers", &ShardView::peers),
                          json::field("addresses", &ShardView::addresses)};
    }
    friend bool operator==(const ShardView&, const ShardView&) = default;
};

// One cluster's pipeline as the DHT shows it.
struct ClusterView {
    std::string name;
    std::string model_name;             // of the best replica of the lowest shard, empty when none
    std::uint32_t expected_shards = 0;  // 0 while unknown
    std::uint32_t discovered_shards = 0;
    std::uint32_t total_replicas = 0;  // fresh ones
    bool is_complete = false;
    bool has_entry = false;
    bool has_exit = false;
    std::vector<std::uint32_t> missing_shards;
    std::vector<ShardView> shards;  // ascending shard number
    std::uint64_t updated = 0;      // Unix seconds of the last read

    static constexpr auto json_fields() {
        return std::tuple{json::field("name", &ClusterView::name),
                          json::field("model_name", &ClusterView::model_name),
                          json::field("expected_shards", &ClusterView::expected_shards),
                          json::field("discovered_shards", &ClusterView::discovered_shards),
                          json::field("total_replicas", &ClusterView::total_replicas),
                          json::field("is_complete", &ClusterView::is_complete),
                          json::field("has_entry", &ClusterView::has_entry),
                          json::field("has_exit", &ClusterView::has_exit),
                          json::field("missing_shards", &ClusterView::missing_shards),
                          json::field("shards", &ClusterView::shards),
                          json::field("updated", &ClusterView::updated)};
    }
    friend bool operator==(const ClusterView&, const ClusterView&) = default;
};

// Network-wide figures.
struct NetworkMetrics {
    std::uint64_t known_nodes = 0;
    std::uint64_t connected_nodes = 0;
    std::uint64_t open_connections = 0;
    std::uint64_t connections_opened = 0;  // since start
    std::uint64_t connections_closed = 0;
    std::uint64_t dial_failures = 0;
    std::uint64_t incoming_failures = 0;
    std::uint64_t routing_table_peers = 0;
    std::uint64_t clusters = 0;
    std::uint64_t complete_pipelines = 0;
    std::uint64_t shards = 0;    // shard numbers with a fresh replica, over all clusters
    std::uint64_t replicas = 0;  // fresh announcements, over all clusters
    std::uint64_t lookups = 0;   // DHT walk lookups finished
    std::uint64_t lookup_failures = 0;
    std::uint64_t record_reads = 0;  // shard announcements accepted from the DHT
    std::uint64_t record_bytes = 0;  // bytes of those that peers stored at the monitor
    std::uint64_t dht_requests_answered = 0;
    std::uint64_t uptime_secs = 0;

    static constexpr auto json_fields() {
        return std::tuple{
            json::field("known_nodes", &NetworkMetrics::known_nodes),
            json::field("connected_nodes", &NetworkMetrics::connected_nodes),
            json::field("open_connections", &NetworkMetrics::open_connections),
            json::field("connections_opened", &NetworkMetrics::connections_opened),
            json::field("connections_closed", &NetworkMetrics::connections_closed),
            json::field("dial_failures", &NetworkMetrics::dial_failures),
            json::field("incoming_failures", &NetworkMetrics::incoming_failures),
            json::field("routing_table_peers", &NetworkMetrics::routing_table_peers),
            json::field("clusters", &NetworkMetrics::clusters),
            json::field("complete_pipelines", &NetworkMetrics::complete_pipelines),
            json::field("shards", &NetworkMetrics::shards),
            json::field("replicas", &NetworkMetrics::replicas),
            json::field("lookups", &NetworkMetrics::lookups),
            json::field("lookup_failures", &NetworkMetrics::lookup_failures),
            json::field("record_reads", &NetworkMetrics::record_reads),
            json::field("record_bytes", &NetworkMetrics::record_bytes),
            json::field("dht_requests_answered", &NetworkMetrics::dht_requests_answered),
            json::field("uptime_secs", &NetworkMetrics::uptime_secs)};
    }
    friend bool operator==(const NetworkMetrics&, const NetworkMetrics&) = default;
};

struct NetworkState {
    std::string local_peer_id;
    std::vector<ConnectionEvent> events;          // oldest first, at most max_events
    std::vector<OpenConnection> connections;      // by connection id
    std::vector<DhtLookup> lookups;               // oldest first, at most max_lookups
    std::map<std::string, NodeInfo> nodes;        // by peer id, at most max_nodes
    std::map<std::string, ClusterView> clusters;  // by cluster name, at most max_clusters
    NetworkMetrics metrics;
    std::uint64_t revision = 0;  // counts changes, so a reader can tell a new picture

    static constexpr std::size_t max_events = 200;
    static constexpr std::size_t max_lookups = 20;
    static constexpr std::size_t max_nodes = 1024;
    static constexpr std::size_t max_clusters = 16;

    // The empty picture of the node `local_peer_id`.
    static NetworkState create(std::string local_peer_id);

    static constexpr auto json_fields() {
        return std::tuple{json::field("local_peer_id", &NetworkState::local_peer_id),
                          json::field("events", &NetworkState::events),
                          json::field("connections", &NetworkState::connections),
                          json::field("lookups", &NetworkState::lookups),
                          json::field("nodes", &NetworkState::nodes),
                          json::field("clusters", &NetworkState::clusters),
                          json::field("metrics", &NetworkState::metrics),
                          json::field("revision", &NetworkState::revision)};
    }
    // The compact JSON text of the whole state.
    std::string to_json() const;
    friend bool operator==(const NetworkState&, const NetworkState&) = default;
};

// ---- turning what the node sees into the picture (no I/O; `now` in Unix seconds) ----

// Takes one swarm event: connections, identify, ping and Kademlia's routing updates. The
// monitor's own peer never becomes a node.
void observe(NetworkState& state, const SwarmEvent& event, std::uint64_t now);
// Peers a DHT walk lookup named; counts the lookup.
void observe_lookup(NetworkState& state, DhtLookup lookup, const std::vector<p2p::PeerId>& peers);
// Replaces the view of `registry`'s cluster (fresh announcements only) and updates the nodes'
// shard counts and roles.
void observe_cluster(NetworkState& state, const KademliaShardDiscovery& registry,
                     std::uint64_t now);
// Recomputes the figures that follow from the rest (node, connection, shard counts).
void update_metrics(NetworkState& state, std::size_t routing_table_peers, std::uint64_t now,
                    std::uint64_t started);

// The role a node's identify information and announcements suggest: "shard" when it serves
// shards, "bootstrap" or "monitor" by its protocol version, "dht" when it offers Kademlia,
// "peer" once identified; nothing before.
std::optional<std::string> node_role(const NodeInfo& node);

// The cluster name in a DHT key of the cluster scheme ("/llama-cluster/{name}/..."); nothing
// for other keys or a name that is empty, longer than 64 bytes or not UTF-8.
std::optional<std::string> cluster_from_key(std::string_view key);

// The cluster of `record`, a shard announcement that `sender` stored at the monitor, when the
// monitor may take it: the announcement decodes, names `sender` itself (the connection's
// authenticated peer, so no peer can speak for another), and the key is its cluster's shard key
// for the shard it names or the sender's own provider key of that shard. Nothing otherwise.
std::optional<std::string> stored_announcement_cluster(const p2p::PeerId& sender,
                                                       const p2p::kad::Record& record);

// ---- presentation ----

// Prometheus text exposition (version 0.0.4) of the state.
std::string metrics_text(const NetworkState& state);
// The page served at "/": HTML with its style and script inline, no outside assets. It draws
// everything from /api/state with DOM text nodes, so nothing a peer sends is read as markup.
std::string_view page_html();
// The Content-Security-Policy the page is served with: its own inline script and style (by
// their SHA-256) and requests to its own origin only.
std::string page_security_policy();

// ---- the program ----

// Runs the monitor until SIGINT or SIGTERM: listens for P2P on
// "/ip4/{listen_addr}/udp/{port}/quic-v1" and serves HTTP on listen_addr:web_port, printing
// both addresses. Returns the start-up error (a taken port, for instance), or nothing after a
// signal. Blocks the calling thread, which must not be one of the executor's.
std::expected<void, std::string> run_monitor(asio::any_io_executor executor, const Args& args);

}  // namespace varnel::monitor

// The role's connection manager is compiled once, with its run loop.
extern template class p2p::Swarm<varnel::monitor::ComposedBehaviour>;
