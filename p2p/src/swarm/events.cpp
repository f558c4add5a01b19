#include "p2p/swarm/events.hpp"

#include <fmt/format.h>

namespace p2p {
namespace {

std::string error_text(const std::error_code& error) {
    return fmt::format("{}: {}", error.category().name(), error.message());
}

std::string addresses_text(const std::vector<Multiaddr>& addresses) {
    std::string out = "[";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i > 0) out += ", ";
        out += addresses[i].to_string();
    }
    return out + "]";
}

}  // namespace

std::string to_string(const std::optional<PeerId>& peer) {
    return peer ? fmt::format("Some({})", peer->to_base58()) : "None";
}

std::string to_string(const ConnectionError& error) {
    switch (error.kind) {
        case ConnectionError::Kind::IdleTimeout:
            return "IdleTimeout";
        case ConnectionError::Kind::Io:
            return fmt::format("IO({})", error_text(error.error));
    }
    return "Unknown";
}

std::string to_string(const std::optional<ConnectionError>& cause) {
    return cause ? fmt::format("Some({})", to_string(*cause)) : "None";
}

std::string to_string(const DialError& error) {
    switch (error.kind) {
        case DialError::Kind::LocalPeerId:
            return "LocalPeerId";
        case DialError::Kind::NoAddresses:
            return "NoAddresses";
        case DialError::Kind::DialPeerConditionFalse:
            return "DialPeerConditionFalse";
        case DialError::Kind::Aborted:
            return "Aborted";
        case DialError::Kind::WrongPeerId:
            return fmt::format("WrongPeerId {{ obtained: {}, address: {} }}",
                               to_string(error.obtained), error.address.to_string());
        case DialError::Kind::Denied:
            return fmt::format("Denied {{ cause: \"{}\" }}", error.reason);
        case DialError::Kind::Transport: {
            std::string out = "Transport([";
            for (std::size_t i = 0; i < error.transport_errors.size(); ++i) {
                const auto& [address, e] = error.transport_errors[i];
                if (i > 0) out += ", ";
                out += fmt::format("({}, {})", address.to_string(), error_text(e));
            }
            return out + "])";
        }
    }
    return "Unknown";
}

std::string to_string(const ListenError& error) {
    switch (error.kind) {
        case ListenError::Kind::Aborted:
            return "Aborted";
        case ListenError::Kind::Denied:
            return fmt::format("Denied {{ cause: \"{}\" }}", error.reason);
        case ListenError::Kind::Transport:
            return fmt::format("Transport({})", error_text(error.error));
    }
    return "Unknown";
}

std::string to_string(const ConnectionEstablished& e) {
    return fmt::format(
        "ConnectionEstablished {{ peer_id: {}, connection_id: {}, endpoint: {}, "
        "num_established: {}, established_in: {}ms }}",
        e.peer.to_base58(), to_string(e.connection), to_string(e.endpoint), e.num_established,
        e.established_in.count());
}

std::string to_string(const ConnectionClosed& e) {
    return fmt::format(
        "ConnectionClosed {{ peer_id: {}, connection_id: {}, endpoint: {}, num_established: {}, "
        "cause: {} }}",
        e.peer.to_base58(), to_string(e.connection), to_string(e.endpoint), e.num_established,
        to_string(e.cause));
}

std::string to_string(const IncomingConnection& e) {
    return fmt::format(
        "IncomingConnection {{ connection_id: {}, local_addr: {}, send_back_addr: {} }}",
        to_string(e.connection), e.local_address.to_string(), e.send_back_address.to_string());
}

std::string to_string(const IncomingConnectionError& e) {
    return fmt::format(
        "IncomingConnectionError {{ connection_id: {}, local_addr: {}, send_back_addr: {}, "
        "error: {} }}",
        to_string(e.connection), e.local_address.to_string(), e.send_back_address.to_string(),
        to_string(e.error));
}

std::string to_string(const OutgoingConnectionError& e) {
    return fmt::format("OutgoingConnectionError {{ connection_id: {}, peer_id: {}, error: {} }}",
                       to_string(e.connection), to_string(e.peer), to_string(e.error));
}

std::string to_string(const NewListenAddr& e) {
    return fmt::format("NewListenAddr {{ listener_id: {}, address: {} }}", to_string(e.listener),
                       e.address.to_string());
}

std::string to_string(const ExpiredListenAddr& e) {
    return fmt::format("ExpiredListenAddr {{ listener_id: {}, address: {} }}",
                       to_string(e.listener), e.address.to_string());
}

std::string to_string(const ListenerEnded& e) {
    return fmt::format("ListenerEnded {{ listener_id: {}, addresses: {}, reason: {} }}",
                       to_string(e.listener), addresses_text(e.addresses),
                       e.error ? fmt::format("Err({})", error_text(e.error)) : "Ok(())");
}

std::string to_string(const Dialing& e) {
    return fmt::format("Dialing {{ peer_id: {}, connection_id: {} }}", to_string(e.peer),
                       to_string(e.connection));
}

std::string to_string(const NewExternalAddrCandidate& e) {
    return fmt::format("NewExternalAddrCandidate {{ address: {} }}", e.address.to_string());
}

std::string to_string(const ExternalAddrConfirmed& e) {
    return fmt::format("ExternalAddrConfirmed {{ address: {} }}", e.address.to_string());
}

std::string to_string(const ExternalAddrExpired& e) {
    return fmt::format("ExternalAddrExpired {{ address: {} }}", e.address.to_string());
}

std::string to_string(const InboundConnectionsRefused& e) {
    return fmt::format(
        "InboundConnectionsRefused {{ over_total: {}, over_per_ip: {}, over: {}ms }}", e.over_total,
        e.over_per_ip, e.over.count());
}

std::string to_string(const FromSwarm& notification) {
    return std::visit([](const auto& n) { return to_string(n); }, notification);
}

}  // namespace p2p
