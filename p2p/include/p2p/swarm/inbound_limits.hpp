// The swarm's limits on established inbound connections (SwarmConfig): how many at once, and how
// many from one IP address, with the count of refusals reported at most once per interval. No
// I/O and no clock: the swarm passes the time in.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "p2p/core/multiaddr.hpp"
#include "p2p/swarm/config.hpp"
#include "p2p/swarm/events.hpp"

namespace p2p::swarm_detail {

class InboundLimits {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Refusal { OverTotal, OverPerIp };

    explicit InboundLimits(const SwarmConfig& config);

    // Whether one more inbound connection from `remote` (its send-back address) would pass a
    // limit, and which.
    std::optional<Refusal> check(const Multiaddr& remote) const;
    // An inbound connection from `remote` was established, or has ended.
    void add(const Multiaddr& remote);
    void remove(const Multiaddr& remote);
    std::size_t established() const { return established_; }

    // Counts a refusal at `now`.
    void refused(Refusal why, Clock::time_point now);
    // The refusals counted since the last report, when there are some and the last report is
    // at least the interval old at `now` (then the count starts again); else nothing.
    std::optional<InboundConnectionsRefused> report(Clock::time_point now);
    // When report() will next have something, if refusals are waiting.
    std::optional<Clock::time_point> next_report() const;

  private:
    // The address's /32 (IPv4) or /64 (IPv6), or nothing when it has no IP address or is a
    // loopback address that does not count.
    using IpKey = std::array<std::uint8_t, 9>;
    struct IpKeyHash {
        std::size_t operator()(const IpKey& key) const;
    };
    std::optional<IpKey> key_of(const Multiaddr& remote) const;

    std::size_t max_total_;
    std::size_t max_per_ip_;
    bool limit_loopback_;
    Clock::duration interval_;
    std::size_t established_ = 0;
    std::unordered_map<IpKey, std::size_t, IpKeyHash> per_ip_;
    InboundConnectionsRefused pending_{};
    std::optional<Clock::time_point> last_report_;
    std::optional<Clock::time_point> first_pending_;
};

}  // namespace p2p::swarm_detail
