#include "varnel/announced_addresses.hpp"

#include <algorithm>
#include <utility>

namespace varnel::shard_listener {

bool is_loopback_address(const p2p::Multiaddr& address) {
    const auto& components = address.components();
    if (components.empty()) return false;
    const p2p::Component& host = components.front();
    if (host.protocol == p2p::Protocol::Ip4) return host.value.size() == 4 && host.value[0] == 127;
    if (host.protocol == p2p::Protocol::Ip6) {
        return host.value.size() == 16 && host.value[15] == 1 &&
               std::all_of(host.value.begin(), host.value.end() - 1, [](auto b) { return b == 0; });
    }
    return false;
}

std::vector<p2p::Multiaddr> AnnouncedAddresses::take(const p2p::Multiaddr& address) {
    if (is_loopback_address(address)) {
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
