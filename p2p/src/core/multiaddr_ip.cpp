/*
 * Converts between multiaddrs and asio addresses with a port, and drops loopback entries from
 * address lists. An address is read by position: the host is the first component, the transport
 * with its port the second, both held as raw bytes in network order. The loopback test looks at
 * the host alone, whatever follows it.
 */
#include "p2p/core/multiaddr_ip.hpp"

#include <algorithm>
#include <iterator>

namespace p2p {

std::optional<IpEndpoint> ip_endpoint(const Multiaddr& address, Protocol transport) {
    const auto& components = address.components();
    // Components after the second are ignored, so a longer address still yields its endpoint.
    if (components.size() < 2 || components[1].protocol != transport ||
        components[1].value.size() != 2) {
        return std::nullopt;
    }
    const auto& ip = components[0];
    // The port is big-endian: value bytes 0x0f 0xa1 give 0x0fa1, port 4001.
    const auto port =
        static_cast<std::uint16_t>((components[1].value[0] << 8) | components[1].value[1]);
    if (ip.protocol == Protocol::Ip4 && ip.value.size() == 4) {
        asio::ip::address_v4::bytes_type bytes;
        // The size check above keeps this copy inside the fixed array of 4 bytes.
        std::copy(ip.value.begin(), ip.value.end(), bytes.begin());
        return IpEndpoint{asio::ip::address_v4(bytes), port};
    }
    if (ip.protocol == Protocol::Ip6 && ip.value.size() == 16) {
        asio::ip::address_v6::bytes_type bytes;
        std::copy(ip.value.begin(), ip.value.end(), bytes.begin());
        return IpEndpoint{asio::ip::address_v6(bytes), port};
    }
    return std::nullopt;
}

Multiaddr make_ip_multiaddr(const asio::ip::address& address, Protocol transport,
                            std::uint16_t port) {
    Bytes ip;
    Protocol ip_protocol = Protocol::Ip4;
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        ip.assign(bytes.begin(), bytes.end());
    } else {
        const auto bytes = address.to_v6().to_bytes();
        ip.assign(bytes.begin(), bytes.end());
        ip_protocol = Protocol::Ip6;
    }
    return Multiaddr()
        .with(ip_protocol, std::move(ip))
        .with(transport, {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)});
}

bool is_loopback(const Multiaddr& address) {
    const auto& components = address.components();
    if (components.empty()) return false;
    const Component& host = components.front();
    if (host.protocol == Protocol::Ip4) return host.value.size() == 4 && host.value[0] == 127;
    if (host.protocol == Protocol::Ip6) {
        // IPv6 has a single loopback address, ::1, which is fifteen zero bytes and then a 1.
        return host.value.size() == 16 && host.value[15] == 1 &&
               std::all_of(host.value.begin(), host.value.end() - 1, [](auto b) { return b == 0; });
    }
    return false;
}

std::vector<Multiaddr> reachable_from_other_hosts(const std::vector<Multiaddr>& listed) {
    // A list with nothing but loopback addresses comes back whole instead of empty; an empty list
    // also takes this path.
    if (std::all_of(listed.begin(), listed.end(), is_loopback)) return listed;
    std::vector<Multiaddr> reachable;
    std::copy_if(listed.begin(), listed.end(), std::back_inserter(reachable),
                 [](const Multiaddr& a) { return !is_loopback(a); });
    return reachable;
}

}  // namespace p2p
