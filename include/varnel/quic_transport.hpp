// Transport builders of the cluster: every node runs over QUIC, TCP or both. Each builder takes
// the node's identity keypair and returns a TransportHandle, a type-erased transport whose
// connections yield (remote PeerId, multiplexer) and that is usually moved straight into the
// connection manager.
#pragma once

#include <string>

#include <fmt/format.h>

#include "p2p/core/transport.hpp"

namespace varnel {

using TransportHandle = p2p::TransportHandle;

// Why a transport could not be built. Each kind carries the underlying error's message; the
// display text (to_string) is a fixed prefix per kind followed by that message.
struct TransportError {
    enum Kind { QuicConfig, TcpConfig, NoiseConfig };

    Kind kind;
    std::string message;

    std::string to_string() const;
    friend bool operator==(const TransportError&, const TransportError&) = default;
};

}  // namespace varnel

template <>
struct fmt::formatter<varnel::TransportError> : fmt::formatter<std::string> {
    auto format(const varnel::TransportError& error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(error.to_string(), ctx);
    }
};
