#include "varnel/quic_transport.hpp"

#include "p2p/transport/quic/quic_transport.hpp"

namespace varnel {

std::string TransportError::to_string() const {
    switch (kind) {
        case QuicConfig: return fmt::format("QUIC config error: {}", message);
        case TcpConfig: return fmt::format("TCP config error: {}", message);
        case NoiseConfig: return fmt::format("Noise config error: {}", message);
    }
    return message;
}

std::expected<TransportHandle, TransportError> create_quic_transport(const p2p::Keypair& keypair,
                                                                     asio::any_io_executor executor) {
    auto transport = p2p::quic::create_transport(keypair, std::move(executor));
    if (!transport) return std::unexpected(TransportError{TransportError::QuicConfig, transport.error().message()});
    return std::move(*transport);
}

}  // namespace varnel
