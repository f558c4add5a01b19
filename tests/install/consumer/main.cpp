// Uses the installed library's two layers: the bootstrap node's option parser (varnel, CLI11) and
// a multiaddr and identity of the p2p stack (OpenSSL). Prints what they gave.
#include <iostream>

#include "p2p/core/identity.hpp"
#include "p2p/core/multiaddr.hpp"
#include "varnel/server.hpp"

int main() {
    const auto parsed = varnel::server::parse_args({"--port", "4001"}, std::cout, std::cerr);
    const auto* args = std::get_if<varnel::server::Args>(&parsed);
    const auto address = p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/4001/quic-v1");
    if (!args || !address) return 1;
    std::cout << "port " << args->port << ", " << address->to_string() << ", peer "
              << p2p::Keypair::generate_ed25519().peer_id().to_base58().substr(0, 8) << "\n";
}
