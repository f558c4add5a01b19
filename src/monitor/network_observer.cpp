// Turning what the monitor's node sees into its picture of the network.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "varnel/json.hpp"
#include "varnel/kademlia_shard_discovery.hpp"
#include "varnel/monitor.hpp"
#include "varnel/utf8.hpp"

namespace varnel::monitor {
namespace {

// Texts that peers choose (agent and protocol versions, model names, addresses) are kept as
// valid UTF-8 and at most this long.
constexpr std::size_t max_text = 256;
// Listen addresses kept per node, replicas per shard, shards per cluster.
constexpr std::size_t max_addresses = 16;
// Limits only the peers and addresses listed; the replica count goes on past it.
constexpr std::size_t max_replicas_shown = 64;
// Applies both to the shards shown and to the list of missing ones.
constexpr std::size_t max_shards_shown = 256;

// Decoding comes before cutting because it can lengthen the text: an invalid byte may turn into a
// three-byte replacement character.
std::string clean(std::string_view text) {
    std::string valid = utf8::decode_lossy(text);
    // Cuts at a character boundary, so the result may be a little shorter than the limit. With 255
    // ASCII bytes and then a two-byte character, byte 256 falls inside that character and 255
    // bytes remain.
    if (valid.size() > max_text) valid.resize(utf8::boundary_at_or_before(valid, max_text));
    return valid;
}

// Appends and drops from the front, so the list keeps the newest items in order: with limit 3, a b
// c plus d becomes b c d.
template <typename T>
void push_bounded(std::vector<T>& list, T item, std::size_t limit) {
    list.push_back(std::move(item));
    if (list.size() > limit) list.erase(list.begin(), list.begin() + (list.size() - limit));
}

// The detail is cleaned here as a whole, so callers may pass text that holds what a peer sent.
// `kind` and `peer` are stored as given and must be literals or base58 ids.
void add_event(NetworkState& state, std::uint64_t now, std::string kind, std::string peer,
               std::string detail) {
    push_bounded(state.events,
                 ConnectionEvent{now, std::move(kind), std::move(peer), clean(detail)},
                 NetworkState::max_events);
}

// The node of `peer`, created when new; nothing for our own peer, or when the table is full
// of connected nodes. A full table gives up the node seen longest ago that is not connected.
NodeInfo* touch(NetworkState& state, const p2p::PeerId& peer, std::uint64_t now) {
    // The pointer returned leads into `state.nodes`. A later touch may erase that node to make
    // room, so it must not be kept across calls, and callers have to check it for null.
    std::string id = peer.to_base58();
    if (id == state.local_peer_id) return nullptr;
    auto it = state.nodes.find(id);
    if (it == state.nodes.end()) {
        if (state.nodes.size() >= NetworkState::max_nodes) {
            auto oldest = state.nodes.end();
            for (auto n = state.nodes.begin(); n != state.nodes.end(); ++n) {
                // Connected nodes are passed over. Among the others the smallest last_seen wins,
                // and on a tie the first one found stays.
                if (!n->second.connected && (oldest == state.nodes.end() ||
                                             n->second.last_seen < oldest->second.last_seen)) {
                    oldest = n;
                }
            }
            if (oldest == state.nodes.end()) return nullptr;
            state.nodes.erase(oldest);
        }
        NodeInfo node;
        // Copied before `id` is moved into the map as the key below.
        node.peer_id = id;
        node.first_seen = now;
        it = state.nodes.emplace(std::move(id), std::move(node)).first;
    }
    // `now` can lie in the past: a lookup passes the time it started. If it began at 100 and the
    // peer was pinged at 105, last_seen stays 105.
    it->second.last_seen = std::max(it->second.last_seen, now);
    return &it->second;
}

// Replaces the whole list. Duplicates are compared after cleaning and take up no place, so the
// limit counts distinct texts.
void set_addresses(NodeInfo& node, const std::vector<p2p::Multiaddr>& addresses) {
    node.addresses.clear();
    for (const auto& a : addresses) {
        if (node.addresses.size() == max_addresses) break;
        std::string text = clean(a.to_string());
        if (std::ranges::find(node.addresses, text) == node.addresses.end()) {
            node.addresses.push_back(std::move(text));
        }
    }
}

// Listener means that our side accepted the connection, so the peer dialled us.
const char* direction(const p2p::Endpoint& endpoint) {
    return endpoint.role == p2p::Role::Listener ? "inbound" : "outbound";
}

// Joins several lambdas into one visitor, so that std::visit picks the branch by the event's type.
template <typename... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

void observe_identify(NetworkState& state, const p2p::identify::Received& received,
                      std::uint64_t now) {
    NodeInfo* node = touch(state, received.peer, now);
    if (!node) return;
    node->agent_version = clean(received.info.agent_version);
    node->protocol_version = clean(received.info.protocol_version);
    // A node counts as a DHT server when it lists the Kademlia protocol among those it supports;
    // node_role uses this as its last distinction.
    node->dht_server = std::ranges::find(received.info.protocols, "/ipfs/kad/1.0.0") !=
                       received.info.protocols.end();
    // An empty list leaves the addresses known so far in place.
    if (!received.info.listen_addrs.empty()) set_addresses(*node, received.info.listen_addrs);
    // Has to follow the assignments above, since node_role reads the protocol version and
    // dht_server.
    node->role = node_role(*node);
    add_event(state, now, "identified", node->peer_id,
              fmt::format("agent {}, protocol {}", quoted_text(*node->agent_version),
                          quoted_text(*node->protocol_version)));
}

void observe_kademlia(NetworkState& state, const p2p::kad::Event& event, std::uint64_t now) {
    if (const auto* updated = std::get_if<p2p::kad::RoutingUpdated>(&event)) {
        if (NodeInfo* node = touch(state, updated->peer, now)) {
            node->in_routing_table = true;
            // Routing table addresses only fill a gap; a list already there, such as one from
            // identify, is not overwritten.
            if (node->addresses.empty()) set_addresses(*node, updated->addresses);
        }
        if (updated->old_peer) {
            // Looked up with find and not touch: losing its place in the table is no sign of life,
            // so the old peer is neither created nor marked as seen.
            auto old = state.nodes.find(updated->old_peer->to_base58());
            if (old != state.nodes.end()) old->second.in_routing_table = false;
        }
    } else if (std::holds_alternative<p2p::kad::InboundRequest>(event)) {
        ++state.metrics.dht_requests_answered;
    }
}

}  // namespace

// The order of the checks decides. Serving a shard outranks what the node says of itself, and
// without a protocol version there is no role yet. Any version without one of the three prefixes
// gives "dht" or "peer".
std::optional<std::string> node_role(const NodeInfo& node) {
    if (node.shards_served > 0) return "shard";
    if (!node.protocol_version) return std::nullopt;
    const std::string_view version = *node.protocol_version;
    if (version.starts_with("varnel-bootstrap/")) return "bootstrap";
    if (version.starts_with("varnel-monitor/")) return "monitor";
    if (version.starts_with("varnel-shard")) return "shard";
    return node.dht_server ? "dht" : "peer";
}

// Takes the part between the prefix and the next slash: "/llama-cluster/demo/x" and
// "/llama-cluster/demo" both give "demo", while "/llama-cluster//x" gives nothing.
std::optional<std::string> cluster_from_key(std::string_view key) {
    constexpr std::string_view prefix = "/llama-cluster/";
    if (!key.starts_with(prefix)) return std::nullopt;
    key.remove_prefix(prefix.size());
    const std::string_view name = key.substr(0, key.find('/'));
    // A name that passes is valid UTF-8 and well below max_text, so clean() leaves it as it is.
    if (name.empty() || name.size() > 64 || !utf8::is_valid(name)) return std::nullopt;
    return std::string(name);
}

void observe(NetworkState& state, const SwarmEvent& event, std::uint64_t now) {
    std::visit(
        Overloaded{
            [&](const BehaviourEvent& e) {
                // The indices are positions in the BehaviourEvent variant: 0 is Kademlia, 1
                // identify, 2 ping. They must change along with the variant's order.
                if (const auto* kad = std::get_if<0>(&e)) {
                    observe_kademlia(state, *kad, now);
                } else if (const auto* identify = std::get_if<1>(&e)) {
                    if (const auto* r = std::get_if<p2p::identify::Received>(identify)) {
                        observe_identify(state, *r, now);
                    }
                } else if (const auto* ping = std::get_if<2>(&e)) {
                    // A failed ping keeps the last round trip and its count. The return leaves
                    // only this lambda, so the revision below still goes up.
                    if (!ping->result) return;
                    if (NodeInfo* node = touch(state, ping->peer, now)) {
                        node->ping_ms =
                            std::chrono::duration<double, std::milli>(*ping->result).count();
                        ++node->pings;
                    }
                }
            },
            [&](const p2p::ConnectionEstablished& e) {
                ++state.metrics.connections_opened;
                const std::string remote = clean(e.endpoint.remote_address.to_string());
                if (NodeInfo* node = touch(state, e.peer, now)) {
                    node->connected = true;
                    // Taken from the event and not counted up here, so the number cannot drift
                    // from the swarm's own.
                    node->connections = e.num_established;
                    if (node->addresses.empty()) node->addresses.push_back(remote);
                }
                // Recorded even when touch gave no node, so the open connections are complete
                // although the node table is bounded.
                state.connections.push_back(OpenConnection{e.connection.value, e.peer.to_base58(),
                                                           direction(e.endpoint), remote, now});
                add_event(
                    state, now, "connected", e.peer.to_base58(),
                    fmt::format("{} {} {}", direction(e.endpoint),
                                e.endpoint.role == p2p::Role::Listener ? "from" : "to", remote));
            },
            [&](const p2p::ConnectionClosed& e) {
                ++state.metrics.connections_closed;
                // Matched by connection id, because one peer may have several connections open.
                std::erase_if(state.connections,
                              [&](const OpenConnection& c) { return c.id == e.connection.value; });
                if (NodeInfo* node = touch(state, e.peer, now)) {
                    node->connections = e.num_established;
                    // With two connections open, closing one leaves a count of 1 and the node
                    // stays connected.
                    node->connected = e.num_established > 0;
                }
                add_event(state, now, "disconnected", e.peer.to_base58(),
                          fmt::format("cause: {}", p2p::to_string(e.cause)));
            },
            [&](const p2p::OutgoingConnectionError& e) {
                ++state.metrics.dial_failures;
                // A dial may fail without a known peer; the event then carries an empty peer.
                add_event(state, now, "dial_failed", e.peer ? e.peer->to_base58() : std::string(),
                          p2p::to_string(e.error));
            },
            [&](const p2p::IncomingConnectionError& e) {
                ++state.metrics.incoming_failures;
                add_event(state, now, "incoming_failed", std::string(),
                          fmt::format("from {}: {}", e.send_back_address.to_string(),
                                      p2p::to_string(e.error)));
            },
            [](const auto&) {},
        },
        event);
    // Goes up for every event, including those no branch above handles, so a new revision does not
    // prove that something visible changed.
    ++state.revision;
}

void observe_lookup(NetworkState& state, DhtLookup lookup, const std::vector<p2p::PeerId>& peers) {
    // Read before `lookup` is moved into the list below.
    const std::uint64_t now = lookup.time;
    if (lookup.outcome == "ok") {
        ++state.metrics.lookups;
    } else {
        ++state.metrics.lookup_failures;
    }
    // Peers found by a failed lookup count as sightings too. Our own id among them is skipped,
    // since touch returns null for it.
    for (const auto& peer : peers) {
        if (NodeInfo* node = touch(state, peer, now)) ++node->dht_sightings;
    }
    push_bounded(state.lookups, std::move(lookup), NetworkState::max_lookups);
    ++state.revision;
}

// Builds the view anew from the registry and replaces the old one whole, so nothing outdated stays
// in it. The roles of all nodes are then worked out again.
void observe_cluster(NetworkState& state, const KademliaShardDiscovery& registry,
                     std::uint64_t now) {
    const std::string name = clean(registry.cluster_name());
    // The limit stops only new clusters; one already shown is still refreshed when the table is
    // full.
    if (!state.clusters.contains(name) && state.clusters.size() >= NetworkState::max_clusters) {
        return;
    }
    ClusterView view;
    view.name = name;
    view.expected_shards = registry.expected_shards().value_or(0);
    view.is_complete = registry.is_pipeline_complete();
    view.has_entry = registry.entry_node() != nullptr;
    view.has_exit = registry.exit_node() != nullptr;
    view.missing_shards = registry.get_missing_shards();
    if (view.missing_shards.size() > max_shards_shown) view.missing_shards.resize(max_shards_shown);
    view.updated = now;
    const std::uint64_t max_age = registry.stale_timeout_secs();
    for (const auto& [shard_id, replicas] : registry.shards()) {
        // Counts the shards kept so far, so those skipped below for lack of a fresh replica use up
        // no place.
        if (view.shards.size() == max_shards_shown) break;
        ShardView shard;
        shard.shard_id = shard_id;
        for (const auto& a : replicas) {
            // The registry may still hold stale announcements, so each is checked against `now`
            // here.
            if (!a.is_fresh_at(max_age, now)) continue;
            ++shard.replicas;
            shard.entry = shard.entry || a.has_embeddings;
            shard.exit = shard.exit || a.has_output;
            if (shard.peers.size() < max_replicas_shown) {
                // Both lists grow together, so equal indices belong to the same replica.
                shard.peers.push_back(clean(a.peer_id));
                shard.addresses.push_back(clean(a.multiaddr));
            }
        }
        if (shard.replicas == 0) continue;
        if (const auto* best = registry.get_best_node_for_shard(shard_id)) {
            shard.best_peer = clean(best->peer_id);
            shard.layer_start = best->layer_start;
            shard.layer_end = best->layer_end;
            // The first shard with a best node and a model name that is not empty names the model
            // for the whole cluster.
            if (view.model_name.empty()) view.model_name = clean(best->model_name);
        }
        view.total_replicas += shard.replicas;
        view.shards.push_back(std::move(shard));
    }
    view.discovered_shards = static_cast<std::uint32_t>(view.shards.size());
    state.clusters.insert_or_assign(name, std::move(view));

    // Shards served per node, over every cluster.
    std::map<std::string_view, std::uint32_t> served;
    // Runs after the new view is in place so that it is counted. The keys are views of strings
    // inside `state.clusters`, which must not change while `served` is in use.
    for (const auto& [_, cluster] : state.clusters) {
        for (const auto& shard : cluster.shards) {
            for (const auto& peer : shard.peers) ++served[peer];
        }
    }
    // Nodes that serve nothing any more go back to 0. A peer listed for two shards gets 2.
    for (auto& [id, node] : state.nodes) {
        const auto it = served.find(id);
        node.shards_served = it == served.end() ? 0 : it->second;
        // Must come after shards_served is set, as node_role looks at it first; a node that lost
        // its last shard falls back to the role its protocol version gives.
        node.role = node_role(node);
    }
    ++state.revision;
}

// Overwrites the values that follow from the state and leaves the running counters, such as
// dial_failures, alone. It can therefore run before every publish.
void update_metrics(NetworkState& state, std::size_t routing_table_peers, std::uint64_t now,
                    std::uint64_t started) {
    auto& m = state.metrics;
    m.known_nodes = state.nodes.size();
    m.connected_nodes = static_cast<std::uint64_t>(
        std::ranges::count_if(state.nodes, [](const auto& n) { return n.second.connected; }));
    m.open_connections = state.connections.size();
    m.routing_table_peers = routing_table_peers;
    m.clusters = state.clusters.size();
    // The metrics outlive the call, so the sums have to start from zero or they would grow with
    // each run.
    m.complete_pipelines = 0;
    m.shards = 0;
    m.replicas = 0;
    for (const auto& [_, cluster] : state.clusters) {
        m.complete_pipelines += cluster.is_complete ? 1 : 0;
        m.shards += cluster.discovered_shards;
        m.replicas += cluster.total_replicas;
    }
    // The times come from the system clock, which can be set back. Unsigned subtraction would then
    // wrap to a huge number; with started 100 and now 90 the uptime is 0.
    m.uptime_secs = now > started ? now - started : 0;
}

}  // namespace varnel::monitor
