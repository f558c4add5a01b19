// The transport interface: listening on and dialling multiaddrs, yielding authenticated,
// multiplexed connections. TransportHandle is what every transport builder returns.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "p2p/core/error.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/muxer.hpp"
#include "p2p/core/peer_id.hpp"

namespace p2p {

// An established connection: authenticated (remote_peer came out of the handshake) and
// multiplexed.
struct Connection {
    PeerId remote_peer;
    MuxerPtr muxer;
    Multiaddr local_address;   // the listen address for inbound connections, else the local socket
    Multiaddr remote_address;  // the address the remote is reached at (send-back address)
};

// What a listener reports, in order: its addresses as they become known, each inbound
// connection or inbound failure, and at last Closed.
struct ListenerNewAddress {
    Multiaddr address;
};
struct ListenerIncoming {
    Connection connection;
};
struct ListenerIncomingError {
    Multiaddr local_address;
    Multiaddr send_back_address;
    std::error_code error;  // for example Errc::handshake_failed or Errc::timeout
};
struct ListenerClosed {
    std::error_code error;
};  // empty error_code: closed on request
using ListenerEvent =
    std::variant<ListenerNewAddress, ListenerIncoming, ListenerIncomingError, ListenerClosed>;

class Listener {
  public:
    virtual ~Listener() = default;
    // The next event; after ListenerClosed, every call returns ListenerClosed again.
    virtual asio::awaitable<ListenerEvent> next() = 0;
    // Stops accepting; next() then reports ListenerClosed with an empty error_code.
    virtual void close() = 0;
};

using ListenerPtr = std::unique_ptr<Listener>;

class Transport {
  public:
    virtual ~Transport() = default;

    // Whether this transport handles addresses of this shape (for example /ip4/../udp/../quic-v1).
    virtual bool supports(const Multiaddr& address) const = 0;

    // Binds at once (so a taken port fails here) and returns the listener;
    // Errc::unsupported_address for an address of another shape.
    virtual Result<ListenerPtr> listen(const Multiaddr& address) = 0;

    // Dials and upgrades. When `expected_peer` is set (an address with /p2p/X), the connection
    // fails with Errc::peer_id_mismatch unless the remote authenticates as X.
    virtual asio::awaitable<Result<Connection>> dial(const Multiaddr& address,
                                                     std::optional<PeerId> expected_peer) = 0;

    // Inbound handshakes in progress at once on each listener made from now on; attempts past
    // it are dropped before they cost a handshake. A transport without such a limit ignores it.
    virtual void limit_pending_inbound(std::size_t) {}
};

using TransportHandle = std::unique_ptr<Transport>;

}  // namespace p2p
