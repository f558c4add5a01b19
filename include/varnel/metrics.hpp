// The metrics query of the node roles: a `MetricsRequest` (no fields, the JSON {}) is answered by
// a `MetricsResponse`, which may carry the `PeerMetrics` of one peer. JSON forms follow json.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "varnel/json.hpp"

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

    void write_json(json::ObjectWriter& w) const;
    static std::expected<PeerMetrics, json::JsonError> read_json(json::ObjectReader& r);

    bool operator==(const PeerMetrics&) const = default;
};

struct MetricsRequest {
    void write_json(json::ObjectWriter&) const {}
    static std::expected<MetricsRequest, json::JsonError> read_json(json::ObjectReader& r) {
        return r.finish(MetricsRequest{});
    }

    bool operator==(const MetricsRequest&) const = default;
};

struct MetricsResponse {
    bool success = false;  // whether metrics could be provided
    std::string message;
    std::optional<PeerMetrics> metrics;

    void write_json(json::ObjectWriter& w) const;
    static std::expected<MetricsResponse, json::JsonError> read_json(json::ObjectReader& r);

    bool operator==(const MetricsResponse&) const = default;
};

}  // namespace varnel
