// The listener role: a node that joins the DHT through its bootstrap nodes, makes itself
// findable under a namespace, and answers the peers that reach it: every JSON message with one
// of its own, every metrics query with its figures for the asker. It relays for others as the
// bootstrap node does. The `listener` executable only parses its options and calls
// run_listener.
//
// Findability: once joined, the node announces itself (ADD_PROVIDER) as a provider of the
// namespace's key, namespace_key(ns) = "/varnel/namespace/{ns}" as UTF-8 bytes, and repeats it
// every provide_interval so that a restarted bootstrap node learns it again. A dialer finds the
// namespace's peers by asking the DHT for that key's providers.
#pragma once

#include <chrono>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "p2p/protocols/identify/behaviour.hpp"
#include "p2p/protocols/kad/behaviour.hpp"
#include "p2p/protocols/ping/behaviour.hpp"
#include "p2p/protocols/relay/behaviour.hpp"
#include "p2p/protocols/request_response/behaviour.hpp"
#include "p2p/swarm/compose.hpp"
#include "p2p/swarm/events.hpp"
#include "p2p/swarm/swarm.hpp"
#include "varnel/codecs.hpp"
#include "varnel/node_driver.hpp"
#include "varnel/parsed_args.hpp"

namespace varnel::listener {

// Command-line options of the `listener` command. `namespace` is a C++ keyword, so the field
// carries a trailing underscore.
struct Args {
    std::string bootstrap = std::string(node::default_bootstrap);  // --bootstrap BOOTSTRAP
    std::string namespace_ = "simple-chat";                        // --namespace NAMESPACE
};

// Run with these options, or exit with this status (0 after help, 2 after a usage error; the
// texts are already written to `out` / `err`).
using varnel::ExitWith;
using ParsedArgs = varnel::ParsedArgs<Args>;

// `arguments` excludes the program name.
ParsedArgs parse_args(const std::vector<std::string>& arguments, std::ostream& out,
                      std::ostream& err);

// The DHT key whose providers are the peers of namespace `ns`: "/varnel/namespace/{ns}".
std::string namespace_key(std::string_view ns);

// How often a listener announces itself again as a provider of its namespace's key.
inline constexpr std::chrono::seconds provide_interval{60};

// The role's behaviour, its sub-behaviours in the order the connection manager polls them.
struct Behaviour {
    p2p::kad::Behaviour kademlia;
    p2p::identify::Behaviour identify;
    p2p::ping::Behaviour ping;
    p2p::request_response::Behaviour<JsonCodec> request_response;
    p2p::request_response::Behaviour<MetricsCodec> metrics;
    p2p::relay::Behaviour relay;

    auto fields() { return std::tie(kademlia, identify, ping, request_response, metrics, relay); }
};

using ComposedBehaviour = p2p::Composed<Behaviour>;

// One alternative per field, in field order (Kademlia, Identify, Ping, RequestResponse,
// Metrics, Relay), each carrying that sub-behaviour's event.
using BehaviourEvent = ComposedBehaviour::Event;
using JsonEvent = p2p::request_response::Behaviour<JsonCodec>::Event;
using MetricsEvent = p2p::request_response::Behaviour<MetricsCodec>::Event;
inline constexpr std::size_t kademlia_event = 0, identify_event = 1, ping_event = 2, json_event = 3,
                             metrics_event = 4, relay_event = 5;

// "BehaviourEvent: {}" with the carried event's diagnostic text.
std::string to_string(const BehaviourEvent& event);

using SwarmEvent = p2p::SwarmEvent<BehaviourEvent>;

// The protocol version text the listener announces through identify.
inline constexpr std::string_view protocol_version = "varnel-listener/1.0.0";

// Kademlia, identify and ping as the bootstrap node has them, JSON messages and metrics queries
// on their protocols (json_protocol, metrics_protocol), and the relay's server side.
ComposedBehaviour make_behaviour(const p2p::Keypair& keypair);

// The console lines the listener prints for `event` (none for most events). Texts a peer sent
// are shown through quoted_text.
std::vector<std::string> event_lines(const SwarmEvent& event);

// The listener's answer to a JSON message `received`, sent as `local`: "Received your
// message: {text}".
JsonMessage answer_to(const JsonMessage& received, const p2p::PeerId& local);

// Runs the listener on `executor` until SIGINT or SIGTERM (then returns success) or until
// start-up fails (returns the error text). Blocks the calling thread, which must not be one
// of the executor's.
std::expected<void, std::string> run_listener(asio::any_io_executor executor, const Args& args);

}  // namespace varnel::listener

// The role's connection manager is compiled once, with its run loop.
extern template class p2p::Swarm<varnel::listener::ComposedBehaviour>;
