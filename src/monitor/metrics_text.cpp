// The monitor's state in Prometheus's text exposition format (version 0.0.4).
#include <map>
#include <string>

#include <fmt/format.h>

#include "varnel/monitor.hpp"

namespace varnel::monitor {
namespace {

// A label value with backslash, double quote and line feed escaped.
std::string label(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    // The text is copied byte by byte, so a name such as a"b comes out as a\"b. The bytes of a
    // multi-byte UTF-8 character never equal one of the three escaped characters, so such
    // characters pass through unchanged.
    for (char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Collects the text in one growing buffer. A family's header has to be written before its samples,
// and its samples must follow it without another family in between, because the format wants the
// lines of one metric as one group.
class Exposition {
  public:
    // Starts a metric family.
    void family(std::string_view name, std::string_view type, std::string_view help) {
        // The help text goes in unescaped, so it must hold no backslash or line feed; the callers
        // here pass plain literals.
        fmt::format_to(std::back_inserter(text_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name,
                       type);
    }
    // `labels` is the finished list between the braces, with its values already escaped by the
    // caller through label().
    template <typename T>
    void sample(std::string_view name, T value, std::string_view labels = {}) {
        if (labels.empty()) {
            fmt::format_to(std::back_inserter(text_), "{} {}\n", name, value);
        } else {
            // Doubled braces are fmt's way to write a literal one, so this gives lines such as
            // varnel_monitor_nodes_by_role{role="dht"} 3.
            fmt::format_to(std::back_inserter(text_), "{}{{{}}} {}\n", name, labels, value);
        }
    }
    template <typename T>
    void single(std::string_view name, std::string_view type, std::string_view help, T value) {
        family(name, type, help);
        sample(name, value);
    }
    // Moves the buffer out, so this has to be the last call on the object.
    std::string take() { return std::move(text_); }

  private:
    std::string text_;
};

}  // namespace

// Only reads the state. The totals in `state.metrics` are as update_metrics last left them;
// Monitor::publish runs it just before copying the state, so they agree with the nodes and
// clusters of the same copy.
std::string metrics_text(const NetworkState& state) {
    const auto& m = state.metrics;
    Exposition e;
    e.single("varnel_monitor_known_nodes", "gauge", "Nodes the monitor knows of.", m.known_nodes);
    e.single("varnel_monitor_connected_nodes", "gauge", "Nodes connected to the monitor now.",
             m.connected_nodes);

    // Starting the roles at 0 keeps a series for each even when no node shows it. With two "dht"
    // nodes and one without a role, the output has dht 2, unknown 1 and 0 for the other four.
    std::map<std::string, std::uint64_t> roles{{"bootstrap", 0}, {"shard", 0}, {"monitor", 0},
                                               {"dht", 0},       {"peer", 0},  {"unknown", 0}};
    for (const auto& [_, node] : state.nodes) ++roles[node.role.value_or("unknown")];
    e.family("varnel_monitor_nodes_by_role", "gauge", "Known nodes by the role they show.");
    for (const auto& [role, count] : roles) {
        e.sample("varnel_monitor_nodes_by_role", count, fmt::format("role=\"{}\"", label(role)));
    }

    e.single("varnel_monitor_open_connections", "gauge", "Connections of the monitor open now.",
             m.open_connections);
    e.single("varnel_monitor_connections_opened_total", "counter",
             "Connections established since the monitor started.", m.connections_opened);
    e.single("varnel_monitor_connections_closed_total", "counter",
             "Connections closed since the monitor started.", m.connections_closed);
    e.single("varnel_monitor_dial_failures_total", "counter", "Outgoing dials that failed.",
             m.dial_failures);
    e.single("varnel_monitor_incoming_failures_total", "counter",
             "Incoming connections that failed before they were established.", m.incoming_failures);
    e.single("varnel_monitor_routing_table_peers", "gauge",
             "Peers in the monitor's Kademlia routing table.", m.routing_table_peers);
    e.single("varnel_monitor_dht_requests_answered_total", "counter",
             "Kademlia requests the monitor answered.", m.dht_requests_answered);

    // The two outcomes are counted apart: `lookups` holds only those that ended "ok", so the
    // number of finished walks is the sum of both samples.
    e.family("varnel_monitor_dht_lookups_total", "counter",
             "Closest-peer lookups of random keys (the DHT walk) by outcome.");
    e.sample("varnel_monitor_dht_lookups_total", m.lookups, "outcome=\"ok\"");
    e.sample("varnel_monitor_dht_lookups_total", m.lookup_failures, "outcome=\"failed\"");
    e.single("varnel_monitor_shard_record_reads_total", "counter",
             "Shard announcements accepted from the DHT.", m.record_reads);
    e.single("varnel_monitor_shard_record_bytes_total", "counter",
             "Bytes of the shard announcement records that peers stored at the monitor.",
             m.record_bytes);

    e.single("varnel_monitor_clusters", "gauge", "Clusters seen in the DHT.", m.clusters);
    e.single("varnel_monitor_shards", "gauge",
             "Shard numbers with a fresh replica, over all clusters.", m.shards);
    e.single("varnel_monitor_replicas", "gauge", "Fresh shard announcements, over all clusters.",
             m.replicas);

    // The clusters are walked once per family rather than once for all, which keeps the samples of
    // each metric together under their header.
    e.family("varnel_monitor_pipeline_complete", "gauge",
             "1 when every shard of the cluster has a replica, with entry and exit.");
    for (const auto& [name, c] : state.clusters) {
        // Written as a number because fmt would print a bool as "true", which is not a sample
        // value.
        e.sample("varnel_monitor_pipeline_complete", c.is_complete ? 1 : 0,
                 fmt::format("cluster=\"{}\"", label(name)));
    }
    e.family("varnel_monitor_pipeline_expected_shards", "gauge",
             "Shards the cluster's model is cut into (0 while unknown).");
    for (const auto& [name, c] : state.clusters) {
        e.sample("varnel_monitor_pipeline_expected_shards", c.expected_shards,
                 fmt::format("cluster=\"{}\"", label(name)));
    }
    e.family("varnel_monitor_pipeline_missing_shards", "gauge",
             "Shards of the cluster without a fresh replica.");
    for (const auto& [name, c] : state.clusters) {
        // observe_cluster cuts this list to max_shards_shown, so the gauge stops at 256.
        e.sample("varnel_monitor_pipeline_missing_shards", c.missing_shards.size(),
                 fmt::format("cluster=\"{}\"", label(name)));
    }
    e.family("varnel_monitor_shard_replicas", "gauge", "Fresh replicas of each shard.");
    for (const auto& [name, c] : state.clusters) {
        for (const auto& shard : c.shards) {
            e.sample("varnel_monitor_shard_replicas", shard.replicas,
                     fmt::format("cluster=\"{}\",shard=\"{}\"", label(name), shard.shard_id));
        }
        // A missing shard gets an explicit 0, so that its loss shows as a value and not as a
        // series that ends.
        for (auto missing : c.missing_shards) {
            e.sample("varnel_monitor_shard_replicas", 0,
                     fmt::format("cluster=\"{}\",shard=\"{}\"", label(name), missing));
        }
    }

    e.family("varnel_monitor_peer_ping_seconds", "gauge",
             "Last ping round trip to each connected node.");
    for (const auto& [id, node] : state.nodes) {
        // A node that has gone would keep showing its last round trip, and one without a
        // successful ping has no measurement yet.
        if (!node.connected || node.pings == 0) continue;
        // Prometheus uses seconds as its base unit: 25 ms becomes 0.025.
        e.sample("varnel_monitor_peer_ping_seconds", node.ping_ms / 1000.0,
                 fmt::format("peer=\"{}\"", label(id)));
    }
    e.single("varnel_monitor_uptime_seconds", "gauge", "Seconds since the monitor started.",
             m.uptime_secs);
    return e.take();
}

}  // namespace varnel::monitor
