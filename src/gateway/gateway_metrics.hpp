// The gateway's figures for /metrics: requests by endpoint and status, failovers, fallbacks,
// fragmented requests, a latency histogram, errors per node. Written from the swarm's strand
// and the HTTP threads, so every member takes the one mutex.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace varnel::gateway {

class GatewayMetrics {
  public:
    // Upper bounds of the latency histogram's buckets, in seconds (the last bucket is +Inf).
    static constexpr std::array<double, 10> latency_buckets = {0.05, 0.1, 0.25, 0.5, 1,
                                                               2.5,  5,   10,   30,  120};

    void request_done(const std::string& endpoint, int status, double seconds);
    void failover();
    void fallback();
    void fragmented();
    void node_error(const std::string& peer, const std::string& kind);

    // The Prometheus text, with the queue figures the caller reads from the coordinator.
    std::string text(std::size_t queued_requests, std::size_t idle_nodes, std::size_t busy_nodes,
                     std::size_t known_nodes) const;

  private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, std::uint64_t> requests_;
    std::uint64_t failovers_ = 0;
    std::uint64_t fallbacks_ = 0;
    std::uint64_t fragmented_ = 0;
    std::array<std::uint64_t, latency_buckets.size() + 1> latency_counts_{};
    double latency_sum_ = 0;
    std::uint64_t latency_count_ = 0;
    std::map<std::pair<std::string, std::string>, std::uint64_t> node_errors_;
};

}  // namespace varnel::gateway
