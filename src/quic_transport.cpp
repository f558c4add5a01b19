#include "varnel/quic_transport.hpp"

namespace varnel {

std::string TransportError::to_string() const {
    switch (kind) {
        case QuicConfig: return fmt::format("QUIC config error: {}", message);
        case TcpConfig: return fmt::format("TCP config error: {}", message);
        case NoiseConfig: return fmt::format("Noise config error: {}", message);
    }
    return message;
}

}  // namespace varnel
