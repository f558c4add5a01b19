/*
 * Runs a DHT bootstrap node from the command line options to the endless event loop. run_bootstrap
 * prints the configuration, makes a key pair, builds the QUIC transport and the swarm, and then
 * blocks on listen_and_run, which opens the address and enters event_loop. There event_lines turns
 * each swarm event into console text, and the addresses peers report through identify go back into
 * the Kademlia routing table. The loop has no exit, so a normal return means that start-up failed,
 * and the swarm is then destroyed on its own executor.
 */
#include "varnel/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <map>
#include <ostream>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "p2p/swarm/swarm.hpp"
#include "varnel/command_line.hpp"
#include "varnel/console.hpp"
#include "varnel/listen_error.hpp"
#include "varnel/node_driver.hpp"
#include "varnel/quic_transport.hpp"
#include "varnel/utf8.hpp"

namespace varnel::server {
namespace {

constexpr const char* about_text =
    "Simple Kademlia Bootstrap Node - Acts as a bootstrap node for the DHT network";

// What --help adds to --listen-addr's line: the address goes into an /ip4/ multiaddr.
constexpr std::string_view listen_addr_long_help =
    "An IPv4 address in dotted form: 0.0.0.0 listens on every interface, 127.0.0.1 on this "
    "machine only. Host names and IPv6 addresses are refused at start.";

}  // namespace

ParsedArgs parse_args(const std::vector<std::string>& arguments, std::ostream& out,
                      std::ostream& err) {
    CLI::App app{about_text, "server"};
    Args args;
    app.add_option("--listen-addr", args.listen_addr, "Listen address (default: 0.0.0.0)")
        ->option_text("LISTEN_ADDR");
    // The transform works on the option's text before CLI11 converts it for args.port. Its type
    // argument matches the 16-bit port that run_bootstrap takes.
    app.add_option("--port", args.port, "Listen port (default: 51820)")
        ->option_text("PORT")
        ->transform(cli::decimal<std::uint16_t>());
    // Keyed by the option's name exactly as it is registered above.
    const std::map<std::string, std::string> long_help = {
        {"--listen-addr", std::string(listen_addr_long_help)},
    };
    // A value means the run ends here with that status; otherwise the bound fields of args hold
    // the options or their defaults.
    if (auto exit = cli::parse(app, arguments, out, err, long_help)) return ExitWith{exit->status};
    return args;
}

std::string to_string(const BehaviourEvent& event) {
    // Each alternative needs its own to_string. One without it would convert back to
    // BehaviourEvent and make this function call itself without end.
    return fmt::format("BehaviourEvent: {}",
                       std::visit([](const auto& e) { return to_string(e); }, event));
}

namespace {

// Lines for the behaviour's events: Kademlia's all, identify's "received" only.
std::vector<std::string> behaviour_lines(const BehaviourEvent& event) {
    // The numbers are positions in the BehaviourEvent variant: 0 is Kademlia, 1 is identify. If
    // the variant is reordered, they have to change here and in event_loop.
    if (const auto* kad = std::get_if<0>(&event)) {
        // A routing update gets a short fixed line, while other Kademlia events are printed in
        // full by their to_string.
        if (std::holds_alternative<p2p::kad::RoutingUpdated>(*kad)) {
            return {"[BOOTSTRAP] DHT routing table updated"};
        }
        return {fmt::format("[BOOTSTRAP] [Kademlia Event] {}", p2p::kad::to_string(*kad))};
    }
    if (const auto* identify = std::get_if<1>(&event)) {
        if (const auto* received = std::get_if<p2p::identify::Received>(identify)) {
            // The protocol and agent texts are chosen by the remote peer, so they go through
            // quoted_text before they reach the console.
            return {
                fmt::format("[BOOTSTRAP] [Identify] Received from peer: {}",
                            received->peer.to_base58()),
                fmt::format("[BOOTSTRAP]   Protocol: {}",
                            quoted_text(received->info.protocol_version)),
                fmt::format("[BOOTSTRAP]   Agent: {}", quoted_text(received->info.agent_version)),
            };
        }
    }
    return {};
}

// Merges lambdas into one overload set for std::visit. There is no deduction guide, so the braces
// below rely on C++20's deduction for aggregates.
template <typename... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

}  // namespace

// Turns one swarm event into zero or more lines without printing them. The last, generic handler
// takes the events that have no handler of their own and returns an empty list, so a new event
// type stays silent until a handler is added.
std::vector<std::string> event_lines(const SwarmEvent& event) {
    return std::visit(
        Overloaded{
            [](const BehaviourEvent& e) { return behaviour_lines(e); },
            [](const p2p::ConnectionEstablished& e) -> std::vector<std::string> {
                // Two lines per connection: the peer, then the direction. The role is that of the
                // local end, so Listener means the peer dialled this node.
                return {fmt::format("[SERVER] ✓ Connection established from peer: {}",
                                    e.peer.to_base58()),
                        e.endpoint.role == p2p::Role::Listener
                            ? "[SERVER]   (Inbound connection)"
                            : "[SERVER]   (Outbound connection)"};
            },
            [](const p2p::ConnectionClosed& e) -> std::vector<std::string> {
                return {fmt::format("[SERVER] ✗ Connection closed: peer {}, cause: {}",
                                    e.peer.to_base58(), p2p::to_string(e.cause))};
            },
            [](const p2p::IncomingConnectionError& e) -> std::vector<std::string> {
                return {fmt::format("[SERVER] ✗ Incoming connection error: {}",
                                    p2p::to_string(e.error))};
            },
            [](const p2p::OutgoingConnectionError& e) -> std::vector<std::string> {
                return {fmt::format("[SERVER] ✗ Outgoing connection error to {}: {}",
                                    p2p::to_string(e.peer), p2p::to_string(e.error))};
            },
            [](const p2p::NewListenAddr& e) -> std::vector<std::string> {
                return {fmt::format("[SERVER] Listening on {}", e.address.to_string())};
            },
            [](const p2p::InboundConnectionsRefused& e) -> std::vector<std::string> {
                // The two counts are separate, and the headline figure is their sum: 3 over the
                // total limit and 2 over the limit per address read as 5 refused. duration_cast
                // drops fractions, so a span of 1900 ms is printed as 1 s.
                return {
                    fmt::format("[SERVER] ✗ Refused {} inbound connections in the last {} s: {} "
                                "over the limit of "
                                "inbound connections, {} over the limit per IP address",
                                e.over_total + e.over_per_ip,
                                std::chrono::duration_cast<std::chrono::seconds>(e.over).count(),
                                e.over_total, e.over_per_ip)};
            },
            [](const auto&) { return std::vector<std::string>{}; },
        },
        event);
}

// Kademlia gets the peer id derived from the same key pair that identify and relay use, so the
// parts present one identity.
ComposedBehaviour make_behaviour(const p2p::Keypair& keypair) {
    return ComposedBehaviour(Behaviour{
        .kademlia = node::make_kademlia(keypair.peer_id()),
        .identify = node::make_identify(keypair, protocol_version),
        .ping = node::make_ping(),
        .relay = p2p::relay::Behaviour(keypair),
    });
}

namespace {

using Swarm = p2p::Swarm<ComposedBehaviour>;

void print(std::string_view line) {
    console::out(line);
}

// Prints every event and feeds identified listen addresses to the routing table, for ever.
asio::awaitable<void> event_loop(Swarm& swarm) {
    for (;;) {
        const SwarmEvent event = co_await swarm.next_event();
        for (const auto& line : event_lines(event)) print(line);
        if (const auto* behaviour = std::get_if<BehaviourEvent>(&event)) {
            // Position 1 is identify, as in behaviour_lines. Other behaviour events need nothing
            // here beyond the lines already printed.
            if (const auto* identify = std::get_if<1>(behaviour)) {
                if (const auto* received = std::get_if<p2p::identify::Received>(identify)) {
                    node::learn_identified_addresses(swarm.behaviour().kademlia, *received);
                }
            }
        }
    }
}

// Start-up after the connection manager exists: listening, the start-up lines, then the
// event loop. Runs on the swarm's strand.
asio::awaitable<std::expected<void, std::string>> listen_and_run(Swarm& swarm,
                                                                 std::string listen_addr,
                                                                 std::uint16_t port) {
    const std::string address_text = fmt::format("/ip4/{}/udp/{}/quic-v1", listen_addr, port);
    const auto address = p2p::Multiaddr::parse(address_text);
    if (!address) co_return std::unexpected(node::listen_error(address_text, address.error()));

    print("Starting server...");
    // The lines that announce a started node come after this check, so a failed listen never
    // prints them.
    if (auto listening = swarm.listen_on(*address); !listening) {
        co_return std::unexpected(node::listen_error(address_text, listening.error().message()));
    }
    print("");
    print("✅ Bootstrap node started! Waiting for connections...");
    print("");
    print("Clients can bootstrap to this node using:");
    // Repeats the address and port as configured. The addresses really bound are printed by the
    // event loop when NewListenAddr events arrive.
    print(fmt::format("  --bootstrap /ip4/{}/udp/{}/quic-v1", listen_addr, port));
    print("");
    print("Press Ctrl+C to stop the bootstrap node.");
    print("");
    // event_loop has no exit; the co_return after it gives the coroutine a value on the path where
    // it would end.
    co_await event_loop(swarm);
    co_return std::expected<void, std::string>{};
}

}  // namespace

// Blocks the calling thread on futures that the executor has to complete. Called on the only
// thread that runs the executor, it would wait for itself.
std::expected<void, std::string> run_bootstrap(asio::any_io_executor executor,
                                               std::string_view listen_addr, std::uint16_t port) {
    print("=== Simple Kademlia Bootstrap Node ===");
    print("");
    print("Configuration:");
    print(fmt::format("  Listen Address: {}:{}", listen_addr, port));
    print("");

    const p2p::Keypair keypair = p2p::Keypair::generate_ed25519();
    print(fmt::format("Local peer id: {}", keypair.peer_id().to_base58()));
    print("");

    // The transport can fail before a swarm exists, so this path returns without any of the
    // teardown below.
    auto transport = create_quic_transport(keypair, executor);
    if (!transport) {
        return std::unexpected(
            quoted_text(fmt::format("Failed to create QUIC transport: {}", transport.error())));
    }
    p2p::SwarmConfig config;
    // 86400 seconds is 24 hours, so idle peers stay connected for a day.
    config.idle_connection_timeout = std::chrono::seconds(86400);
    auto swarm = std::make_unique<Swarm>(executor, std::move(*transport), make_behaviour(keypair),
                                         keypair.peer_id(), config);

    // get() waits for the coroutine to end and rethrows an exception that ended it. The listen
    // address is copied into a string because the coroutine outlasts the call that starts it.
    auto result =
        asio::co_spawn(swarm->executor(), listen_and_run(*swarm, std::string(listen_addr), port),
                       asio::use_future)
            .get();
    // Only a failed start-up comes back here; the swarm goes on its own strand.
    asio::post(swarm->executor(), asio::use_future([&] { swarm.reset(); })).get();
    return result;
}

}  // namespace varnel::server

// Compiles Swarm's members for this behaviour here; the program may contain this explicit
// instantiation only once.
template class p2p::Swarm<varnel::server::ComposedBehaviour>;
