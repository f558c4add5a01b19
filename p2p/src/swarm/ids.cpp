#include "p2p/swarm/ids.hpp"

#include <fmt/format.h>

namespace p2p {

std::string to_string(ConnectionId id) {
    return std::to_string(id.value);
}
std::string to_string(ListenerId id) {
    return std::to_string(id.value);
}

std::string to_string(const Endpoint& endpoint) {
    if (endpoint.role == Role::Dialer)
        return fmt::format("Dialer {{ address: {} }}", endpoint.remote_address.to_string());
    return fmt::format("Listener {{ local_addr: {}, send_back_addr: {} }}",
                       endpoint.local_address.to_string(), endpoint.remote_address.to_string());
}

}  // namespace p2p
