/*
 * Translates between QUIC multiaddrs and UDP endpoints, and copies endpoints into the socket
 * address form ngtcp2 takes. Multiaddrs hold IP addresses and ports as bytes in network order, so
 * both directions convert the port by hand.
 */
#include "transport/quic/address.hpp"

#include <cstring>

namespace p2p::quic {

std::optional<asio::ip::udp::endpoint> to_udp_endpoint(const Multiaddr& address) {
    const auto& parts = address.components();
    std::size_t size = parts.size();
    // Discounting a trailing peer id leaves exactly three components to match: IP, UDP and QUIC.
    // The size test comes first in the condition below, so parts[1] and parts[2] exist when they
    // are read.
    if (size > 0 && parts.back().protocol == Protocol::P2p) --size;
    if (size != 3 || parts[1].protocol != Protocol::Udp || parts[1].value.size() != 2 ||
        parts[2].protocol != Protocol::QuicV1)
        return std::nullopt;
    // High byte first: 4001 is stored as 15, 161, and 15 * 256 + 161 gives 4001 again.
    const auto port = static_cast<unsigned short>(parts[1].value[0] << 8 | parts[1].value[1]);
    if (parts[0].protocol == Protocol::Ip4 && parts[0].value.size() == 4) {
        asio::ip::address_v4::bytes_type bytes;
        std::copy(parts[0].value.begin(), parts[0].value.end(), bytes.begin());
        return asio::ip::udp::endpoint(asio::ip::address_v4(bytes), port);
    }
    if (parts[0].protocol == Protocol::Ip6 && parts[0].value.size() == 16) {
        asio::ip::address_v6::bytes_type bytes;
        std::copy(parts[0].value.begin(), parts[0].value.end(), bytes.begin());
        return asio::ip::udp::endpoint(asio::ip::address_v6(bytes), port);
    }
    return std::nullopt;
}

Multiaddr to_multiaddr(const asio::ip::udp::endpoint& endpoint) {
    Bytes ip;
    Protocol protocol;
    if (endpoint.address().is_v4()) {
        const auto bytes = endpoint.address().to_v4().to_bytes();
        ip.assign(bytes.begin(), bytes.end());
        protocol = Protocol::Ip4;
    } else {
        const auto bytes = endpoint.address().to_v6().to_bytes();
        ip.assign(bytes.begin(), bytes.end());
        protocol = Protocol::Ip6;
    }
    const unsigned short port = endpoint.port();
    return Multiaddr()
        .with(protocol, std::move(ip))
        .with(Protocol::Udp,
              Bytes{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)})
        .with(Protocol::QuicV1);
}

void copy_address(const asio::ip::udp::endpoint& endpoint, ngtcp2_sockaddr_union& out,
                  ngtcp2_socklen& length) {
    // The size differs between IPv4 and IPv6 and tells the reader how much of the union is filled.
    length = static_cast<ngtcp2_socklen>(endpoint.size());
    std::memcpy(&out, endpoint.data(), endpoint.size());
}

}  // namespace p2p::quic
