// The dialer role: a node that joins the DHT through its bootstrap nodes, finds the peers of a
// namespace (the providers of listener::namespace_key) and talks to them; or, with a prompt, a
// one-shot client that sends one ai_inference command to a shard node and prints the answer.
// The `dialer` executable only parses its options and calls run_dialer.
//
// Without a prompt: every chat_interval the dialer asks the DHT for the namespace's peers,
// sends each a JSON message and prints each answer with its round-trip time, until SIGINT or
// SIGTERM. With --target-addr it dials that address first and talks to the peer there too.
//
// With a prompt: the EXECUTE_TASK command (task_type "ai_inference", the prompt as input_data,
// model name, model path, token limit and temperature from the options) goes as the message
// text of one JSON message to the target: --to-peer; else the peer reached at --target-addr;
// else the entry node of the default cluster's shard registry, read from the DHT (the best
// replica of shard 0 by the registry's scoring). The answer's generated text is the only thing
// on standard output; every other line goes to standard error. Exit status 0 with the answer,
// 1 for an error answer, no answer within --prompt-timeout-seconds, or no reachable target.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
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

namespace varnel {
struct Command;                // command_protocol.hpp
class KademliaShardDiscovery;  // kademlia_shard_discovery.hpp
}  // namespace varnel

namespace varnel::dialer {

// The cluster whose shard registry names the prompt's target when none is given.
inline constexpr std::string_view default_cluster = "llama-cluster";

inline constexpr std::string_view default_model_path =
    "models_cache/mistral-7b-instruct-v0.2.Q4_K_M.gguf";

// Command-line options of the `dialer` command. `namespace` is a C++ keyword, so the field
// carries a trailing underscore.
struct Args {
    std::string bootstrap = std::string(node::default_bootstrap);  // --bootstrap BOOTSTRAP
    std::string namespace_ = "simple-chat";                        // --namespace NAMESPACE
    std::optional<std::string> prompt;                             // --prompt PROMPT
    std::optional<std::string> to_peer;   // --to-peer TO_PEER, a PeerId (checked)
    std::string model_name = "llama-8b";  // --model-name MODEL_NAME
    // --model-path MODEL_PATH; optional in kind, but it always holds a path after parsing.
    std::optional<std::string> model_path = std::string(default_model_path);
    std::optional<std::uint64_t> max_tokens;    // --max-tokens MAX_TOKENS
    std::optional<double> temperature;          // --temperature TEMPERATURE
    std::uint64_t prompt_timeout_seconds = 60;  // --prompt-timeout-seconds
    std::optional<std::string> target_addr;     // --target-addr TARGET_ADDR, a multiaddr (checked)
};

// Run with these options, or exit with this status (0 after help, 2 after a usage error; the
// texts are already written to `out` / `err`). Besides the numbers, --to-peer must be a PeerId
// and --target-addr a multiaddr, so that a typing error is a usage error before anything runs.
using varnel::ExitWith;
using ParsedArgs = varnel::ParsedArgs<Args>;

// `arguments` excludes the program name.
ParsedArgs parse_args(const std::vector<std::string>& arguments, std::ostream& out,
                      std::ostream& err);

// The role's behaviour, its sub-behaviours in the order the connection manager polls them.
struct Behaviour {
    p2p::kad::Behaviour kademlia;
    p2p::identify::Behaviour identify;
    p2p::ping::Behaviour ping;
    p2p::request_response::Behaviour<JsonCodec> request_response;
    p2p::relay::Behaviour relay;

    auto fields() { return std::tie(kademlia, identify, ping, request_response, relay); }
};

using ComposedBehaviour = p2p::Composed<Behaviour>;

// One alternative per field, in field order (Kademlia, Identify, Ping, RequestResponse,
// Relay), each carrying that sub-behaviour's event.
using BehaviourEvent = ComposedBehaviour::Event;
using JsonEvent = p2p::request_response::Behaviour<JsonCodec>::Event;
inline constexpr std::size_t kademlia_event = 0, identify_event = 1, ping_event = 2, json_event = 3,
                             relay_event = 4;

// "BehaviourEvent: {}" with the carried event's diagnostic text.
std::string to_string(const BehaviourEvent& event);

using SwarmEvent = p2p::SwarmEvent<BehaviourEvent>;

// The protocol version text the dialer announces through identify.
inline constexpr std::string_view protocol_version = "varnel-dialer/1.0.0";

// How often the dialer without a prompt looks for its namespace's peers and messages them.
inline constexpr std::chrono::seconds chat_interval{10};

// Kademlia, identify and ping as the bootstrap node has them, JSON messages on json_protocol
// with `json_timeout` for each exchange, and the relay's server side.
ComposedBehaviour make_behaviour(const p2p::Keypair& keypair,
                                 std::chrono::milliseconds json_timeout);

// How long one prompt exchange may take: the option's seconds, at most a year (a larger
// number means "wait as long as it takes" and would overflow the clock).
std::chrono::milliseconds prompt_timeout(std::uint64_t seconds);

// The EXECUTE_TASK ai_inference command for `args.prompt` (which must be set), from `from` to
// `to`: task_type, input_data (the prompt), model_name, model_path, and max_tokens and
// temperature when given.
Command prompt_command(const Args& args, std::string from, std::string to);

// What an answer to the prompt means: the generated text (result "output" of a success
// response), or the line that says why there is none (an error response's error, a response
// without an output text, a message that is not a response). Texts from the peer are quoted.
std::expected<std::string, std::string> prompt_answer(const JsonMessage& answer);

// The prompt's target chosen from a shard registry: its entry node (the best fresh replica of
// shard 0 holding the embeddings, by the registry's scoring), with its announced address and
// the reason for the choice.
struct ChosenTarget {
    std::string peer_id;
    std::string multiaddr;
    std::string reason;  // "entry node of cluster …: best of n replica(s) of shard 0 (score …), …"
};
// The error says what the registry lacks.
std::expected<ChosenTarget, std::string> entry_target(const KademliaShardDiscovery& discovery);

// The console lines the dialer prints for `event` (none for most events).
std::vector<std::string> event_lines(const SwarmEvent& event);

// Runs the dialer on `executor` and returns the process's exit status: 0 after a signal (no
// prompt) or with the prompt's answer printed, 1 when start-up fails or the prompt gets no
// answer. Blocks the calling thread, which must not be one of the executor's.
int run_dialer(asio::any_io_executor executor, const Args& args);

}  // namespace varnel::dialer

// The role's connection manager is compiled once, with its run loop.
extern template class p2p::Swarm<varnel::dialer::ComposedBehaviour>;
