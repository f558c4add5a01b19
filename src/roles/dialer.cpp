// The dialer role's options, behaviour, prompt command and console lines.
#include "varnel/dialer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "varnel/command_line.hpp"
#include "varnel/command_protocol.hpp"
#include "varnel/kademlia_shard_discovery.hpp"
#include "varnel/utf8.hpp"

namespace varnel::dialer {
namespace {

constexpr const char* about_text = "Simple Kademlia Dialer - Discovers peers via DHT and connects";

// Inherits the call operators of all the lambdas it is built from, so std::visit can choose among
// them by ordinary overload resolution. event_lines uses it to give some swarm events a handler of
// their own and leave the rest to a generic one.
template <typename... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
// Lets Overloaded{...} deduce its base classes from the lambdas passed in, whose types have no
// name that could be written out.
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// In a CLI11 validator an empty return string means the value passed and any other string is the
// error shown to the user. The run loop dereferences PeerId::parse of --to-peer without testing
// it, so it depends on this check.
CLI::Validator peer_id_check() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            if (p2p::PeerId::parse(text)) return {};
            return fmt::format("{} is not a PeerId", quoted_text(text));
        },
        "", "PeerId");
}

// Works like peer_id_check, but keeps the parse result so that the parser's own reason can go into
// the message. dial_target and find_named_peer dereference the parse of --target-addr untested and
// depend on this check.
CLI::Validator multiaddr_check() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            auto address = p2p::Multiaddr::parse(text);
            if (address) return {};
            return fmt::format("{} is not a multiaddr: {}", quoted_text(text), address.error());
        },
        "", "Multiaddr");
}

}  // namespace

// Yields either the filled Args or an ExitWith carrying the status to end with. Options whose
// absence matters are parsed into plain locals and moved to their optional fields only after
// parsing has succeeded.
ParsedArgs parse_args(const std::vector<std::string>& arguments, std::ostream& out,
                      std::ostream& err) {
    CLI::App app{about_text, "dialer"};
    Args args;
    // CLI11 keeps references to these variables and writes them during cli::parse, so they have to
    // live until the parse is over.
    std::string prompt, to_peer, model_path, target_addr;
    std::uint64_t max_tokens = 0;
    double temperature = 0.0;
    // Bound straight to the field, so the default in Args stands when the option is absent. The
    // address is not validated here; run_dialer checks it through usable_bootstrap_addresses and
    // returns 1 on failure.
    app.add_option("--bootstrap", args.bootstrap, "Bootstrap node address (Multiaddr format)")
        ->option_text("BOOTSTRAP");
    app.add_option("--namespace", args.namespace_, "Namespace for peer discovery")
        ->option_text("NAMESPACE");
    auto* prompt_option =
        app.add_option(
               "--prompt", prompt,
               "Send a single ai_inference prompt to a shard listener and exit after response")
            ->option_text("PROMPT");
    auto* to_peer_option =
        app.add_option("--to-peer", to_peer, "Target peer id to send the prompt to (optional)")
            ->option_text("TO_PEER")
            ->check(peer_id_check());
    app.add_option("--model-name", args.model_name,
                   "Model name (metadata for ai_inference; optional for current shard_listener)")
        ->option_text("MODEL_NAME");
    auto* model_path_option =
        app.add_option("--model-path", model_path,
                       "Optional GGUF model path to force real inference on the target node "
                       "Example: models_cache/mistral-7b-instruct-v0.2.Q4_K_M.gguf")
            ->option_text("MODEL_PATH");
    auto* max_tokens_option =
        app.add_option("--max-tokens", max_tokens, "Max tokens for inference (optional)")
            ->option_text("MAX_TOKENS")
            ->transform(cli::decimal<std::uint64_t>());
    auto* temperature_option =
        app.add_option("--temperature", temperature, "Temperature for inference (optional)")
            ->option_text("TEMPERATURE")
            ->check(cli::decimal_float());
    app.add_option("--prompt-timeout-seconds", args.prompt_timeout_seconds,
                   "Timeout in seconds for prompt response")
        ->option_text("PROMPT_TIMEOUT_SECONDS")
        ->transform(cli::decimal<std::uint64_t>());
    auto* target_addr_option =
        app.add_option("--target-addr", target_addr,
                       "Directly dial this peer address (Multiaddr) before sending the prompt "
                       "Example: /ip4/127.0.0.1/udp/40001/quic-v1")
            ->option_text("TARGET_ADDR")
            ->check(multiaddr_check());
    if (auto exit = cli::parse(app, arguments, out, err,
                               {{"--bootstrap", std::string(node::bootstrap_long_help)}})) {
        return ExitWith{exit->status};
    }
    // Tests whether the option was given, not what it holds, so a zero or empty value that passed
    // its check still counts as given. This matters most for the prompt: its mere presence makes
    // run_dialer send one prompt instead of chatting at intervals.
    if (prompt_option->count()) args.prompt = prompt;
    if (to_peer_option->count()) args.to_peer = to_peer;
    if (model_path_option->count()) args.model_path = model_path;
    if (max_tokens_option->count()) args.max_tokens = max_tokens;
    if (temperature_option->count()) args.temperature = temperature;
    if (target_addr_option->count()) args.target_addr = target_addr;
    return args;
}

// Each alternative needs a to_string of its own that argument-dependent lookup can find. Without
// one, the alternative could convert back to BehaviourEvent and this function would call itself
// without end.
std::string to_string(const BehaviourEvent& event) {
    return fmt::format("BehaviourEvent: {}",
                       std::visit([](const auto& e) { return to_string(e); }, event));
}

// json_timeout limits each outgoing JSON request. With a prompt, run_dialer passes the same
// prompt_timeout value that send_prompt uses for its own deadline, so either may expire first;
// send_prompt reports both as no answer in time.
ComposedBehaviour make_behaviour(const p2p::Keypair& keypair,
                                 std::chrono::milliseconds json_timeout) {
    // Designated initializers must follow the order in which Behaviour declares its members.
    return ComposedBehaviour(Behaviour{
        .kademlia = node::make_kademlia(keypair.peer_id()),
        .identify = node::make_identify(keypair, protocol_version),
        .ping = node::make_ping(),
        // The dialer asks; it answers no JSON messages, so it does not offer the protocol.
        .request_response =
            p2p::request_response::Behaviour<JsonCodec>({.protocols = {std::string(json_protocol)},
                                                         .request_timeout = json_timeout,
                                                         .inbound = false}),
        .relay = p2p::relay::Behaviour(keypair),
    });
}

// Caps the wait at 365 days, which is 31,536,000 s or 31,536,000,000 ms. Without the cap, a huge
// --prompt-timeout-seconds could overflow the conversion to milliseconds or the deadline that
// send_prompt adds to the current time.
std::chrono::milliseconds prompt_timeout(std::uint64_t seconds) {
    // Has the same type as `seconds` because std::min deduces one type from both arguments.
    constexpr std::uint64_t year = 365ull * 24 * 3600;
    return std::chrono::seconds(std::min(seconds, year));
}

Command prompt_command(const Args& args, std::string from, std::string to) {
    Command command = Command::create("EXECUTE_TASK", std::move(from), std::move(to))
                          .with_param("task_type", "ai_inference")
                          .with_param("input_data", args.prompt.value_or(""))
                          .with_param("model_name", args.model_name);
    // Parameters that were not given are left out instead of being sent with a made-up value. The
    // return value of with_param is dropped here, so these lines rely on it changing `command` in
    // place.
    if (args.model_path) command.with_param("model_path", *args.model_path);
    if (args.max_tokens) command.with_param("max_tokens", *args.max_tokens);
    if (args.temperature) command.with_param("temperature", *args.temperature);
    return command;
}

// Turns a peer's reply into the text to print, or into the reason there is none, which send_prompt
// puts in its failure line. The status is judged before the result, so an Error or Timeout reply
// fails even if it also carries output.
std::expected<std::string, std::string> prompt_answer(const JsonMessage& answer) {
    auto response = CommandResponse::from_json(answer.message);
    if (!response) {
        return std::unexpected(
            fmt::format("the answer is not a command response: {}", quoted_text(answer.message)));
    }
    switch (response->status) {
        case ResponseStatus::Error:
            return std::unexpected(
                fmt::format("error: {}", quoted_text(response->error.value_or(""))));
        case ResponseStatus::Timeout:
            return std::unexpected(fmt::format("the peer's run timed out: {}",
                                               quoted_text(response->error.value_or(""))));
        case ResponseStatus::Success:
            break;
    }
    // A Success reply still fails below if it has no result, no "output" entry, or one that isn't
    // a string, such as the number 42. An empty string does count as an answer.
    if (response->result) {
        const auto output = response->result->find("output");
        if (output != response->result->end() && output->second.is_string()) {
            return output->second.get<std::string>();
        }
    }
    return std::unexpected(
        fmt::format("the answer holds no output text: {}", quoted_text(answer.message)));
}

// Expects a registry that has already been read from the DHT. An error here need not be final:
// read_entry_target_until prints it and reads again while enough time remains.
std::expected<ChosenTarget, std::string> entry_target(const KademliaShardDiscovery& discovery) {
    const ShardAnnouncement* entry = discovery.entry_node();
    if (!entry) {
        // The pointer can be null, which is counted as 0. The two counts tell an empty registry (0
        // in all, 0 of shard 0) from one whose shard 0 replicas don't qualify as entry node (say 3
        // in all, 1 of shard 0).
        const auto* replicas = discovery.get_shard_replicas(0);
        return std::unexpected(fmt::format(
            "No reachable target: the shard registry of cluster {} has no entry node ({} "
            "announcement(s) in all, {} of shard 0; the entry node is a fresh shard 0 that holds "
            "the embeddings)",
            discovery.cluster_name(), discovery.replica_count(), replicas ? replicas->size() : 0));
    }
    const auto* replicas = discovery.get_shard_replicas(0);
    // Falls back to 1 replica, not 0 as above, because the entry node found is itself one.
    return ChosenTarget{
        .peer_id = entry->peer_id,
        .multiaddr = entry->multiaddr,
        .reason = fmt::format(
            "entry node of cluster {}: best of {} replica(s) of shard 0 (score {:.3f}), layers "
            "{}-{} of model {}",
            discovery.cluster_name(), replicas ? replicas->size() : 1,
            discovery.calculate_priority_score(*entry, OptimizationPriority::Balanced),
            entry->layer_start, entry->layer_end, quoted_text(entry->model_name)),
    };
}

namespace {

std::vector<std::string> behaviour_lines(const BehaviourEvent& event) {
    // The event is a variant within a variant: first the behaviour it came from, then the kind of
    // identify event. Whatever isn't a Received yields no lines.
    if (const auto* identify = std::get_if<identify_event>(&event)) {
        if (const auto* received = std::get_if<p2p::identify::Received>(identify)) {
            return {fmt::format("[DIALER] [Identify] Peer {}: protocol {}, agent {}",
                                received->peer.to_base58(),
                                quoted_text(received->info.protocol_version),
                                quoted_text(received->info.agent_version))};
        }
    }
    return {};
}

}  // namespace

// handle calls this for each swarm event until the prompt's sequence has finished, and prints the
// lines in order. An empty vector means the event is not shown.
std::vector<std::string> event_lines(const SwarmEvent& event) {
    // std::visit needs the same return type from every handler, and a braced list can't be
    // deduced, hence the spelled-out return types. The last, generic lambda loses to an exact
    // non-template match, so it takes only events without a handler; a new event type would
    // compile and stay silent.
    return std::visit(
        Overloaded{
            [](const BehaviourEvent& e) { return behaviour_lines(e); },
            [](const p2p::ConnectionEstablished& e) -> std::vector<std::string> {
                return {
                    fmt::format("[DIALER] ✓ Connected to peer {} ({})", e.peer.to_base58(),
                                e.endpoint.role == p2p::Role::Listener ? "inbound" : "outbound")};
            },
            [](const p2p::ConnectionClosed& e) -> std::vector<std::string> {
                return {fmt::format("[DIALER] ✗ Connection closed: peer {}, cause: {}",
                                    e.peer.to_base58(), p2p::to_string(e.cause))};
            },
            [](const p2p::OutgoingConnectionError& e) -> std::vector<std::string> {
                return {fmt::format("[DIALER] ✗ Dial to {} failed: {}", p2p::to_string(e.peer),
                                    p2p::to_string(e.error))};
            },
            [](const p2p::NewListenAddr& e) -> std::vector<std::string> {
                return {fmt::format("[DIALER] Listening on {}", e.address.to_string())};
            },
            [](const auto&) { return std::vector<std::string>{}; },
        },
        event);
}

}  // namespace varnel::dialer
