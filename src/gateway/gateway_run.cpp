// The gateway's program: its node (the DHT, the registry read from it every few seconds, the
// routing loop) on the swarm's strand, and the HTTP API on the server's threads, which hand
// requests to the router and wait for their answers.
#include <fstream>
#include <future>
#include <sstream>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include "router.hpp"
#include "varnel/console.hpp"
#include "varnel/http_server.hpp"
#include "varnel/listen_error.hpp"
#include "varnel/llama_fragment_processor.hpp"
#include "varnel/openai_api.hpp"
#include "varnel/shard_directory.hpp"
#include "varnel/unix_time.hpp"
#include "varnel/utf8.hpp"

namespace varnel::gateway {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often the cluster's announcements are read from the DHT.
constexpr auto registry_interval = 10s;

// Has three outcomes: an empty optional when no path is given, which means no key is asked for;
// the key itself; or an error text for a file that cannot be opened or holds no key.
std::expected<std::optional<std::string>, std::string> read_api_key(
    const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    std::ifstream file(*path);
    if (!file)
        return std::unexpected(fmt::format("Cannot read the API key file {}", quoted_text(*path)));
    std::stringstream contents;
    contents << file.rdbuf();
    const std::string text = contents.str();
    // Only valid UTF-8 is trimmed; other contents are taken byte for byte, so whatever surrounds
    // the key in such a file belongs to it.
    const std::string key(utf8::is_valid(text) ? utf8::trim(text) : std::string_view(text));
    // An empty key must be an error: passed on, it would be a set key that "Bearer " with nothing
    // after it matches.
    if (key.empty())
        return std::unexpected(fmt::format("The API key file {} is empty", quoted_text(*path)));
    return key;
}

// Looks at the spelling only and resolves nothing, so another name for the local host counts as
// not loopback. The result decides only whether run() prints its warning.
bool is_loopback(std::string_view address) {
    return address.starts_with("127.") || address == "::1" || address == "localhost";
}

// Compares in time independent of where the texts differ.
bool same_key(std::string_view given, std::string_view key) {
    // The lengths must match first, because CRYPTO_memcmp reads key.size() bytes from both
    // buffers.
    return given.size() == key.size() && CRYPTO_memcmp(given.data(), key.data(), key.size()) == 0;
}

http::Response json_response(int status, std::string body) {
    return http::Response{
        status, "application/json", std::move(body), {{"Cache-Control", "no-store"}}};
}

// Sorts pipeline errors for complete(): 503 when no node could be had, 502 when the work on a node
// failed, 500 for the rest. The pipeline's own Timeout is a 503 too; the timeout answer in
// complete() comes from its separate deadline.
int status_of(const PipelineError& error) {
    switch (error.kind) {
        case PipelineError::Kind::Timeout:
        case PipelineError::Kind::NoFallback:
            return 503;
        case PipelineError::Kind::InferenceFailed:
        case PipelineError::Kind::ShardLoadFailed:
            return 502;
        default:
            return 500;
    }
}

// Holds what the HTTP handlers need. The handlers run on the server's threads and capture this
// object's address, so it must neither move nor be destroyed while the server runs; the router and
// metrics it refers to must last as long.
struct Api {
    Router& router;
    GatewayMetrics& metrics;
    std::optional<std::string> api_key;
    std::chrono::seconds request_timeout;
    // Taken once at construction, so the model list reports the same time on every call.
    std::uint64_t started = unix_seconds(std::chrono::system_clock::now());

    // An empty result means the request may go on, either because no key is set or because the
    // given one matches. The prefix is matched exactly, with its capital B and single space.
    std::optional<http::Response> refuse_unauthorized(const http::Request& request) const {
        if (!api_key) return std::nullopt;
        constexpr std::string_view bearer = "Bearer ";
        const std::string_view given = request.authorization;
        if (given.starts_with(bearer) && same_key(given.substr(bearer.size()), *api_key))
            return std::nullopt;
        return json_response(401, openai::ApiError::unauthorized().body());
    }

    // Carries one completion request from its body to its answer: check the key, parse, check the
    // model, submit to the router, block until the reply or the deadline, then translate the
    // result. Every return goes through finish(), directly or by way of fail(), so each answer is
    // counted and logged once.
    http::Response complete(openai::Endpoint endpoint, const http::Request& http_request) const {
        const auto arrived = Clock::now();
        const std::string name =
            endpoint == openai::Endpoint::ChatCompletions ? "chat" : "completions";
        // The log line shows this dash for requests refused before their model is known; finish()
        // captures the variable by reference and so sees the later assignment.
        std::string model = "-";
        auto finish = [&](http::Response response) {
            const double seconds = std::chrono::duration<double>(Clock::now() - arrived).count();
            metrics.request_done(name, response.status, seconds);
            console::out(fmt::format("[GATEWAY] {} {} model {}: {} in {:.0f} ms",
                                     http_request.method, http_request.path, quoted_text(model),
                                     response.status, seconds * 1000));
            return response;
        };
        auto fail = [&](const openai::ApiError& error) {
            return finish(json_response(error.status, error.body()));
        };
        // The key is checked before the body is parsed, so a caller without it learns nothing
        // about errors in the body.
        if (auto refused = refuse_unauthorized(http_request)) return finish(std::move(*refused));
        auto request = openai::parse_request(endpoint, http_request.body);
        if (!request) return fail(request.error());
        model = request->model;
        // An unknown model is refused here, before it can take a place in the queue and wait for a
        // node that does not exist.
        const auto models = router.snapshot().models;
        if (std::ranges::find(models, request->model) == models.end()) {
            return fail(openai::ApiError::unknown_model(request->model));
        }
        InferenceRequest inference =
            InferenceRequest::create(openai::prompt_text(*request, endpoint));
        // Fields the client left out keep the values that create() gave them.
        if (request->max_tokens) inference.max_tokens = *request->max_tokens;
        if (request->temperature) inference.temperature = static_cast<float>(*request->temperature);
        if (request->top_p) inference.top_p = static_cast<float>(*request->top_p);
        // The prompt and id are copied now because the request is moved into submit() below, while
        // both are needed again for the answer.
        const std::string prompt = inference.prompt;
        const std::string id = inference.request_id;
        auto receiver = router.submit(std::move(inference), request->model);
        if (!receiver)
            return fail(
                openai::ApiError::no_node("Too many requests are waiting; try again later"));
        // use_future turns the asynchronous receive into a std::future, on which this server
        // thread can block while the swarm's strand does the work.
        auto answer = receiver->receive(asio::use_future);
        // The deadline counts from arrival, not from submission: with a timeout of 120 s and 2 s
        // already spent, the wait lasts at most 118 s.
        if (answer.wait_until(arrived + request_timeout) != std::future_status::ready) {
            return fail(openai::ApiError::timeout(
                fmt::format("No answer from the cluster within {} s", request_timeout.count())));
        }
        // The reply has two layers: the outer one is empty when the channel ended without an
        // answer, and the inner one holds either a response or a PipelineError.
        auto reply = answer.get();
        if (!reply) return fail(openai::ApiError::upstream("The request was dropped unanswered"));
        if (!*reply) {
            const std::string why = reply->error().to_string();
            switch (status_of(reply->error())) {
                case 503:
                    return fail(openai::ApiError::no_node(why));
                case 502:
                    return fail(openai::ApiError::upstream(why));
                default:
                    return fail(
                        openai::ApiError{500, "server_error", why, std::nullopt, std::nullopt});
            }
        }
        const InferenceResponse& response = **reply;
        // The prompt's token count is an estimate from the saved copy, while the completion's
        // count is the one reported with the response.
        const openai::Completion completion{
            .id = fmt::format(
                "{}-{}", endpoint == openai::Endpoint::ChatCompletions ? "chatcmpl" : "cmpl", id),
            .model = request->model,
            .created = unix_seconds(std::chrono::system_clock::now()),
            .text = response.output,
            .prompt_tokens = estimate_tokens(prompt),
            .completion_tokens = response.tokens_generated,
        };
        // The full answer is already here, so the events are built in one go and sent as a single
        // body; streaming changes the format, not when the first text arrives.
        if (request->stream) {
            return finish(http::Response{200,
                                         "text/event-stream",
                                         openai::stream_events(endpoint, completion),
                                         {{"Cache-Control", "no-cache"}}});
        }
        return finish(json_response(200, openai::response_body(endpoint, completion)));
    }

    // The three /v1 routes ask for the key when one is set; /health and /metrics answer without it
    // and read only a snapshot and the counters.
    std::vector<http::Route> routes() const {
        return {
            {"POST", "/v1/chat/completions",
             [this](const http::Request& r) {
                 return complete(openai::Endpoint::ChatCompletions, r);
             }},
            {"POST", "/v1/completions",
             [this](const http::Request& r) { return complete(openai::Endpoint::Completions, r); }},
            {"GET", "/v1/models",
             [this](const http::Request& r) {
                 // The move avoids a copy, as returning *refused by itself would copy the response
                 // out of the optional.
                 if (auto refused = refuse_unauthorized(r)) return std::move(*refused);
                 return json_response(200, openai::models_body(router.snapshot().models, started));
             }},
            {"GET", "/health",
             [this](const http::Request&) {
                 const auto s = router.snapshot();
                 return json_response(
                     200,
                     fmt::format(
                         R"({{"status":"ok","nodes":{},"idle_nodes":{},"queued_requests":{}}})",
                         s.known, s.idle, s.queued));
             }},
            {"GET", "/metrics",
             [this](const http::Request&) {
                 // One snapshot supplies all four gauges, so they belong to the same moment.
                 const auto s = router.snapshot();
                 return http::Response{200,
                                       "text/plain; version=0.0.4; charset=utf-8",
                                       metrics.text(s.queued, s.idle, s.busy, s.known),
                                       {}};
             }},
        };
    }
};

// Adaptive leaves the switch for the return below it, which gives the function a result on every
// path. Only the two waiting strategies take wait_seconds.
PipelineStrategy strategy_of(const Args& args) {
    switch (args.strategy) {
        case Strategy::Wait:
            return strategy::WaitAndRetry{args.wait_seconds, 250};
        case Strategy::Fallback:
            return strategy::SingleNodeFallback{0};
        case Strategy::Adaptive:
            break;
    }
    return strategy::Adaptive{args.wait_seconds, 0};
}

// Holds the state of one run. It lives in the frame of the coroutine that run_gateway() passes to
// run_node(), and the swarm and args it refers to must outlive it.
struct Gateway {
    Swarm& swarm;
    const Args& args;
    std::vector<p2p::Multiaddr> bootstrap;
    std::optional<std::string> api_key;
    GatewayMetrics metrics;
    node::KadQueries queries;

    asio::awaitable<void> read_registry(Router& router) {
        asio::steady_timer timer(swarm.executor());
        auto kademlia = [this]() -> p2p::kad::Behaviour& { return swarm.behaviour().kademlia; };
        for (;;) {
            // Each round fills a newly created registry and hands it over whole, so announcements
            // that are no longer found drop out instead of lingering, and the router keeps the
            // previous registry until the read is done.
            auto registry = KademliaShardDiscovery::create(args.cluster);
            registry.set_local_peer_id(swarm.local_peer_id().to_base58());
            // The read suspends here and relies on the event loop in run(), which passes
            // Kademlia's events to the same queries object.
            co_await shard_directory::read_cluster(kademlia, queries, registry);
            router.update_registry(std::move(registry));
            // The pause starts after the read has ended, so a read of 3 s puts the starts of two
            // rounds 13 s apart.
            timer.expires_after(registry_interval);
            std::error_code ignored;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }

    // Sets up in order: listen, build the router, start the HTTP server, then spawn the background
    // work and pump events. It returns only when setup fails; the loop at the end has no exit of
    // its own.
    asio::awaitable<std::expected<void, std::string>> run() {
        const std::string address_text = fmt::format("/ip4/0.0.0.0/udp/{}/quic-v1", args.port);
        auto address = p2p::Multiaddr::parse(address_text);
        if (!address) co_return std::unexpected(node::listen_error(address_text, address.error()));
        if (auto listening = swarm.listen_on(*address); !listening) {
            co_return std::unexpected(
                node::listen_error(address_text, listening.error().message()));
        }
        // The coordinator starts with a newly created registry, which read_registry() replaces
        // after its first round.
        PipelineCoordinator coordinator =
            PipelineCoordinator::create(KademliaShardDiscovery::create(args.cluster));
        coordinator.set_strategy(strategy_of(args));
        // The time limits are staggered so that the HTTP side gives up first: with 120 s
        // configured, complete() waits 120 s, the router is given 121 s and the JSON exchange 125
        // s.
        Router router(
            swarm, std::move(coordinator), metrics,
            RouterConfig{.request_timeout = std::chrono::seconds(args.request_timeout_seconds) + 1s,
                         .wait = std::chrono::seconds(args.wait_seconds),
                         .fragment_bytes = static_cast<std::size_t>(args.fragment_bytes),
                         .max_queued = args.max_queued});
        Api api{router, metrics, api_key, std::chrono::seconds(args.request_timeout_seconds)};
        http::ServerConfig config;
        // Handlers block their thread while they wait for the cluster, so requests can overlap
        // only if there are several threads.
        config.threads = 16;
        config.queue = 64;
        config.max_body = static_cast<std::size_t>(args.max_body_bytes);
        config.default_headers = {{"X-Content-Type-Options", "nosniff"}};
        // Handlers may be called as soon as the server starts, so the router and api have to exist
        // by now. Declared after them, the server is also destroyed before them.
        auto server = http::Server::start(args.http_addr, args.http_port, api.routes(), config);
        if (!server) co_return std::unexpected(server.error());
        // The port is read back from the server because --http-port 0 lets the system choose one.
        console::out(fmt::format("[GATEWAY] OpenAI-compatible API on http://{}:{}/v1 (cluster {})",
                                 args.http_addr, (*server)->port(), quoted_text(args.cluster)));
        if (!api_key && !is_loopback(args.http_addr)) {
            console::out(fmt::format(
                "[GATEWAY] Warning: the API listens on {} without an API key; anyone who "
                "reaches it can use the cluster (--api-key-file)",
                args.http_addr));
        }
        node::BootstrapJoiner<Swarm> joiner(swarm, bootstrap);
        joiner.start();
        // Both coroutines are detached and use the router in this frame, which stays alive because
        // the loop below does not return.
        asio::co_spawn(swarm.executor(), router.run(), asio::detached);
        asio::co_spawn(swarm.executor(), read_registry(router), asio::detached);
        // This loop is what takes events from the swarm: the joiner, the registry queries and the
        // router move on only with what is handed to them here, so nothing in it should block.
        for (;;) {
            auto event = co_await swarm.next_event();
            joiner.on_event(event);
            if (const auto* e = std::get_if<p2p::NewListenAddr>(&event)) {
                console::out(fmt::format("[GATEWAY] Listening on {}", e->address.to_string()));
            }
            auto* behaviour = std::get_if<BehaviourEvent>(&event);
            if (!behaviour) continue;
            // The numbers are positions in the event variant: 0 is Kademlia, 1 identify and 3 the
            // JSON exchanges. Reordering the behaviours means changing them; events at other
            // positions are dropped.
            if (auto* kad = std::get_if<0>(behaviour)) {
                queries.on_event(*kad);
            } else if (auto* identify = std::get_if<1>(behaviour)) {
                if (auto* received = std::get_if<p2p::identify::Received>(identify)) {
                    // Addresses a peer reports about itself go into the Kademlia behaviour, so
                    // that later lookups can use them.
                    node::learn_identified_addresses(swarm.behaviour().kademlia, *received);
                }
            } else if (auto* json = std::get_if<3>(behaviour)) {
                router.on_json_event(*json);
            }
        }
    }
};

}  // namespace

// Reads the key file and checks the bootstrap addresses before building the node, so that bad
// input ends the run with an error text before anything is started.
std::expected<void, std::string> run_gateway(asio::any_io_executor executor, const Args& args) {
    auto key = read_api_key(args.api_key_file);
    if (!key) return std::unexpected(key.error());
    auto bootstrap = node::usable_bootstrap_addresses(args.bootstrap);
    if (!bootstrap) return std::unexpected(bootstrap.error());
    // The key pair is made anew on each start and not stored, so the gateway's peer id changes
    // from run to run.
    const p2p::Keypair keypair = p2p::Keypair::generate_ed25519();
    console::out(fmt::format("Local peer id: {}", keypair.peer_id().to_base58()));

    p2p::request_response::Config json_config{.protocols = {std::string(json_protocol)}};
    // A command's exchange lasts as long as the node's run may.
    json_config.request_timeout = std::chrono::seconds(args.request_timeout_seconds) + 5s;
    // The gateway only sends commands to nodes and does not serve this protocol itself.
    json_config.inbound = false;
    ComposedBehaviour behaviour(Behaviour{
        .kademlia = node::make_kademlia(keypair.peer_id()),
        .identify = node::make_identify(keypair, protocol_version),
        .ping = node::make_ping(),
        .request_response = p2p::request_response::Behaviour<JsonCodec>(std::move(json_config)),
    });
    p2p::SwarmConfig swarm_config;
    swarm_config.idle_connection_timeout = std::chrono::seconds(300);
    auto outcome = node::run_node<ComposedBehaviour>(
        executor, keypair, std::move(behaviour), swarm_config,
        [&](Swarm& swarm) -> asio::awaitable<std::expected<void, std::string>> {
            // The key and the bootstrap list are moved out of the enclosing function, so this
            // callback is good for one call only.
            Gateway gateway{swarm, args, std::move(*bootstrap), std::move(*key), {}, {}};
            co_return co_await gateway.run();
        });
    // An error from the node is passed up; otherwise the value only decides whether the stop is
    // announced, and both cases count as success.
    if (!outcome) return std::unexpected(outcome.error());
    if (*outcome) console::out("[GATEWAY] Stopped");
    return {};
}

}  // namespace varnel::gateway

// Explicit instantiation: the code of all Swarm members for this behaviour is generated in this
// translation unit.
template class p2p::Swarm<varnel::gateway::ComposedBehaviour>;
