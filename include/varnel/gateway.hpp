// The gateway: a node of the cluster that offers the OpenAI HTTP API (chat completions,
// completions, the model list) and runs the pipeline coordinator behind it. It joins the DHT,
// keeps the cluster's shard registry current from the announcements, queues every request in
// the coordinator's request queue and hands it to the best node that serves its model, failing
// over to the next replica when a node fails or does not answer in time; a prompt longer than
// `fragment_bytes` is split into fragments for several nodes and merged. Console lines (one per
// request, failovers, refusals) go to standard output, errors to standard error.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "p2p/protocols/identify/behaviour.hpp"
#include "p2p/protocols/kad/behaviour.hpp"
#include "p2p/protocols/ping/behaviour.hpp"
#include "p2p/protocols/request_response/behaviour.hpp"
#include "p2p/swarm/compose.hpp"
#include "p2p/swarm/swarm.hpp"
#include "varnel/codecs.hpp"
#include "varnel/parsed_args.hpp"

namespace varnel::gateway {

// What the coordinator does when no node can take a request at once.
enum class Strategy {
    Wait,      // keep it queued until a node of its model is free, at most wait_seconds
    Fallback,  // send it to the one capable node of its model at once, complete pipeline or not
    Adaptive,  // wait for a complete pipeline up to wait_seconds, then fall back to one node
};

// Command-line options of the `gateway` command.
struct Args {
    std::string bootstrap;                        // --bootstrap BOOTSTRAP, comma-separated
    std::string cluster = "llama-cluster";        // --cluster CLUSTER
    std::string http_addr = "127.0.0.1";          // --http-addr HTTP_ADDR
    std::uint16_t http_port = 8000;               // --http-port HTTP_PORT (0: the system picks)
    std::uint16_t port = 0;                       // --port PORT, the node's QUIC port
    std::optional<std::string> api_key_file;      // --api-key-file API_KEY_FILE
    std::uint64_t request_timeout_seconds = 120;  // --request-timeout-seconds
    std::uint64_t wait_seconds = 10;              // --wait-seconds
    Strategy strategy = Strategy::Adaptive;       // --strategy wait|fallback|adaptive
    std::uint64_t fragment_bytes = 32768;         // --fragment-bytes (0: never split)
    std::uint32_t max_queued = 256;               // --max-queued
    std::uint64_t max_body_bytes = 1 << 20;       // --max-body-bytes
};

using varnel::ExitWith;
using ParsedArgs = varnel::ParsedArgs<Args>;

// `arguments` excludes the program name; help and usage errors as every program has them.
ParsedArgs parse_args(const std::vector<std::string>& arguments, std::ostream& out,
                      std::ostream& err);

// The gateway's behaviour: the DHT, identify, ping and the JSON request-response protocol it
// sends commands on (it takes no requests itself).
struct Behaviour {
    p2p::kad::Behaviour kademlia;
    p2p::identify::Behaviour identify;
    p2p::ping::Behaviour ping;
    p2p::request_response::Behaviour<JsonCodec> request_response;

    auto fields() { return std::tie(kademlia, identify, ping, request_response); }
};

using ComposedBehaviour = p2p::Composed<Behaviour>;
using BehaviourEvent = ComposedBehaviour::Event;

// The protocol version text the gateway announces through identify.
inline constexpr std::string_view protocol_version = "varnel-gateway/1.0.0";

// Runs the gateway until SIGINT or SIGTERM; the error text when start-up fails (a port taken,
// an unreadable key file, no usable bootstrap address).
std::expected<void, std::string> run_gateway(asio::any_io_executor executor, const Args& args);

}  // namespace varnel::gateway

// The role's connection manager is compiled once, with its run loop.
extern template class p2p::Swarm<varnel::gateway::ComposedBehaviour>;
