// A QUIC connection behind the common Muxer interface, its streams behind Stream.
#pragma once

#include <memory>

#include "p2p/core/transport.hpp"

namespace p2p::quic {

class Connection;

// The established connection as the transport reports it; `local` is the address it arrived
// at (the listen address) or left from.
p2p::Connection make_connection_record(std::shared_ptr<Connection> connection,
                                       const Multiaddr& local);

// The QUIC connection behind `muxer`, or nullptr for another muxer.
std::shared_ptr<Connection> connection_of(const Muxer& muxer);

}  // namespace p2p::quic
