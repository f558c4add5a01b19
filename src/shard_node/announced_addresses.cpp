#include "varnel/announced_addresses.hpp"

#include <utility>

#include "p2p/core/multiaddr_ip.hpp"

namespace varnel::shard_listener {

std::vector<p2p::Multiaddr> AnnouncedAddresses::take(const p2p::Multiaddr& address) {
    if (p2p::is_loopback(address)) {
        if (reachable_seen_) return {address};
        held_.push_back(address);
        return {};
    }
    std::vector<p2p::Multiaddr> now{address};
    if (!reachable_seen_) {
        reachable_seen_ = true;
        for (auto& held : release()) now.push_back(std::move(held));
    }
    return now;
}

std::vector<p2p::Multiaddr> AnnouncedAddresses::release() {
    return std::exchange(held_, {});
}

}  // namespace varnel::shard_listener
