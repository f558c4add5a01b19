/*
 * Counts what the gateway does and renders the counts as Prometheus text. The recording methods
 * each take the mutex, change their counters and return, while text() takes the same mutex for the
 * whole rendering, so a scrape never sees a half-recorded request. The queue and node gauges are
 * not stored here; the caller passes them in with each call to text().
 */
#include "gateway_metrics.hpp"

#include <fmt/format.h>

namespace varnel::gateway {
namespace {

// A label value in the exposition format: backslash, quote and line feed escaped.
std::string label(const std::string& value) {
    std::string out;
    // Without the escapes, a quote or line feed in a value would end the label or the line early:
    // a"b becomes a\"b.
    for (char c : value) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

void GatewayMetrics::request_done(const std::string& endpoint, int status, double seconds) {
    std::lock_guard lock(mutex_);
    // The first request with a given endpoint and status creates its entry at zero, so no pair has
    // to be registered beforehand.
    ++requests_[{endpoint, status}];
    // Finds the first bound that is not below the duration. 0.3 s passes 0.05, 0.1 and 0.25 and
    // stops at index 3 (0.5); exactly 0.5 s lands there too, as "le" includes the bound. 200 s
    // passes all ten bounds and gets index 10, the extra slot for +Inf.
    std::size_t bucket = 0;
    while (bucket < latency_buckets.size() && seconds > latency_buckets[bucket]) ++bucket;
    ++latency_counts_[bucket];
    latency_sum_ += seconds;
    ++latency_count_;
}

void GatewayMetrics::failover() {
    std::lock_guard lock(mutex_);
    ++failovers_;
}

void GatewayMetrics::fallback() {
    std::lock_guard lock(mutex_);
    ++fallbacks_;
}

void GatewayMetrics::fragmented() {
    std::lock_guard lock(mutex_);
    ++fragmented_;
}

void GatewayMetrics::node_error(const std::string& peer, const std::string& kind) {
    std::lock_guard lock(mutex_);
    ++node_errors_[{peer, kind}];
}

std::string GatewayMetrics::text(std::size_t queued_requests, std::size_t idle_nodes,
                                 std::size_t busy_nodes, std::size_t known_nodes) const {
    std::lock_guard lock(mutex_);
    std::string out;
    auto add = [&out](std::string_view line) {
        out += line;
        out += '\n';
    };
    auto family = [&add](std::string_view name, std::string_view type, std::string_view help) {
        add(fmt::format("# HELP {} {}", name, help));
        add(fmt::format("# TYPE {} {}", name, type));
    };
    // The HELP and TYPE lines come before the samples of their family and are written even when a
    // map below is still empty.
    family("varnel_gateway_requests_total", "counter",
           "HTTP API requests answered, by endpoint and status.");
    for (const auto& [key, count] : requests_) {
        // Doubled braces are fmt's escape for the literal braces around the labels.
        add(fmt::format("varnel_gateway_requests_total{{endpoint=\"{}\",status=\"{}\"}} {}",
                        label(key.first), key.second, count));
    }
    family("varnel_gateway_failovers_total", "counter",
           "Requests handed to another node after one failed.");
    add(fmt::format("varnel_gateway_failovers_total {}", failovers_));
    family("varnel_gateway_fallbacks_total", "counter",
           "Requests sent to a single capable node while the pipeline was incomplete.");
    add(fmt::format("varnel_gateway_fallbacks_total {}", fallbacks_));
    family("varnel_gateway_fragmented_total", "counter",
           "Requests split into fragments for several nodes.");
    add(fmt::format("varnel_gateway_fragmented_total {}", fragmented_));
    family("varnel_gateway_request_queue_length", "gauge",
           "Requests waiting in the coordinator's request queue.");
    add(fmt::format("varnel_gateway_request_queue_length {}", queued_requests));
    family("varnel_gateway_node_queue_length", "gauge",
           "Nodes idle in the coordinator's node queue.");
    add(fmt::format("varnel_gateway_node_queue_length {}", idle_nodes));
    family("varnel_gateway_busy_nodes", "gauge", "Nodes working on a request now.");
    add(fmt::format("varnel_gateway_busy_nodes {}", busy_nodes));
    family("varnel_gateway_known_nodes", "gauge",
           "Nodes whose fresh announcements the gateway holds.");
    add(fmt::format("varnel_gateway_known_nodes {}", known_nodes));
    family("varnel_gateway_request_duration_seconds", "histogram",
           "Time from a request's arrival to its answer.");
    // Slots hold separate counts, but the format wants running totals: slots 2, 1, 0 are written
    // as 2, 3, 3.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < latency_buckets.size(); ++i) {
        cumulative += latency_counts_[i];
        add(fmt::format("varnel_gateway_request_duration_seconds_bucket{{le=\"{}\"}} {}",
                        latency_buckets[i], cumulative));
    }
    // Adding the slot past the last bound makes the +Inf bucket equal latency_count_, as
    // request_done() raises one slot and the count together.
    cumulative += latency_counts_.back();
    add(fmt::format("varnel_gateway_request_duration_seconds_bucket{{le=\"+Inf\"}} {}",
                    cumulative));
    add(fmt::format("varnel_gateway_request_duration_seconds_sum {}", latency_sum_));
    add(fmt::format("varnel_gateway_request_duration_seconds_count {}", latency_count_));
    family("varnel_gateway_node_errors_total", "counter",
           "Failed exchanges with a node, by node and kind.");
    for (const auto& [key, count] : node_errors_) {
        add(fmt::format("varnel_gateway_node_errors_total{{node=\"{}\",kind=\"{}\"}} {}",
                        label(key.first), label(key.second), count));
    }
    return out;
}

}  // namespace varnel::gateway
