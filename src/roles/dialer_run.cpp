// The dialer's run loops: talking to a namespace's peers at an interval, or sending one prompt
// and printing its answer.
//
// In both modes one coroutine hands every swarm event to the pieces that track it (the
// bootstrap joiner, the Kademlia queries, the pending JSON requests, the dials of
// --target-addr). Work that awaits those pieces runs in tasks of its own beside it; a task's
// outcome lands in the shared state and wakes whoever waits through a Notifier, so the waits of
// the prompt's sequence are timers only, each with its deadline, and a signal ends them at once.
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "p2p/swarm/swarm.hpp"
#include "varnel/command_protocol.hpp"
#include "varnel/console.hpp"
#include "varnel/dialer.hpp"
#include "varnel/listener.hpp"
#include "varnel/shard_directory.hpp"
#include "varnel/utf8.hpp"

namespace varnel::dialer {
namespace {

using namespace std::chrono_literals;
using Swarm = p2p::Swarm<ComposedBehaviour>;
using Clock = std::chrono::steady_clock;
using JsonOutcome = node::PendingRequests<JsonCodec>::Outcome;
using Print = void (*)(std::string_view);

// How long the prompt's sequence may take to reach the DHT and pick its target.
constexpr auto discovery_timeout = 30s;
// How long the prompt's sequence waits before reading a registry without an entry node again.
constexpr auto registry_retry_interval = 2s;

// Wakes a coroutine on the swarm's strand when something it waits for has changed. The waiter
// checks its condition, then waits; notify() runs on the same strand, so it cannot slip between.
class Notifier {
  public:
    explicit Notifier(asio::any_io_executor executor) : timer_(std::move(executor)) {}
    // Waits until notified or `deadline`; a cancellation of the caller (a signal) ends the
    // caller at its next wait.
    asio::awaitable<void> wait_until(Clock::time_point deadline) {
        timer_.expires_at(deadline);
        std::error_code ignored;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    void notify() { timer_.cancel(); }

  private:
    asio::steady_timer timer_;
};

// What the event loop and the tasks share. Held by shared_ptr: a task may outlive the loop.
struct State {
    State(Swarm& swarm, std::vector<p2p::Multiaddr> bootstrap, Print print)
        : joiner(swarm, std::move(bootstrap), print), notifier(swarm.executor()), print(print) {}
    node::BootstrapJoiner<Swarm> joiner;
    node::KadQueries queries;
    node::PendingRequests<JsonCodec> requests;
    Notifier notifier;
    Print print;
    // Dials of --target-addr: the peer reached, or why not.
    struct TargetDial {
        p2p::ConnectionId connection;
        std::optional<p2p::PeerId> peer;
        std::optional<std::string> error;
    };
    std::optional<TargetDial> target_dial;
    // The prompt's sequence has ended: what follows is the process's shutdown (every connection
    // closed), which is neither printed nor redialled.
    bool finished = false;
};

void handle(Swarm& swarm, State& state, SwarmEvent& event) {
    if (state.finished) return;
    for (const auto& line : event_lines(event)) state.print(line);
    state.joiner.on_event(event);
    if (state.target_dial && !state.target_dial->peer && !state.target_dial->error) {
        if (auto* e = std::get_if<p2p::ConnectionEstablished>(&event)) {
            if (e->connection == state.target_dial->connection) state.target_dial->peer = e->peer;
        } else if (auto* e = std::get_if<p2p::OutgoingConnectionError>(&event)) {
            if (e->connection == state.target_dial->connection) {
                state.target_dial->error = p2p::to_string(e->error);
            }
        }
    }
    if (auto* behaviour = std::get_if<BehaviourEvent>(&event)) {
        if (auto* kad = std::get_if<kademlia_event>(behaviour)) {
            state.queries.on_event(*kad);
        } else if (auto* identify = std::get_if<identify_event>(behaviour)) {
            if (auto* received = std::get_if<p2p::identify::Received>(identify)) {
                node::learn_identified_addresses(swarm.behaviour().kademlia, *received);
            }
        } else if (auto* json = std::get_if<json_event>(behaviour)) {
            state.requests.on_event(*json);
        }
    }
    state.notifier.notify();
}

asio::awaitable<void> event_loop(Swarm& swarm, std::shared_ptr<State> state) {
    for (;;) {
        SwarmEvent event = co_await swarm.next_event();
        handle(swarm, *state, event);
    }
}

// Dials --target-addr when given, recording the dial for the event loop to follow.
void dial_target(Swarm& swarm, State& state, const std::optional<std::string>& target_addr) {
    if (!target_addr) return;
    const auto address = *p2p::Multiaddr::parse(*target_addr);  // checked when parsed
    state.print(fmt::format("[DIALER] Dialing {}", address.to_string()));
    auto dialled = swarm.dial(address);
    if (!dialled) {
        state.target_dial = State::TargetDial{{}, std::nullopt, p2p::to_string(dialled.error())};
    } else {
        state.target_dial = State::TargetDial{*dialled, std::nullopt, std::nullopt};
    }
}

std::string milliseconds_text(Clock::duration d) {
    return fmt::format("{:.1f}", std::chrono::duration<double, std::milli>(d).count());
}

// ---- Without a prompt: a JSON message to every peer of the namespace, every chat_interval.

asio::awaitable<void> message_peer(Swarm& swarm, std::shared_ptr<State> state, p2p::PeerId peer,
                                   std::vector<p2p::Multiaddr> addresses, unsigned round) {
    const auto message = JsonMessage::create(
        swarm.local_peer_id().to_base58(),
        fmt::format("Hello from dialer {} (round {})", swarm.local_peer_id().to_base58(), round));
    const auto sent = Clock::now();
    auto outcome = co_await state->requests.send(swarm.behaviour().request_response, peer, message,
                                                 std::move(addresses));
    if (outcome) {
        console::out(fmt::format("[DIALER] ✓ Answer from peer {} in {} ms: {}", peer.to_base58(),
                                 milliseconds_text(Clock::now() - sent),
                                 quoted_text(outcome->message)));
    } else {
        console::out(fmt::format("[DIALER] ✗ No answer from peer {}: {}", peer.to_base58(),
                                 p2p::request_response::to_string(outcome.error())));
    }
}

asio::awaitable<void> chat(Swarm& swarm, std::shared_ptr<State> state, std::string ns) {
    const std::string key = listener::namespace_key(ns);
    const p2p::Bytes key_bytes(key.begin(), key.end());
    asio::steady_timer timer(swarm.executor());
    for (unsigned round = 1;; ++round) {
        std::map<p2p::PeerId, std::vector<p2p::Multiaddr>> peers;
        if (state->target_dial && state->target_dial->peer) peers[*state->target_dial->peer] = {};
        if (state->joiner.joined()) {
            const p2p::kad::QueryId query = swarm.behaviour().kademlia.get_providers(key_bytes);
            const auto progress = co_await state->queries.result(query);
            for (const auto& peer : progress.result.peers) {
                if (peer == swarm.local_peer_id()) continue;
                const auto found = progress.result.addresses.find(peer);
                peers[peer] = found == progress.result.addresses.end()
                                  ? std::vector<p2p::Multiaddr>{}
                                  : found->second;
            }
            console::out(fmt::format("[DIALER] Round {}: {} peer(s) in namespace {}", round,
                                     peers.size(), ns));
        } else {
            console::out(fmt::format("[DIALER] Round {}: not joined to the DHT yet", round));
        }
        for (auto& [peer, addresses] : peers) {
            asio::co_spawn(swarm.executor(),
                           message_peer(swarm, state, peer, std::move(addresses), round),
                           asio::detached);
        }
        timer.expires_after(chat_interval);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<std::expected<void, std::string>> run_chat(Swarm& swarm, Args args,
                                                           std::vector<p2p::Multiaddr> bootstrap) {
    const auto address = *p2p::Multiaddr::parse("/ip4/0.0.0.0/udp/0/quic-v1");
    if (auto listening = swarm.listen_on(address); !listening) {
        co_return std::unexpected(fmt::format("Failed to listen on {}: {}", address.to_string(),
                                              listening.error().message()));
    }
    auto state = std::make_shared<State>(swarm, std::move(bootstrap), console::out);
    dial_target(swarm, *state, args.target_addr);
    state->joiner.start();
    // The first round waits a moment for the bootstrap connection.
    asio::co_spawn(
        swarm.executor(),
        [&swarm, state, ns = args.namespace_]() -> asio::awaitable<void> {
            asio::steady_timer first(swarm.executor(), 2s);
            co_await first.async_wait(asio::use_awaitable);
            co_await chat(swarm, state, ns);
        },
        asio::detached);
    co_await event_loop(swarm, state);
    co_return std::expected<void, std::string>{};
}

// ---- With a prompt: one command to one target, its answer on standard output.

struct Target {
    p2p::PeerId peer;
    std::vector<p2p::Multiaddr> addresses;
};

// A target as the result of a coroutine. (Made outside the co_return: g++ 12 can destroy a
// temporary of a co_return's conversion twice.)
std::expected<Target, std::string> reached(Target target) {
    return target;
}

// Waits until `ready()` or `deadline`; true when ready.
template <typename Ready>
asio::awaitable<bool> wait_for(State& state, Clock::time_point deadline, Ready ready) {
    while (!ready()) {
        if (Clock::now() >= deadline) co_return false;
        co_await state.notifier.wait_until(deadline);
    }
    co_return true;
}

// Runs `work` as a task of its own and waits for its result until `deadline` (nothing then;
// the task goes on and its result is dropped).
template <typename T>
asio::awaitable<std::optional<T>> run_with_deadline(
    Swarm& swarm, std::shared_ptr<State> state, Clock::time_point deadline,
    const std::function<asio::awaitable<T>()>& work) {
    auto result = std::make_shared<std::optional<T>>();
    asio::co_spawn(
        swarm.executor(),
        [result, work, state]() -> asio::awaitable<void> {
            *result = co_await work();
            state->notifier.notify();
        },
        asio::detached);
    co_await wait_for(*state, deadline, [&] { return result->has_value(); });
    co_return std::move(*result);
}

// Waits until a bootstrap node is connected; the error says none was.
asio::awaitable<std::expected<void, std::string>> join(State& state, Clock::time_point deadline,
                                                       const Args& args) {
    if (co_await wait_for(state, deadline, [&] { return state.joiner.joined(); })) {
        co_return std::expected<void, std::string>{};
    }
    co_return std::unexpected(
        fmt::format("No reachable target: could not join the DHT through {} within {} s",
                    args.bootstrap, discovery_timeout.count()));
}

// The peer named by --to-peer: at --target-addr, connected already, or found in the DHT.
asio::awaitable<std::expected<Target, std::string>> find_named_peer(Swarm& swarm,
                                                                    std::shared_ptr<State> state,
                                                                    Clock::time_point deadline,
                                                                    const Args& args) {
    const auto peer = *p2p::PeerId::parse(*args.to_peer);  // checked when parsed
    if (args.target_addr)
        co_return reached(Target{peer, {*p2p::Multiaddr::parse(*args.target_addr)}});
    if (swarm.is_connected(peer)) co_return reached(Target{peer, {}});
    const auto joined = co_await join(*state, deadline, args);
    if (!joined) co_return std::unexpected(joined.error());
    state->print(fmt::format("[DIALER] Looking up peer {} in the DHT", peer.to_base58()));
    const p2p::kad::QueryId lookup = swarm.behaviour().kademlia.get_closest_peers(peer.bytes());
    std::function<asio::awaitable<p2p::kad::OutboundQueryProgressed>()> work = [state, lookup] {
        return state->queries.result(lookup);
    };
    auto found = co_await run_with_deadline(swarm, state, deadline, work);
    if (!found) {
        co_return std::unexpected(
            fmt::format("No reachable target: looking up peer {} took more than {} s",
                        peer.to_base58(), discovery_timeout.count()));
    }
    if (swarm.is_connected(peer)) co_return reached(Target{peer, {}});
    const auto addresses = found->result.addresses.find(peer);
    if (addresses == found->result.addresses.end() || addresses->second.empty()) {
        co_return std::unexpected(
            fmt::format("No reachable target: peer {} is not known to the DHT", peer.to_base58()));
    }
    co_return reached(Target{peer, addresses->second});
}

// The peer that answered at --target-addr.
asio::awaitable<std::expected<Target, std::string>> peer_at_target_addr(State& state,
                                                                        Clock::time_point deadline,
                                                                        const Args& args) {
    co_await wait_for(state, deadline,
                      [&] { return state.target_dial->peer || state.target_dial->error; });
    if (state.target_dial->peer) {
        state.print(fmt::format("[DIALER] Target: peer {}, reached at --target-addr {}",
                                state.target_dial->peer->to_base58(), *args.target_addr));
        co_return reached(Target{*state.target_dial->peer, {}});
    }
    co_return std::unexpected(fmt::format("No reachable target: {} could not be reached: {}",
                                          *args.target_addr,
                                          state.target_dial->error.value_or("no answer in time")));
}

// Reads the default cluster's shard registry from the DHT and picks its entry node.
asio::awaitable<std::expected<ChosenTarget, std::string>> read_entry_target(
    Swarm& swarm, std::shared_ptr<State> state) {
    auto registry = KademliaShardDiscovery::create(std::string(default_cluster));
    registry.set_local_peer_id(swarm.local_peer_id().to_base58());
    auto kademlia = [&swarm]() -> p2p::kad::Behaviour& { return swarm.behaviour().kademlia; };
    co_await shard_directory::read_cluster(kademlia, state->queries, registry);
    co_return entry_target(registry);
}

// Reads the registry again every registry_retry_interval until it names an entry node or the
// next reading would end past `deadline`: a shard node started a moment ago publishes its
// announcement only once it has joined.
asio::awaitable<std::expected<ChosenTarget, std::string>> read_entry_target_until(
    Swarm& swarm, std::shared_ptr<State> state, Clock::time_point deadline) {
    asio::steady_timer pause(swarm.executor());
    for (;;) {
        auto chosen = co_await read_entry_target(swarm, state);
        if (chosen || Clock::now() + 2 * registry_retry_interval >= deadline) co_return chosen;
        state->print(fmt::format("[DIALER] {}; reading the registry again in {} s", chosen.error(),
                                 registry_retry_interval.count()));
        pause.expires_after(registry_retry_interval);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

// The entry node of the default cluster's shard registry, read from the DHT.
asio::awaitable<std::expected<Target, std::string>> entry_node_of_registry(
    Swarm& swarm, std::shared_ptr<State> state, Clock::time_point deadline, const Args& args) {
    const auto joined = co_await join(*state, deadline, args);
    if (!joined) co_return std::unexpected(joined.error());
    state->print(fmt::format("[DIALER] Reading the shard registry of cluster {} from the DHT",
                             default_cluster));
    std::function<asio::awaitable<std::expected<ChosenTarget, std::string>>()> work =
        [&swarm, state, deadline] { return read_entry_target_until(swarm, state, deadline); };
    auto chosen = co_await run_with_deadline(swarm, state, deadline, work);
    if (!chosen) {
        co_return std::unexpected(fmt::format(
            "No reachable target: reading the shard registry of cluster {} took more than {} s",
            default_cluster, discovery_timeout.count()));
    }
    if (!*chosen) co_return std::unexpected(chosen->error());
    auto peer = p2p::PeerId::parse((*chosen)->peer_id);
    auto address = p2p::Multiaddr::parse((*chosen)->multiaddr);
    if (!peer || !address) {
        co_return std::unexpected(fmt::format(
            "No reachable target: the entry node's announcement names peer {} at {}, which "
            "cannot be dialled",
            quoted_text((*chosen)->peer_id), quoted_text((*chosen)->multiaddr)));
    }
    state->print(fmt::format("[DIALER] Target: peer {} at {}, {}", peer->to_base58(),
                             address->to_string(), (*chosen)->reason));
    co_return reached(Target{*peer, {*address}});
}

// Writes the answer as the program's only standard output: after every queued console line
// (so nothing of ours is mixed into it), straight to the stream (an answer may exceed what the
// console queue holds), ending with a line feed.
void write_answer(std::string_view output) {
    console::flush();
    std::string text = printable_text(output);
    if (text.empty() || text.back() != '\n') text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

asio::awaitable<std::expected<void, std::string>> send_prompt(Swarm& swarm,
                                                              std::shared_ptr<State> state,
                                                              const Args& args, Target target) {
    const auto command =
        prompt_command(args, swarm.local_peer_id().to_base58(), target.peer.to_base58());
    auto text = command.to_json();
    if (!text)
        co_return std::unexpected(
            fmt::format("The prompt could not be written: {}", text.error().to_string()));
    const auto message = JsonMessage::create(swarm.local_peer_id().to_base58(), std::move(*text));
    const auto timeout = prompt_timeout(args.prompt_timeout_seconds);
    state->print(
        fmt::format("[DIALER] Sending the prompt to peer {} (request {}); waiting up to {} s",
                    target.peer.to_base58(), command.request_id, args.prompt_timeout_seconds));
    const auto sent = Clock::now();
    std::function<asio::awaitable<JsonOutcome>()> work = [&swarm, state, peer = target.peer,
                                                          message, addresses = target.addresses] {
        return state->requests.send(swarm.behaviour().request_response, peer, message, addresses);
    };
    const auto answer_deadline = sent + timeout;
    auto outcome = co_await run_with_deadline(swarm, state, answer_deadline, work);
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - sent);
    if (!outcome ||
        (!*outcome && outcome->error().kind == p2p::request_response::Failure::Kind::Timeout)) {
        co_return std::unexpected(fmt::format("No answer from peer {} within {} s",
                                              target.peer.to_base58(),
                                              args.prompt_timeout_seconds));
    }
    if (!*outcome) {
        co_return std::unexpected(
            fmt::format("No reachable target: the prompt to peer {} failed after {} s: {}",
                        target.peer.to_base58(), waited.count(),
                        p2p::request_response::to_string(outcome->error())));
    }
    auto answer = prompt_answer(**outcome);
    if (!answer) {
        co_return std::unexpected(fmt::format("Peer {} gave no answer text: {}",
                                              target.peer.to_base58(), answer.error()));
    }
    state->print(fmt::format("[DIALER] ✓ Answer from peer {} in {} ms", target.peer.to_base58(),
                             milliseconds_text(Clock::now() - sent)));
    write_answer(*answer);
    co_return std::expected<void, std::string>{};
}

// The prompt's sequence; its failure is the line that says why there is no answer.
asio::awaitable<std::expected<void, std::string>> prompt_sequence(
    Swarm& swarm, Args args, std::vector<p2p::Multiaddr> bootstrap) {
    auto state = std::make_shared<State>(swarm, std::move(bootstrap), console::err);
    asio::co_spawn(swarm.executor(), event_loop(swarm, state), asio::detached);
    dial_target(swarm, *state, args.target_addr);
    state->joiner.start();
    const auto deadline = Clock::now() + discovery_timeout;
    std::expected<Target, std::string> target = std::unexpected(std::string());
    if (args.to_peer) {
        target = co_await find_named_peer(swarm, state, deadline, args);
    } else if (args.target_addr) {
        target = co_await peer_at_target_addr(*state, deadline, args);
    } else {
        target = co_await entry_node_of_registry(swarm, state, deadline, args);
    }
    if (!target) {
        state->finished = true;
        co_return std::unexpected(target.error());
    }
    auto sent = co_await send_prompt(swarm, state, args, std::move(*target));
    state->finished = true;
    co_return sent;
}

// Runs the prompt's sequence and keeps its failure in `failure`. It reports success to
// run_node either way: the event loop task still uses the swarm, which run_node destroys after a
// start-up failure but leaves for the process's exit otherwise.
asio::awaitable<std::expected<void, std::string>> run_prompt(Swarm& swarm, Args args,
                                                             std::vector<p2p::Multiaddr> bootstrap,
                                                             std::optional<std::string>& failure) {
    auto outcome = co_await prompt_sequence(swarm, std::move(args), std::move(bootstrap));
    if (!outcome) failure = outcome.error();
    co_return std::expected<void, std::string>{};
}

}  // namespace

int run_dialer(asio::any_io_executor executor, const Args& args) {
    const bool prompting = args.prompt.has_value();
    // With a prompt, standard output carries the answer only.
    if (prompting) console::send_out_to_standard_error();
    const Print print = prompting ? console::err : console::out;
    print("=== Simple Kademlia Dialer ===");
    print("");
    print("Configuration:");
    print(fmt::format("  Bootstrap: {}", args.bootstrap));
    print(fmt::format("  Namespace: {}", args.namespace_));
    if (prompting) {
        print(fmt::format("  Prompt target: {}", args.to_peer ? *args.to_peer
                                                 : args.target_addr
                                                     ? "the peer at " + *args.target_addr
                                                     : std::string("entry node of cluster ") +
                                                           std::string(default_cluster)));
        print(fmt::format("  Prompt timeout: {} s", args.prompt_timeout_seconds));
    }
    print("");
    auto bootstrap = node::usable_bootstrap_addresses(args.bootstrap);
    if (!bootstrap) {
        console::err(fmt::format("Error: {}", bootstrap.error()));
        return 1;
    }
    const p2p::Keypair keypair = p2p::Keypair::generate_ed25519();
    print(fmt::format("Local peer id: {}", keypair.peer_id().to_base58()));
    print("");

    p2p::SwarmConfig config;
    config.idle_connection_timeout = std::chrono::hours(24);
    const auto json_timeout = prompting ? prompt_timeout(args.prompt_timeout_seconds)
                                        : std::chrono::milliseconds(std::chrono::seconds(10));
    std::optional<std::string> failure;
    auto outcome = node::run_node<ComposedBehaviour>(
        executor, keypair, make_behaviour(keypair, json_timeout), config, [&](Swarm& swarm) {
            return prompting ? run_prompt(swarm, args, *bootstrap, failure)
                             : run_chat(swarm, args, *bootstrap);
        });
    if (!outcome || failure) {
        console::err(fmt::format("Error: {}", outcome ? *failure : outcome.error()));
        return 1;
    }
    if (*outcome && prompting) {
        console::err("Error: Interrupted before an answer arrived");
        return 1;
    }
    return 0;
}

}  // namespace varnel::dialer

template class p2p::Swarm<varnel::dialer::ComposedBehaviour>;
