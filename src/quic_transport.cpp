#include "varnel/quic_transport.hpp"

#include <algorithm>
#include <array>

#include "p2p/transport/choice.hpp"
#include "p2p/transport/quic/quic_transport.hpp"
#include "p2p/transport/tcp.hpp"

namespace varnel {

std::string TransportError::to_string() const {
    switch (kind) {
        case QuicConfig:
            return fmt::format("QUIC config error: {}", message);
        case TcpConfig:
            return fmt::format("TCP config error: {}", message);
        case NoiseConfig:
            return fmt::format("Noise config error: {}", message);
    }
    return message;
}

std::expected<TransportHandle, TransportError> create_quic_transport(
    const p2p::Keypair& keypair, asio::any_io_executor executor) {
    auto transport = p2p::quic::create_transport(keypair, std::move(executor));
    if (!transport)
        return std::unexpected(
            TransportError{TransportError::QuicConfig, transport.error().message()});
    return std::move(*transport);
}

std::expected<TransportHandle, TransportError> create_tcp_transport(
    const p2p::Keypair& keypair, asio::any_io_executor executor) {
    auto transport = p2p::tcp::create_transport(std::move(executor), keypair);
    if (!transport)
        return std::unexpected(
            TransportError{TransportError::NoiseConfig, transport.error().message()});
    return std::move(*transport);
}

std::expected<TransportHandle, TransportError> create_dual_transport(
    const p2p::Keypair& keypair, asio::any_io_executor executor) {
    auto quic = create_quic_transport(keypair, executor);
    if (!quic) return std::unexpected(quic.error());
    auto tcp = create_tcp_transport(keypair, std::move(executor));
    if (!tcp) return std::unexpected(tcp.error());
    return p2p::make_choice_transport(std::move(*quic), std::move(*tcp));
}

std::string_view to_string(TransportType type) {
    switch (type) {
        case TransportType::Quic:
            return "quic";
        case TransportType::Tcp:
            return "tcp";
        case TransportType::Dual:
            return "dual";
    }
    return "quic";
}

namespace {

// Lower case as Unicode has it, for the letters that matter here: ASCII, and the Kelvin sign
// (U+212A), whose lower case is the ASCII "k" of "dual-stack".
std::string to_lower(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 3, "\xE2\x84\xAA") == 0) {
            out.push_back('k');
            i += 2;
        } else if (text[i] >= 'A' && text[i] <= 'Z') {
            out.push_back(static_cast<char>(text[i] - 'A' + 'a'));
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

std::expected<TransportType, std::string> parse_transport_type(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, TransportType>, 7> names{{
        {"quic", TransportType::Quic},
        {"quic-only", TransportType::Quic},
        {"tcp", TransportType::Tcp},
        {"tcp-only", TransportType::Tcp},
        {"dual", TransportType::Dual},
        {"both", TransportType::Dual},
        {"dual-stack", TransportType::Dual},
    }};
    const std::string lower = to_lower(text);
    const auto* found =
        std::find_if(names.begin(), names.end(), [&](const auto& n) { return n.first == lower; });
    if (found == names.end()) {
        return std::unexpected(
            fmt::format("Unknown transport type: {}. Use 'quic', 'tcp', or 'dual'", text));
    }
    return found->second;
}

std::expected<TransportHandle, TransportError> create_transport(const p2p::Keypair& keypair,
                                                                TransportType type,
                                                                asio::any_io_executor executor) {
    switch (type) {
        case TransportType::Quic:
            return create_quic_transport(keypair, std::move(executor));
        case TransportType::Tcp:
            return create_tcp_transport(keypair, std::move(executor));
        case TransportType::Dual:
            return create_dual_transport(keypair, std::move(executor));
    }
    return create_quic_transport(keypair, std::move(executor));
}

std::string get_listen_address(TransportType type, std::uint16_t port) {
    if (type == TransportType::Tcp) return fmt::format("/ip4/0.0.0.0/tcp/{}", port);
    return fmt::format("/ip4/0.0.0.0/udp/{}/quic-v1", port);
}

std::pair<std::string, std::string> get_dual_listen_addresses(std::uint16_t port) {
    return {fmt::format("/ip4/0.0.0.0/udp/{}/quic-v1", port),
            fmt::format("/ip4/0.0.0.0/tcp/{}", port)};
}

}  // namespace varnel
