// The listener role's options, behaviour and console lines.
#include "varnel/listener.hpp"

#include <fmt/format.h>

#include <ostream>

#include "varnel/command_line.hpp"
#include "varnel/utf8.hpp"

namespace varnel::listener {
namespace {

constexpr const char* about_text = "Simple Kademlia Listener - Joins DHT and waits for connections";

// Joins several lambdas into one callable, so that std::visit picks a handler by overload
// resolution. A lambda that names the event's exact type beats the generic const auto& one, which
// is left to catch the events that print nothing.
template <typename... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
// Lets Overloaded{...} take its base types from the lambdas in the braces.
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

ParsedArgs parse_args(const std::vector<std::string>& arguments, std::ostream& out,
                      std::ostream& err) {
    CLI::App app{about_text, "listener"};
    Args args;
    // CLI11 binds each option to a field of args by reference, so args has to stay in place until
    // the parse is done.
    app.add_option("--bootstrap", args.bootstrap, "Bootstrap node address (Multiaddr format)")
        ->option_text("BOOTSTRAP");
    app.add_option("--namespace", args.namespace_, "Namespace for peer discovery")
        ->option_text("NAMESPACE");
    // A value from cli::parse means the run ends here, and its status goes to the caller as
    // ExitWith. Without one, the options bound above have been filled in and args is returned.
    if (auto exit = cli::parse(app, arguments, out, err,
                               {{"--bootstrap", std::string(node::bootstrap_long_help)}})) {
        return ExitWith{exit->status};
    }
    return args;
}

// The text of the DHT key a namespace is announced under: "demo" gives /varnel/namespace/demo. The
// name goes in unchanged, and the run loop uses these characters as the key's bytes, so any change
// to the format moves nodes to a different key.
std::string namespace_key(std::string_view ns) {
    return fmt::format("/varnel/namespace/{}", ns);
}

std::string to_string(const BehaviourEvent& event) {
    // Each alternative needs a to_string overload of its own. Without one it would convert back to
    // BehaviourEvent, and this function would call itself without end.
    return fmt::format("BehaviourEvent: {}",
                       std::visit([](const auto& e) { return to_string(e); }, event));
}

// Kademlia gets the peer id of the same key pair that identify and relay use, so the parts agree
// on who the node is. JSON messages and metrics queries are two request-response behaviours with
// their own codec and protocol name, which keeps their events apart.
ComposedBehaviour make_behaviour(const p2p::Keypair& keypair) {
    return ComposedBehaviour(Behaviour{
        .kademlia = node::make_kademlia(keypair.peer_id()),
        .identify = node::make_identify(keypair, protocol_version),
        .ping = node::make_ping(),
        .request_response = p2p::request_response::Behaviour<JsonCodec>(
            {.protocols = {std::string(json_protocol)}}),
        .metrics = p2p::request_response::Behaviour<MetricsCodec>(
            {.protocols = {std::string(metrics_protocol)}}),
        .relay = p2p::relay::Behaviour(keypair),
    });
}

JsonMessage answer_to(const JsonMessage& received, const p2p::PeerId& local) {
    // The reply names the local node as sender and echoes the text: "hi" is answered with
    // "Received your message: hi".
    return JsonMessage::create(local.to_base58(),
                               fmt::format("Received your message: {}", received.message));
}

namespace {

using JsonBehaviour = p2p::request_response::Behaviour<JsonCodec>;
using MetricsBehaviour = p2p::request_response::Behaviour<MetricsCodec>;

std::vector<std::string> json_lines(const JsonEvent& event) {
    return std::visit(
        Overloaded{
            [](const JsonBehaviour::Request& r) -> std::vector<std::string> {
                // The text and the sender's name are chosen by the remote peer, so both go through
                // quoted_text before they reach the console.
                return {fmt::format("[LISTENER] Message from peer {}: {} (from {})",
                                    r.peer.to_base58(), quoted_text(r.request.message),
                                    quoted_text(r.request.from))};
            },
            [](const JsonBehaviour::InboundFailure& f) -> std::vector<std::string> {
                return {fmt::format("[LISTENER] ✗ Message from peer {} not answered: {}",
                                    f.peer.to_base58(),
                                    p2p::request_response::to_string(f.failure))};
            },
            [](const auto&) { return std::vector<std::string>{}; },
        },
        event);
}

std::vector<std::string> metrics_lines(const MetricsEvent& event) {
    return std::visit(
        Overloaded{
            [](const MetricsBehaviour::Request& r) -> std::vector<std::string> {
                return {fmt::format("[LISTENER] Metrics request from peer {}", r.peer.to_base58())};
            },
            [](const MetricsBehaviour::InboundFailure& f) -> std::vector<std::string> {
                return {fmt::format("[LISTENER] ✗ Metrics request from peer {} not answered: {}",
                                    f.peer.to_base58(),
                                    p2p::request_response::to_string(f.failure))};
            },
            [](const auto&) { return std::vector<std::string>{}; },
        },
        event);
}

std::vector<std::string> behaviour_lines(const BehaviourEvent& event) {
    // Identify events other than Received fall through to the checks below, match neither, and end
    // in the empty list.
    if (const auto* identify = std::get_if<identify_event>(&event)) {
        if (const auto* received = std::get_if<p2p::identify::Received>(identify)) {
            return {fmt::format("[LISTENER] [Identify] Peer {}: protocol {}, agent {}",
                                received->peer.to_base58(),
                                quoted_text(received->info.protocol_version),
                                quoted_text(received->info.agent_version))};
        }
    }
    if (const auto* json = std::get_if<json_event>(&event)) return json_lines(*json);
    if (const auto* metrics = std::get_if<metrics_event>(&event)) return metrics_lines(*metrics);
    return {};
}

}  // namespace

std::vector<std::string> event_lines(const SwarmEvent& event) {
    // Only formats; the run loop prints the lines. The handlers spell out their return type
    // because a lambda cannot deduce one from a braced list, and std::visit needs the same type
    // from each handler.
    return std::visit(
        Overloaded{
            [](const BehaviourEvent& e) { return behaviour_lines(e); },
            [](const p2p::ConnectionEstablished& e) -> std::vector<std::string> {
                return {
                    fmt::format("[LISTENER] ✓ Connected to peer {} ({})", e.peer.to_base58(),
                                e.endpoint.role == p2p::Role::Listener ? "inbound" : "outbound")};
            },
            [](const p2p::ConnectionClosed& e) -> std::vector<std::string> {
                return {fmt::format("[LISTENER] ✗ Connection closed: peer {}, cause: {}",
                                    e.peer.to_base58(), p2p::to_string(e.cause))};
            },
            [](const p2p::NewListenAddr& e) -> std::vector<std::string> {
                return {fmt::format("[LISTENER] Listening on {}", e.address.to_string())};
            },
            [](const auto&) { return std::vector<std::string>{}; },
        },
        event);
}

}  // namespace varnel::listener
