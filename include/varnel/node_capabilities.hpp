// A node's capability record, the weights that turn it into one score, and the reputation kept
// per observed node. All three are plain values with a JSON form (one key per field, in field
// order); a holder that shares one between threads guards it itself.
//
// Naming: the constructor the system calls `ReputationData::new` is `ReputationData::create`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <tuple>

#include "varnel/json_fields.hpp"

namespace varnel {

// Six weights of the capability score, in this order; a valid set sums to 1 (`validate`).
struct NodeWeights {
    double cpu_weight = 0.0;
    double memory_weight = 0.0;
    double disk_weight = 0.0;
    double latency_weight = 0.0;
    double reputation_weight = 0.0;
    double gpu_weight = 0.0;

    // True when the six weights, added in field order, are within 0.01 of 1 (strictly); false
    // for a sum that is not a number.
    bool validate() const;

    static constexpr auto json_fields() {
        return std::tuple{json::field("cpu_weight", &NodeWeights::cpu_weight),
                          json::field("memory_weight", &NodeWeights::memory_weight),
                          json::field("disk_weight", &NodeWeights::disk_weight),
                          json::field("latency_weight", &NodeWeights::latency_weight),
                          json::field("reputation_weight", &NodeWeights::reputation_weight),
                          json::field("gpu_weight", &NodeWeights::gpu_weight)};
    }
    friend bool operator==(const NodeWeights&, const NodeWeights&) = default;
};

// What a node can offer. Percentages run from 0 to 100, sizes are in MB.
struct NodeCapabilities {
    std::uint32_t cpu_cores = 0;
    double cpu_usage = 0.0;
    double cpu_speed_ghz = 0.0;  // carried along; not part of the score
    std::uint64_t memory_total_mb = 0;
    std::uint64_t memory_available_mb = 0;
    std::uint64_t disk_total_mb = 0;
    std::uint64_t disk_available_mb = 0;
    std::uint64_t gpu_memory_mb = 0;
    std::uint32_t gpu_compute_units = 0;
    double gpu_usage = 0.0;
    bool gpu_available = false;
    double latency_ms = 0.0;
    double reputation = 0.0;  // meaningful range 0 to 1

    // The weighted score, higher is better: processor (load × cores, full from 16), free memory
    // and disk shares (0 for a total of 0), latency 1/(ms/100+1), reputation clamped to [0, 1],
    // and an accelerator term for a usable accelerator with memory (full from 24576 MB and
    // 10000 compute units). Not clamped: out-of-range inputs give out-of-range scores.
    double calculate_score(const NodeWeights& weights) const;

    // A processor-only node with this machine's logical processor count, 8192/4096 MB memory,
    // 500000/250000 MB disk, 2.5 GHz, 50 ms latency, reputation 1 and no accelerator.
    static NodeCapabilities default_cpu_only();

    static constexpr auto json_fields() {
        return std::tuple{
            json::field("cpu_cores", &NodeCapabilities::cpu_cores),
            json::field("cpu_usage", &NodeCapabilities::cpu_usage),
            json::field("cpu_speed_ghz", &NodeCapabilities::cpu_speed_ghz),
            json::field("memory_total_mb", &NodeCapabilities::memory_total_mb),
            json::field("memory_available_mb", &NodeCapabilities::memory_available_mb),
            json::field("disk_total_mb", &NodeCapabilities::disk_total_mb),
            json::field("disk_available_mb", &NodeCapabilities::disk_available_mb),
            json::field("gpu_memory_mb", &NodeCapabilities::gpu_memory_mb),
            json::field("gpu_compute_units", &NodeCapabilities::gpu_compute_units),
            json::field("gpu_usage", &NodeCapabilities::gpu_usage),
            json::field("gpu_available", &NodeCapabilities::gpu_available),
            json::field("latency_ms", &NodeCapabilities::latency_ms),
            json::field("reputation", &NodeCapabilities::reputation)};
    }
    friend bool operator==(const NodeCapabilities&, const NodeCapabilities&) = default;
};

// How reliably one node has answered. successful + failed = total at all times.
struct ReputationData {
    double score = 1.0;
    std::uint64_t total_interactions = 0;
    std::uint64_t successful_interactions = 0;
    std::uint64_t failed_interactions = 0;
    double average_latency_ms = 0.0;  // mean latency of the successful interactions
    std::uint64_t last_updated = 0;   // whole seconds since the Unix epoch

    // A fresh record (score 1, no interactions) stamped with the current time.
    static ReputationData create();

    // Records one interaction. A success adds 0.01 + 0.02 × quality to the score (at most 1; a
    // negative quality lowers it) and folds `latency_ms` into the average; a failure takes 0.05
    // off (at least 0). `latency_ms` and `quality` are used only on success.
    void update(bool success, double latency_ms, double quality);

    static constexpr auto json_fields() {
        return std::tuple{
            json::field("score", &ReputationData::score),
            json::field("total_interactions", &ReputationData::total_interactions),
            json::field("successful_interactions", &ReputationData::successful_interactions),
            json::field("failed_interactions", &ReputationData::failed_interactions),
            json::field("average_latency_ms", &ReputationData::average_latency_ms),
            json::field("last_updated", &ReputationData::last_updated)};
    }
    friend bool operator==(const ReputationData&, const ReputationData&) = default;
};

// The accelerator declared by NODE_GPU_MEMORY_MB (a whole decimal MB count, optional '+'), with
// NODE_GPU_COMPUTE_UNITS as compute units (5000 when unset or not a number); nothing when the
// first variable is unset, not UTF-8 or not a number.
struct DeclaredGpu {
    std::uint64_t memory_mb;
    std::uint32_t compute_units;
};
std::optional<DeclaredGpu> declared_gpu_from_env();

// The machine's number of logical processors (at least 1).
std::uint32_t logical_processor_count();

}  // namespace varnel
