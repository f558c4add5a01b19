#include "p2p/swarm/inbound_limits.hpp"

#include <algorithm>

namespace p2p::swarm_detail {

InboundLimits::InboundLimits(const SwarmConfig& config)
    : max_total_(config.max_established_inbound),
      max_per_ip_(config.max_established_per_ip),
      limit_loopback_(config.limit_loopback_per_ip),
      interval_(config.refusal_report_interval) {}

std::size_t InboundLimits::IpKeyHash::operator()(const IpKey& key) const {
    std::size_t h = 1469598103934665603ull;
    for (std::uint8_t b : key) h = (h ^ b) * 1099511628211ull;
    return h;
}

std::optional<InboundLimits::IpKey> InboundLimits::key_of(const Multiaddr& remote) const {
    const auto& components = remote.components();
    if (components.empty()) return std::nullopt;
    const Component& ip = components.front();
    IpKey key{};
    if (ip.protocol == Protocol::Ip4 && ip.value.size() == 4) {
        if (ip.value[0] == 127 && !limit_loopback_) return std::nullopt;
        key[0] = 4;
        std::copy_n(ip.value.begin(), 4, key.begin() + 1);
        return key;
    }
    if (ip.protocol == Protocol::Ip6 && ip.value.size() == 16) {
        const bool loopback = std::all_of(ip.value.begin(), ip.value.begin() + 15,
                                          [](std::uint8_t b) { return b == 0; }) &&
                              ip.value[15] == 1;
        if (loopback && !limit_loopback_) return std::nullopt;
        key[0] = 6;
        // A host usually has a whole /64 to pick addresses from.
        std::copy_n(ip.value.begin(), 8, key.begin() + 1);
        return key;
    }
    return std::nullopt;
}

std::optional<InboundLimits::Refusal> InboundLimits::check(const Multiaddr& remote) const {
    if (established_ >= max_total_) return Refusal::OverTotal;
    if (const auto key = key_of(remote)) {
        const auto it = per_ip_.find(*key);
        if (it != per_ip_.end() && it->second >= max_per_ip_) return Refusal::OverPerIp;
        if (max_per_ip_ == 0) return Refusal::OverPerIp;
    }
    return std::nullopt;
}

void InboundLimits::add(const Multiaddr& remote) {
    ++established_;
    if (const auto key = key_of(remote)) ++per_ip_[*key];
}

void InboundLimits::remove(const Multiaddr& remote) {
    if (established_ > 0) --established_;
    if (const auto key = key_of(remote)) {
        auto it = per_ip_.find(*key);
        if (it != per_ip_.end() && --it->second == 0) per_ip_.erase(it);
    }
}

void InboundLimits::refused(Refusal why, Clock::time_point now) {
    if (why == Refusal::OverTotal) {
        ++pending_.over_total;
    } else {
        ++pending_.over_per_ip;
    }
    if (!first_pending_) first_pending_ = now;
}

std::optional<InboundLimits::Clock::time_point> InboundLimits::next_report() const {
    if (!first_pending_) return std::nullopt;
    if (!last_report_) return *first_pending_;
    return std::max(*first_pending_, *last_report_ + interval_);
}

std::optional<InboundConnectionsRefused> InboundLimits::report(Clock::time_point now) {
    const auto due = next_report();
    if (!due || now < *due) return std::nullopt;
    InboundConnectionsRefused out = pending_;
    out.over = std::chrono::duration_cast<std::chrono::milliseconds>(
        now - (last_report_ ? *last_report_ : *first_pending_));
    pending_ = {};
    first_pending_.reset();
    last_report_ = now;
    return out;
}

}  // namespace p2p::swarm_detail
