// A TCP listener: accepts connections and upgrades each on a strand of its own, at most
// UpgradeConfig::max_pending at a time (upgrading or waiting for next()); more stay in the
// kernel's backlog. An upgrade that has not finished within UpgradeConfig::handshake_timeout
// is cut off (the socket shut) and reported as an incoming error with Errc::timeout.
#pragma once

#include "p2p/core/multiaddr_ip.hpp"
#include "p2p/core/transport.hpp"
#include "transport/tcp/upgrade.hpp"

namespace p2p::tcp {

inline constexpr int listen_backlog = 1024;

// Binds and listens at once, so a taken port fails here with the system's error.
Result<ListenerPtr> open_listener(asio::any_io_executor executor, const IpEndpoint& endpoint,
                                  UpgradeConfig config);

}  // namespace p2p::tcp
