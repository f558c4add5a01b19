#include "p2p/core/multiaddr_ip.hpp"

#include <algorithm>

namespace p2p {

std::optional<IpEndpoint> ip_endpoint(const Multiaddr& address, Protocol transport) {
    const auto& components = address.components();
    if (components.size() < 2 || components[1].protocol != transport ||
        components[1].value.size() != 2) {
        return std::nullopt;
    }
    const auto& ip = components[0];
    const auto port =
        static_cast<std::uint16_t>((components[1].value[0] << 8) | components[1].value[1]);
    if (ip.protocol == Protocol::Ip4 && ip.value.size() == 4) {
        asio::ip::address_v4::bytes_type bytes;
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

}  // namespace p2p
