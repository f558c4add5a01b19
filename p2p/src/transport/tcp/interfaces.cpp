/*
 * Expands an unspecified address into the concrete addresses of the same family on this machine's
 * interfaces, each listed once in the order the system reports them. The result is never empty:
 * the given address itself stands in when nothing is found.
 */
#include "transport/tcp/interfaces.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace p2p::tcp {

std::vector<asio::ip::address> interface_addresses(const asio::ip::address& unspecified) {
    std::vector<asio::ip::address> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            // An interface can be listed without an address, and reading its family would then
            // dereference null.
            if (entry->ifa_addr == nullptr) continue;
            asio::ip::address address;
            if (entry->ifa_addr->sa_family == AF_INET && unspecified.is_v4()) {
                const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
                asio::ip::address_v4::bytes_type bytes;
                // Both sides hold the bytes in network order, so they are copied without swapping.
                std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
                address = asio::ip::address_v4(bytes);
            } else if (entry->ifa_addr->sa_family == AF_INET6 && unspecified.is_v6()) {
                const auto* in = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
                asio::ip::address_v6::bytes_type bytes;
                std::memcpy(bytes.data(), &in->sin6_addr, bytes.size());
                const asio::ip::address_v6 v6(bytes, in->sin6_scope_id);
                if (v6.is_link_local()) continue;  // needs a scope no multiaddr carries
                address = v6;
            } else {
                continue;
            }
            // Two interfaces may carry the same address.
            if (std::find(found.begin(), found.end(), address) == found.end())
                found.push_back(address);
        }
        freeifaddrs(list);
    }
    // Reached both when getifaddrs fails and when no entry matched.
    if (found.empty()) found.push_back(unspecified);
    return found;
}

}  // namespace p2p::tcp
