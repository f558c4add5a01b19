#include "varnel/metrics.hpp"

namespace varnel {

void PeerMetrics::write_json(json::ObjectWriter& w) const {
    w.field("peer_id", peer_id);
    w.field("namespace", namespace_);
    w.field("messages_sent", messages_sent);
    w.field("messages_received", messages_received);
    w.field("latency_samples", latency_samples);
    w.field("bytes_sent", bytes_sent);
    w.field("bytes_received", bytes_received);
    w.field("message_errors", message_errors);
    w.field("timeout_errors", timeout_errors);
}

std::expected<PeerMetrics, json::JsonError> PeerMetrics::read_json(json::ObjectReader& r) {
    PeerMetrics m;
    r.field("peer_id", m.peer_id);
    r.field("namespace", m.namespace_);
    r.field("messages_sent", m.messages_sent);
    r.field("messages_received", m.messages_received);
    r.field("latency_samples", m.latency_samples);
    r.field("bytes_sent", m.bytes_sent);
    r.field("bytes_received", m.bytes_received);
    r.field("message_errors", m.message_errors);
    r.field("timeout_errors", m.timeout_errors);
    return r.finish(std::move(m));
}

void MetricsResponse::write_json(json::ObjectWriter& w) const {
    w.field("success", success);
    w.field("message", message);
    w.field("metrics", metrics);
}

std::expected<MetricsResponse, json::JsonError> MetricsResponse::read_json(json::ObjectReader& r) {
    MetricsResponse m;
    r.field("success", m.success);
    r.field("message", m.message);
    r.field("metrics", m.metrics);
    return r.finish(std::move(m));
}

}  // namespace varnel
