// fmt formatters for PeerId (base58btc) and Multiaddr (text form), for log and console lines.
#pragma once

#include <fmt/format.h>

#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"

template <>
struct fmt::formatter<p2p::PeerId> : fmt::formatter<std::string_view> {
    auto format(const p2p::PeerId& id, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(id.to_base58(), ctx);
    }
};

template <>
struct fmt::formatter<p2p::Multiaddr> : fmt::formatter<std::string_view> {
    auto format(const p2p::Multiaddr& address, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(address.to_string(), ctx);
    }
};
