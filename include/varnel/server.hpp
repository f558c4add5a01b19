// The relay server role: the bootstrap node's options, its composed behaviour and its run loop.
// The `server` executable only parses its options and calls run_bootstrap.
#pragma once

#include <cstdint>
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
#include "p2p/swarm/compose.hpp"
#include "p2p/swarm/swarm.hpp"
#include "varnel/parsed_args.hpp"

namespace varnel::server {

// Command-line options of the `server` command.
struct Args {
    std::string listen_addr =
        "0.0.0.0";               // --listen-addr LISTEN_ADDR, an IPv4 address in dotted form
    std::uint16_t port = 51820;  // --port PORT, 0 lets the system pick one
};

// What parsing the command line decided: run with these options, or exit with this status
// (0 after --help, 2 after a usage error; the texts are already written to `out` / `err`).
using varnel::ExitWith;
using ParsedArgs = varnel::ParsedArgs<Args>;

// `arguments` excludes the program name.
ParsedArgs parse_args(const std::vector<std::string>& arguments, std::ostream& out,
                      std::ostream& err);

// The role's behaviour: its sub-behaviours in the order the connection manager polls them and
// offers them each new connection.
struct Behaviour {
    p2p::kad::Behaviour kademlia;
    p2p::identify::Behaviour identify;
    p2p::ping::Behaviour ping;
    p2p::relay::Behaviour relay;

    auto fields() { return std::tie(kademlia, identify, ping, relay); }
};

using ComposedBehaviour = p2p::Composed<Behaviour>;

// What Behaviour reports: one alternative per field, in field order (Kademlia, Identify, Ping,
// Relay), each carrying that sub-behaviour's event.
using BehaviourEvent = ComposedBehaviour::Event;

// "BehaviourEvent: {}" with the carried event's diagnostic text.
std::string to_string(const BehaviourEvent& event);

using SwarmEvent = p2p::SwarmEvent<BehaviourEvent>;

// The console lines the bootstrap node prints for `event`, in order (none for most events).
std::vector<std::string> event_lines(const SwarmEvent& event);

// The protocol version text the bootstrap node announces through identify.
inline constexpr std::string_view protocol_version = "varnel-bootstrap/1.0.0";

// The bootstrap node's behaviour for `keypair`: Kademlia over an in-memory store (120 s query
// timeout), identify announcing protocol_version, ping (10 s timeout, 25 s interval) and the
// relay's server side with its default limits.
ComposedBehaviour make_behaviour(const p2p::Keypair& keypair);

// Runs the bootstrap node on `executor` until the process ends: prints the banner and the
// PeerId, builds the QUIC transport and the behaviour, listens on
// "/ip4/{listen_addr}/udp/{port}/quic-v1" and prints the network events. Returns only when
// start-up fails, with the error's diagnostic text. Blocks the calling thread, which must not
// be one of the executor's.
std::expected<void, std::string> run_bootstrap(asio::any_io_executor executor,
                                               std::string_view listen_addr, std::uint16_t port);

}  // namespace varnel::server

// The role's connection manager is compiled once, with its run loop.
extern template class p2p::Swarm<varnel::server::ComposedBehaviour>;
