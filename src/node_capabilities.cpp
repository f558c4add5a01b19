#include "varnel/node_capabilities.hpp"

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

#include "varnel/env.hpp"
#include "varnel/json.hpp"
#include "varnel/unix_time.hpp"

namespace varnel {

bool NodeWeights::validate() const {
    const double sum =
        cpu_weight + memory_weight + disk_weight + latency_weight + reputation_weight + gpu_weight;
    return std::fabs(sum - 1.0) < 0.01;  // false for NaN
}

double NodeCapabilities::calculate_score(const NodeWeights& w) const {
    const double cpu =
        (1.0 - cpu_usage / 100.0) * std::min(static_cast<double>(cpu_cores) * 0.0625, 1.0);
    const double memory = memory_total_mb == 0 ? 0.0
                                               : static_cast<double>(memory_available_mb) /
                                                     static_cast<double>(memory_total_mb);
    const double disk = disk_total_mb == 0 ? 0.0
                                           : static_cast<double>(disk_available_mb) /
                                                 static_cast<double>(disk_total_mb);
    const double latency = 1.0 / (latency_ms / 100.0 + 1.0);
    // fmin/fmax ignore a NaN operand: a reputation that is not a number counts as 0.
    const double rep = std::fmin(std::fmax(reputation, 0.0), 1.0);
    double gpu = 0.0;
    if (gpu_available && gpu_memory_mb != 0) {
        gpu = 0.2 * (1.0 - gpu_usage / 100.0) +
              (0.3 * std::min(static_cast<double>(gpu_compute_units) / 10000.0, 1.0) +
               0.5 * std::min(static_cast<double>(gpu_memory_mb) / 24576.0, 1.0));
    }
    return w.cpu_weight * cpu + w.memory_weight * memory + w.disk_weight * disk +
           w.latency_weight * latency + w.reputation_weight * rep + w.gpu_weight * gpu;
}

NodeCapabilities NodeCapabilities::default_cpu_only() {
    NodeCapabilities c;
    c.cpu_cores = logical_processor_count();
    c.cpu_usage = 0.0;
    c.cpu_speed_ghz = 2.5;
    c.memory_total_mb = 8192;
    c.memory_available_mb = 4096;
    c.disk_total_mb = 500000;
    c.disk_available_mb = 250000;
    c.gpu_memory_mb = 0;
    c.gpu_compute_units = 0;
    c.gpu_usage = 0.0;
    c.gpu_available = false;
    c.latency_ms = 50.0;
    c.reputation = 1.0;
    return c;
}

ReputationData ReputationData::create() {
    ReputationData r;
    r.last_updated = unix_seconds_now();
    return r;
}

void ReputationData::update(bool success, double latency_ms, double quality) {
    total_interactions += 1;
    if (success) {
        const double n = static_cast<double>(successful_interactions);
        successful_interactions += 1;
        average_latency_ms = (n * average_latency_ms + latency_ms) / (n + 1.0);
        score = std::fmin((quality * 0.02 + 0.01) + score, 1.0);
    } else {
        failed_interactions += 1;
        score = std::fmax(score - 0.05, 0.0);
    }
    last_updated = unix_seconds_now();
}

std::optional<DeclaredGpu> declared_gpu_from_env() {
    const auto memory_text = env_text("NODE_GPU_MEMORY_MB");
    if (!memory_text) return std::nullopt;
    const auto memory = parse_u64(*memory_text);
    if (!memory) return std::nullopt;
    std::uint32_t units = 5000;
    if (const auto units_text = env_text("NODE_GPU_COMPUTE_UNITS")) {
        units = parse_u32(*units_text).value_or(5000);
    }
    return DeclaredGpu{*memory, units};
}

std::uint32_t logical_processor_count() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

}  // namespace varnel
