// The metrics query of the node roles: a `MetricsRequest` (no fields, the JSON {}) is answered by
// a `MetricsResponse`, which may carry the `PeerMetrics` of one peer. JSON forms follow json.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "varnel/json_fields.hpp"

namespace varnel {

// Traffic statistics of one peer.
struct PeerMetrics {
    std::string peer_id;
    // JSON key "namespace": a C++ keyword, so the field carries a trailing underscore.
    std::string namespace_;
    std::uint64_t messages_sent = 0;
    std::uint64_t messages_received = 0;
    std::vector<double> latency_samples;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t message_errors = 0;
    std::uint64_t timeout_errors = 0;

    static constexpr auto json_fields() {
        return std::tuple{json::field("peer_id", &PeerMetrics::peer_id),
                          json::field("namespace", &PeerMetrics::namespace_),
                          json::field("messages_sent", &PeerMetrics::messages_sent),
                          json::field("messages_received", &PeerMetrics::messages_received),
                          json::field("latency_samples", &PeerMetrics::latency_samples),
                          json::field("bytes_sent", &PeerMetrics::bytes_sent),
                          json::field("bytes_received", &PeerMetrics::bytes_received),
                          json::field("message_errors", &PeerMetrics::message_errors),
                          json::field("timeout_errors", &PeerMetrics::timeout_errors)};
    }

    bool operator==(const PeerMetrics&) const = default;
};

struct MetricsRequest {
    static constexpr auto json_fields() { return std::tuple{}; }

    bool operator==(const MetricsRequest&) const = default;
};

struct MetricsResponse {
    bool success = false;  // whether metrics could be provided
    std::string message;
    std::optional<PeerMetrics> metrics;

    static constexpr auto json_fields() {
        return std::tuple{json::field("success", &MetricsResponse::success),
                          json::field("message", &MetricsResponse::message),
                          json::field("metrics", &MetricsResponse::metrics)};
    }

    bool operator==(const MetricsResponse&) const = default;
};

}  // namespace varnel
