// The listener's run loop: listen, join the DHT, stay findable under the namespace, answer
// JSON messages and metrics queries.
#include <fmt/format.h>

#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "p2p/swarm/swarm.hpp"
#include "varnel/console.hpp"
#include "varnel/listener.hpp"
#include "varnel/node_metrics.hpp"

namespace varnel::listener {
namespace {

using namespace std::chrono_literals;
using Swarm = p2p::Swarm<ComposedBehaviour>;
using JsonBehaviour = p2p::request_response::Behaviour<JsonCodec>;
using MetricsBehaviour = p2p::request_response::Behaviour<MetricsCodec>;

// A failed announcement is tried again this soon.
constexpr auto provide_retry = 5s;

// What the event loop and the providing task share; the task keeps it alive past the loop.
struct State {
    // Members are initialised in the order they are declared, so metrics reads ns before
    // namespace_ takes it by move. Declaring namespace_ ahead of metrics would hand metrics a
    // moved-from string.
    explicit State(std::string ns) : metrics(ns), namespace_(std::move(ns)) {}
    // handle() feeds this with Kademlia events, while keep_providing waits on it for the outcome
    // of its announcement.
    node::KadQueries queries;
    node::NodeMetrics metrics;
    std::string namespace_;
    // Set by the event loop after each event from what the joiner reports, and polled by
    // keep_providing.
    bool joined = false;
};

// The key is the plain characters of namespace_key's text, with no terminator and no hashing at
// this point.
p2p::Bytes key_bytes(std::string_view ns) {
    const std::string key = namespace_key(ns);
    return p2p::Bytes(key.begin(), key.end());
}

// The timer lives in this coroutine's frame, so it lasts as long as the wait. With use_awaitable a
// cancelled wait comes out as an exception.
asio::awaitable<void> wait(Swarm& swarm, std::chrono::steady_clock::duration delay) {
    asio::steady_timer timer(swarm.executor(), delay);
    co_await timer.async_wait(asio::use_awaitable);
}

// Announces the node as a provider of its namespace's key once joined, and again every
// provide_interval; says so the first time, and whenever an announcement fails or succeeds
// again after a failure.
asio::awaitable<void> keep_providing(Swarm& swarm, std::shared_ptr<State> state) {
    // Needed for the console line only; start_providing gets the same text as bytes from
    // key_bytes.
    const std::string key = namespace_key(state->namespace_);
    bool announced = false;
    for (;;) {
        while (!state->joined) co_await wait(swarm, 500ms);
        // An announcement can fail in two places: refused at once, in query.error(), or later, in
        // the finished query's result.error. Both become text in failure, so a single branch below
        // deals with them.
        auto query = swarm.behaviour().kademlia.start_providing(key_bytes(state->namespace_));
        std::string failure;
        if (!query) {
            failure = p2p::kad::to_string(query.error());
        } else {
            // The task is suspended here while the event loop goes on passing Kademlia events to
            // the same queries object through handle().
            const auto progress = co_await state->queries.result(*query);
            if (progress.result.error) failure = p2p::kad::to_string(*progress.result.error);
            // announced still describes the previous round here, so the line appears for the first
            // success and for the first one after a failure, but not for routine repeats.
            if (!announced && !progress.result.error) {
                console::out(fmt::format(
                    "[LISTENER] ✓ Findable in namespace {}: provider of {} at {} peer(s)",
                    state->namespace_, key, progress.result.peers.size()));
            }
        }
        if (!failure.empty()) {
            announced = false;
            console::out(
                fmt::format("[LISTENER] ✗ Namespace {} not announced: {}; retrying in {} s",
                            state->namespace_, failure, provide_retry.count()));
            // A failed round waits 5 s instead of provide_interval. The continue leads back to the
            // joined check, so a retry also waits until the node counts as joined.
            co_await wait(swarm, provide_retry);
            continue;
        }
        announced = true;
        co_await wait(swarm, provide_interval);
    }
}

void answer_json(Swarm& swarm, State& state, JsonBehaviour::Request& request) {
    const JsonMessage answer = answer_to(request.request, swarm.local_peer_id());
    state.metrics.sent_response<JsonCodec>(request.peer, answer);
    swarm.behaviour().request_response.send_response(request.channel, answer);
}

void answer_metrics(Swarm& swarm, State& state, MetricsBehaviour::Request& request) {
    // The figures are taken before sent_response counts this answer, so a response does not
    // include itself.
    const MetricsResponse answer = state.metrics.response_for(request.peer);
    state.metrics.sent_response<MetricsCodec>(request.peer, answer);
    swarm.behaviour().metrics.send_response(request.channel, answer);
}

// A variant holds one alternative, so at most one branch runs, and an event that matches none is
// dropped. The event is passed as mutable because the answers use the channel inside the request.
void handle(Swarm& swarm, State& state, BehaviourEvent& event) {
    if (auto* kad = std::get_if<kademlia_event>(&event)) {
        state.queries.on_event(*kad);
    } else if (auto* identify = std::get_if<identify_event>(&event)) {
        if (auto* received = std::get_if<p2p::identify::Received>(identify)) {
            node::learn_identified_addresses(swarm.behaviour().kademlia, *received);
        }
    } else if (auto* ping = std::get_if<ping_event>(&event)) {
        state.metrics.on_ping(*ping);
    } else if (auto* json = std::get_if<json_event>(&event)) {
        // As with metrics queries below, the event is counted before any answer is made, so a
        // request is recorded ahead of its response.
        state.metrics.on_event<JsonCodec>(*json);
        if (auto* request = std::get_if<JsonBehaviour::Request>(json))
            answer_json(swarm, state, *request);
    } else if (auto* metrics = std::get_if<metrics_event>(&event)) {
        // The asker's request counts before its answer is made.
        state.metrics.on_event<MetricsCodec>(*metrics);
        if (auto* request = std::get_if<MetricsBehaviour::Request>(metrics)) {
            answer_metrics(swarm, state, *request);
        }
    }
}

// Gives a result only when listening fails, since the loop at the end has no exit. args and
// bootstrap are taken by value so that the coroutine's frame owns them across its suspensions.
asio::awaitable<std::expected<void, std::string>> listen_and_run(
    Swarm& swarm, Args args, std::vector<p2p::Multiaddr> bootstrap) {
    // The text is fixed, so the parse result is used without a check. Port 0 lets the system
    // choose a free port; the address really bound arrives as a NewListenAddr event and is printed
    // from there.
    const auto address = *p2p::Multiaddr::parse("/ip4/0.0.0.0/udp/0/quic-v1");
    if (auto listening = swarm.listen_on(address); !listening) {
        co_return std::unexpected(fmt::format("Failed to listen on {}: {}", address.to_string(),
                                              listening.error().message()));
    }
    auto state = std::make_shared<State>(args.namespace_);
    node::BootstrapJoiner<Swarm> joiner(swarm, std::move(bootstrap));
    joiner.start();
    // Runs beside the loop and announces nothing until joined turns true. It shares ownership of
    // state but only refers to the swarm, which therefore has to outlive it.
    asio::co_spawn(swarm.executor(), keep_providing(swarm, state), asio::detached);
    for (;;) {
        SwarmEvent event = co_await swarm.next_event();
        for (const auto& line : event_lines(event)) console::out(line);
        // The joiner sees the event before its verdict is copied, so joined already reflects this
        // event. keep_providing notices the change at its next poll, up to 500 ms later.
        joiner.on_event(event);
        state->joined = joiner.joined();
        if (auto* behaviour = std::get_if<BehaviourEvent>(&event))
            handle(swarm, *state, *behaviour);
    }
}

}  // namespace

std::expected<void, std::string> run_listener(asio::any_io_executor executor, const Args& args) {
    console::out("=== Simple Kademlia Listener ===");
    console::out("");
    console::out("Configuration:");
    console::out(fmt::format("  Bootstrap: {}", args.bootstrap));
    console::out(fmt::format("  Namespace: {}", args.namespace_));
    console::out("");
    auto bootstrap = node::usable_bootstrap_addresses(args.bootstrap);
    if (!bootstrap) return std::unexpected(bootstrap.error());

    // A new key pair for each run, so the peer id changes with every start.
    const p2p::Keypair keypair = p2p::Keypair::generate_ed25519();
    console::out(fmt::format("Local peer id: {}", keypair.peer_id().to_base58()));
    console::out("");

    p2p::SwarmConfig config;
    // Peers stay connected while they like; the bootstrap connections are redialled anyway.
    config.idle_connection_timeout = std::chrono::hours(24);
    // The lambda captures args and bootstrap by reference, so both must live until run_node
    // returns; listen_and_run then gets its own copies.
    auto outcome = node::run_node<ComposedBehaviour>(
        executor, keypair, make_behaviour(keypair), config,
        [&args, &bootstrap](Swarm& swarm) { return listen_and_run(swarm, args, *bootstrap); });
    if (!outcome) return std::unexpected(outcome.error());
    return {};
}

}  // namespace varnel::listener

// Compiles Swarm's members for this behaviour here. An explicit instantiation like this may appear
// only once in the program.
template class p2p::Swarm<varnel::listener::ComposedBehaviour>;
