// The monitor's records and their JSON forms.
#include <utility>

#include "varnel/json.hpp"
#include "varnel/monitor.hpp"

namespace varnel::monitor {

void NodeInfo::write_json(json::ObjectWriter& w) const {
    w.field("peer_id", peer_id);
    w.field("addresses", addresses);
    w.field("agent_version", agent_version);
    w.field("protocol_version", protocol_version);
    w.field("role", role);
    w.field("connected", connected);
    w.field("connections", connections);
    w.field("dht_server", dht_server);
    w.field("in_routing_table", in_routing_table);
    w.field("shards_served", shards_served);
    w.field("first_seen", first_seen);
    w.field("last_seen", last_seen);
    w.field("ping_ms", ping_ms);
    w.field("pings", pings);
    w.field("dht_sightings", dht_sightings);
}

void ConnectionEvent::write_json(json::ObjectWriter& w) const {
    w.field("time", time);
    w.field("kind", kind);
    w.field("peer", peer);
    w.field("detail", detail);
}

void OpenConnection::write_json(json::ObjectWriter& w) const {
    w.field("id", id);
    w.field("peer", peer);
    w.field("direction", direction);
    w.field("remote_address", remote_address);
    w.field("since", since);
}

void DhtLookup::write_json(json::ObjectWriter& w) const {
    w.field("time", time);
    w.field("key", key);
    w.field("peers_found", peers_found);
    w.field("duration_ms", duration_ms);
    w.field("outcome", outcome);
}

void ShardView::write_json(json::ObjectWriter& w) const {
    w.field("shard_id", shard_id);
    w.field("layer_start", layer_start);
    w.field("layer_end", layer_end);
    w.field("replicas", replicas);
    w.field("entry", entry);
    w.field("exit", exit);
    w.field("best_peer", best_peer);
    w.field("peers", peers);
    w.field("addresses", addresses);
}

void ClusterView::write_json(json::ObjectWriter& w) const {
    w.field("name", name);
    w.field("model_name", model_name);
    w.field("expected_shards", expected_shards);
    w.field("discovered_shards", discovered_shards);
    w.field("total_replicas", total_replicas);
    w.field("is_complete", is_complete);
    w.field("has_entry", has_entry);
    w.field("has_exit", has_exit);
    w.field("missing_shards", missing_shards);
    w.field("shards", shards);
    w.field("updated", updated);
}

void NetworkMetrics::write_json(json::ObjectWriter& w) const {
    w.field("known_nodes", known_nodes);
    w.field("connected_nodes", connected_nodes);
    w.field("open_connections", open_connections);
    w.field("connections_opened", connections_opened);
    w.field("connections_closed", connections_closed);
    w.field("dial_failures", dial_failures);
    w.field("incoming_failures", incoming_failures);
    w.field("routing_table_peers", routing_table_peers);
    w.field("clusters", clusters);
    w.field("complete_pipelines", complete_pipelines);
    w.field("shards", shards);
    w.field("replicas", replicas);
    w.field("lookups", lookups);
    w.field("lookup_failures", lookup_failures);
    w.field("record_reads", record_reads);
    w.field("record_bytes", record_bytes);
    w.field("dht_requests_answered", dht_requests_answered);
    w.field("uptime_secs", uptime_secs);
}

NetworkState NetworkState::create(std::string local_peer_id) {
    NetworkState state;
    state.local_peer_id = std::move(local_peer_id);
    return state;
}

void NetworkState::write_json(json::ObjectWriter& w) const {
    w.field("local_peer_id", local_peer_id);
    w.field("events", events);
    w.field("connections", connections);
    w.field("lookups", lookups);
    w.field("nodes", nodes);
    w.field("clusters", clusters);
    w.field("metrics", metrics);
    w.field("revision", revision);
}

std::string NetworkState::to_json() const {
    // Every text in the state went through utf8::decode_lossy and every number is finite, so
    // the writer has nothing to refuse.
    auto text = json::to_text(*this);
    return text ? std::move(*text) : std::string("{}");
}

}  // namespace varnel::monitor
