// The addresses of the machine's network interfaces, to tell which addresses a listener on
// 0.0.0.0 or :: can be reached at.
#pragma once

#include <vector>

#include <asio/ip/address.hpp>

namespace p2p::tcp {

// The interface addresses of the same family as `unspecified` (loopback included). When none
// can be read, `unspecified` itself.
std::vector<asio::ip::address> interface_addresses(const asio::ip::address& unspecified);

}  // namespace p2p::tcp
