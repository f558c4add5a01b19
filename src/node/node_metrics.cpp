#include "varnel/node_metrics.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace varnel::node {

NodeMetrics::NodeMetrics(std::string namespace_name, std::size_t max_peers,
                         std::size_t max_latency_samples)
    : namespace_(std::move(namespace_name)),
      max_peers_(std::max<std::size_t>(max_peers, 1)),
      max_latency_samples_(max_latency_samples) {}

NodeMetrics::Entry& NodeMetrics::entry(const p2p::PeerId& peer) {
    auto it = peers_.find(peer);
    if (it == peers_.end()) {
        if (peers_.size() >= max_peers_) {
            // Full: the peer quiet for longest makes room (a linear scan, only when a new peer
            // arrives at a full table).
            const auto quietest = std::ranges::min_element(
                peers_, {}, [](const auto& item) { return item.second.last_touched; });
            peers_.erase(quietest);
        }
        it = peers_.emplace(peer, Entry{}).first;
    }
    it->second.last_touched = ++touches_;
    return it->second;
}

void NodeMetrics::sent(const p2p::PeerId& peer, std::size_t bytes) {
    Entry& e = entry(peer);
    ++e.messages_sent;
    e.bytes_sent += bytes;
}

void NodeMetrics::received(const p2p::PeerId& peer, std::size_t bytes) {
    Entry& e = entry(peer);
    ++e.messages_received;
    e.bytes_received += bytes;
}

void NodeMetrics::failed(const p2p::PeerId& peer, const p2p::request_response::Failure& failure) {
    Entry& e = entry(peer);
    if (failure.kind == p2p::request_response::Failure::Kind::Timeout) {
        ++e.timeout_errors;
    } else {
        ++e.message_errors;
    }
}

void NodeMetrics::latency(const p2p::PeerId& peer, std::chrono::nanoseconds round_trip) {
    Entry& e = entry(peer);
    if (max_latency_samples_ == 0) return;
    if (e.latency_samples.size() >= max_latency_samples_) e.latency_samples.pop_front();
    e.latency_samples.push_back(std::chrono::duration<double, std::milli>(round_trip).count());
}

void NodeMetrics::on_ping(const p2p::ping::Event& event) {
    if (event.result) {
        latency(event.peer, std::chrono::duration_cast<std::chrono::nanoseconds>(*event.result));
    } else {
        failed(event.peer, p2p::request_response::failure_of(event.result.error()));
    }
}

std::optional<PeerMetrics> NodeMetrics::peer(const p2p::PeerId& peer) const {
    const auto it = peers_.find(peer);
    if (it == peers_.end()) return std::nullopt;
    const Entry& e = it->second;
    return PeerMetrics{
        .peer_id = peer.to_base58(),
        .namespace_ = namespace_,
        .messages_sent = e.messages_sent,
        .messages_received = e.messages_received,
        .latency_samples = {e.latency_samples.begin(), e.latency_samples.end()},
        .bytes_sent = e.bytes_sent,
        .bytes_received = e.bytes_received,
        .message_errors = e.message_errors,
        .timeout_errors = e.timeout_errors,
    };
}

MetricsResponse NodeMetrics::response_for(const p2p::PeerId& asker) const {
    auto metrics = peer(asker);
    if (!metrics) {
        return MetricsResponse{
            .success = false,
            .message = fmt::format("No metrics recorded for peer {}", asker.to_base58()),
            .metrics = std::nullopt};
    }
    return MetricsResponse{.success = true,
                           .message = fmt::format("Metrics for peer {}", asker.to_base58()),
                           .metrics = std::move(metrics)};
}

}  // namespace varnel::node
