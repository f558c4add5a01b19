// The shard node's run loop: start-up, the event loop, the announcer and the registry reader.
#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "commands.hpp"
#include "exchange.hpp"
#include "node.hpp"
#include "varnel/console.hpp"
#include "varnel/listen_error.hpp"
#include "varnel/unix_time.hpp"
#include "varnel/utf8.hpp"

namespace varnel::shard_listener {
namespace detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Workers for llama-cli, nvidia-smi and file work, and how many jobs may run or wait at once.
constexpr unsigned worker_threads = 4;
constexpr std::size_t worker_capacity = 16;
// How long start-up waits for the DHT before it settles a shard from the registry.
constexpr auto join_wait = 10s;
// Reading the registry: every refresh interval (this often when announcing only once), and at
// most this far apart while the pipeline is incomplete.
constexpr auto default_read_interval = 60s;
constexpr auto incomplete_read_interval = 5s;
// The longest timer wait (a year): a longer refresh interval waits this long, so the clock
// arithmetic cannot overflow.
constexpr std::chrono::seconds longest_wait{365LL * 24 * 3600};

// Converts the refresh interval to a timer wait with an upper cap: 300 stays 300 s, while
// 40,000,000 becomes 31,536,000 s. Zero and negative values pass through unchanged, so callers
// test for a positive interval first.
std::chrono::seconds refresh_period(std::int64_t seconds) {
    return std::min(std::chrono::seconds(seconds), longest_wait);
}

// How often the announcer and the reader look whether the node has joined the DHT yet.
constexpr auto not_joined_poll = 500ms;
// Longest wait before a failed announcement is tried again.
constexpr unsigned max_retry_seconds = 30;

void print(std::string_view line) {
    console::out(line);
}

// Inherits from every lambda given and exposes all their call operators, so std::visit picks the
// handler by ordinary overload resolution.
template <typename... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

// Waits for `d`, or less when the timer is cancelled. redirect_error puts the cancellation code
// into `ignored` instead of throwing, so an early wake-up looks the same as an expiry and the
// caller must look at its own state to learn why it woke.
asio::awaitable<void> sleep(asio::steady_timer& timer, std::chrono::steady_clock::duration d) {
    timer.expires_after(d);
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// ---- Settling the shard --------------------------------------------------------------------

struct Settled {
    std::uint32_t shard_id;
    std::string reason;  // empty when the shard was given
};

// The lowest shard number below the shard count whose file is in the shards directory.
std::optional<std::uint32_t> lowest_local_shard(const Args& args) {
    // Counts upwards and stops at the first hit: with 8 shards and files for 2, 5 and 9 the result
    // is 2, and the file for 9 is not looked at.
    for (std::uint32_t n = 0; n < args.total_shards; ++n) {
        // With the error_code overload a missing or unreadable directory counts as having no file,
        // where the other overload would throw out of start-up.
        std::error_code error;
        if (fs::is_regular_file(fs::path(args.shards_dir) / shard_file_name(n), error)) return n;
    }
    return std::nullopt;
}

// Chooses the shard in order of preference: the one given, the lowest with a local file, the first
// one missing from the registry, and shard 0 when the registry can't be read or has no gap. The
// shared pointer is taken by value so that the coroutine frame keeps the node, and with it `args`,
// alive across the waits.
asio::awaitable<Settled> settle_shard(std::shared_ptr<ShardNode> node) {
    const Args& args = node->args;
    if (args.shard_id) co_return Settled{*args.shard_id, {}};
    if (auto local = lowest_local_shard(args)) {
        co_return Settled{
            *local, fmt::format("its file {} is in the shards directory", shard_file_name(*local))};
    }
    asio::steady_timer timer(node->swarm.executor());
    const auto deadline = std::chrono::steady_clock::now() + join_wait;
    // Looks about 50 times at most (10 s in steps of 200 ms). The joiner learns of events from
    // on_event, so the event loop has to keep running while this waits.
    while (!node->joiner.joined() && std::chrono::steady_clock::now() < deadline) {
        co_await sleep(timer, 200ms);
    }
    // The loop ends on joining or on the deadline, so the state is tested again to tell the two
    // apart.
    if (!node->joiner.joined()) {
        co_return Settled{0, "no shard file here and the cluster's registry could not be read"};
    }
    // A registry for this decision alone: the node's own one lives in node->state, which start_up
    // creates only after the shard is settled.
    auto registry = KademliaShardDiscovery::with_expected_shards(args.cluster, args.total_shards);
    auto kademlia = node->kademlia();
    co_await shard_directory::read_cluster(kademlia, node->queries, registry, args.total_shards);
    const auto missing = registry.get_missing_shards();
    if (!missing.empty()) {
        co_return Settled{missing.front(), fmt::format("the lowest shard missing from cluster {}",
                                                       quoted_text(args.cluster))};
    }
    co_return Settled{0, "no shard file here and every shard of the cluster is served"};
}

// ---- Announcing and reading the registry ---------------------------------------------------

std::string announced_line(const ShardNodeState& state,
                           const shard_directory::PublishOutcome& outcome) {
    return fmt::format(
        "[DISCOVERY] ✓ Announced shard {} (layers {}-{}) in cluster {}: record stored on {} "
        "peers, provider record on {}, provider on {}",
        state.shard_id, state.announcement.layer_start, state.announcement.layer_end,
        quoted_text(state.discovery.cluster_name()), outcome.shard_record_peers,
        outcome.provider_record_peers, outcome.provider_peers);
}

// Publishes the announcement, then sleeps for a time that depends on how it went, for as long as
// the node runs. It needs node->state, so start_up enters it last. request_announcement cuts the
// sleep short, or makes the loop go round at once when a publish was in progress.
asio::awaitable<void> announce(std::shared_ptr<ShardNode> node) {
    unsigned failures = 0;
    for (;;) {
        // Cleared before the state is read, so a request that arrives during the publish below
        // sets it again and is not lost.
        node->announce_again = false;
        bool published = false;
        if (node->joiner.joined()) {
            ShardNodeState& state = *node->state;
            // Without a reachable address the announcement names a loopback one.
            for (const auto& address : node->announced_addresses.release()) {
                state.update_listen_addr(address);
            }
            // Stamped on every attempt, so a retry or a refresh carries the current time and not
            // that of the first announcement.
            state.announcement.timestamp = unix_seconds_now();
            auto kademlia = node->kademlia();
            const auto outcome = co_await shard_directory::publish(
                kademlia, node->queries, state.discovery, state.announcement);
            published = outcome.complete();
            if (published) {
                failures = 0;
                print(announced_line(state, outcome));
            } else {
                // The wait doubles from 1 s and is capped: 1, 2, 4, 8, 16, then 30 (32 cut to 30).
                // Limiting the shift to 5 keeps it within the width of an unsigned however many
                // failures there are.
                const unsigned delay = std::min(max_retry_seconds, 1u << std::min(failures, 5u));
                console::err(fmt::format(
                    "[DISCOVERY] ✗ Announcement of shard {} incomplete: {}; retrying in {} s",
                    state.shard_id, fmt::join(outcome.errors, "; "), delay));
            }
        }
        // A request made while publish was suspended found no timer to cancel, so the flag is the
        // only trace of it. No co_await stands between this test and the sleep that follows.
        if (node->announce_again) continue;
        // Asked afresh, because the node may have lost its place in the DHT while publish was
        // waiting. Polling then replaces the retry delay, and the failure count is left alone.
        if (!node->joiner.joined()) {
            co_await sleep(node->announce_wakeup, not_joined_poll);
        } else if (!published) {
            // Gives the same delay as the message above, since the count is raised only after its
            // use here. Raising it earlier would make the printed and the real wait differ.
            const unsigned delay = std::min(max_retry_seconds, 1u << std::min(failures++, 5u));
            co_await sleep(node->announce_wakeup, std::chrono::seconds(delay));
        } else if (node->args.refresh_interval > 0) {
            co_await sleep(node->announce_wakeup, refresh_period(node->args.refresh_interval));
        } else {
            // Announced once; only a change of the listen addresses announces again.
            co_await sleep(node->announce_wakeup, longest_wait);
        }
    }
}

// Keeps the node's registry up to date by reading the cluster again and again, on a timer of its
// own, so a request for an announcement does not disturb its rhythm. It uses node->state from the
// first pass and must not be spawned before that is set.
asio::awaitable<void> read_registry(std::shared_ptr<ShardNode> node) {
    asio::steady_timer timer(node->swarm.executor());
    const std::chrono::seconds cadence = node->args.refresh_interval > 0
                                             ? refresh_period(node->args.refresh_interval)
                                             : std::chrono::seconds(default_read_interval);
    for (;;) {
        KademliaShardDiscovery& registry = node->state->discovery;
        if (node->joiner.joined()) {
            registry.cleanup_stale();
            auto kademlia = node->kademlia();
            co_await shard_directory::read_cluster(kademlia, node->queries, registry,
                                                   node->args.total_shards);
            std::string status = "[DISCOVERY] " + registry.status().to_string();
            // Printed only when the text differs from the last one, so a steady cluster does not
            // fill the console at every read.
            if (status != node->last_status) {
                print(status);
                node->last_status = std::move(status);
            }
        }
        // Tested a second time because the read above suspends and the node's standing may have
        // changed meanwhile. Without this poll a node that joins late would wait a whole interval
        // for its first read.
        if (!node->joiner.joined()) {
            co_await sleep(timer, not_joined_poll);
            continue;
        }
        const bool complete = registry.is_pipeline_complete();
        // An incomplete pipeline shortens the wait but never lengthens it: a cadence of 60 s
        // becomes 5 s, while one of 3 s stays 3 s.
        co_await sleep(
            timer,
            complete ? cadence : std::min<std::chrono::seconds>(cadence, incomplete_read_interval));
    }
}

// ---- Start-up after listening --------------------------------------------------------------

void report_fetch(std::shared_ptr<ShardNode> node, std::uint32_t shard) {
    // Runs detached, so start-up goes on to announce the node while the file is still being
    // fetched. co_spawn keeps the lambda for as long as its coroutine runs, which keeps the
    // captured node alive too.
    asio::co_spawn(
        node->swarm.executor(),
        [node, shard]() -> asio::awaitable<void> {
            auto fetched = co_await node->exchange->fetch(node, shard);
            if (!fetched) {
                console::err(
                    fmt::format("[SHARD] ✗ Shard {} not available: {}", shard, fetched.error()));
                co_return;
            }
            // Set before the request, so that the announcement it triggers already carries the
            // flag. After a failed fetch neither happens and the flag stays as it was.
            node->state->announcement.capabilities.shard_loaded = true;
            node->request_announcement();
        },
        asio::detached);
}

}  // namespace

// Settles the shard, builds node->state from it, and then starts the work that depends on that
// state. The event loop runs alongside: until the state exists, on_event puts new listen addresses
// into early_listen_addrs.
asio::awaitable<void> start_up(std::shared_ptr<ShardNode> node) {
    const Args& args = node->args;
    const Settled settled = co_await settle_shard(node);
    if (!settled.reason.empty()) {
        print(fmt::format("[SHARD] No shard ID given: serving shard {} ({})", settled.shard_id,
                          settled.reason));
    }
    node->state =
        ShardNodeState::create(node->swarm.local_peer_id(), settled.shard_id, args.total_shards,
                               args.total_layers, args.model_name, args.cluster, args.shards_dir);
    ShardNodeState& state = *node->state;
    state.discovery.set_local_peer_id(node->peer_text());
    // Takes over the addresses gathered while the shard was being settled. There is no co_await
    // between creating the state and clearing the list, so no event can slip an address in between
    // the two.
    for (const auto& address : node->early_listen_addrs) state.update_listen_addr(address);
    node->early_listen_addrs.clear();
    node->exchange->prepare_seeding();

    std::error_code error;
    if (fs::is_regular_file(state.shards_dir / shard_file_name(state.shard_id), error)) {
        // The flag follows a successful load, not the mere presence of the file.
        if (state.load_shard_file(state.shard_id)) {
            state.announcement.capabilities.shard_loaded = true;
        }
    } else {
        print(fmt::format("[SHARD] Shard file {} is not in {}: fetching it from the cluster",
                          shard_file_name(state.shard_id), state.shards_dir.string()));
        report_fetch(node, state.shard_id);
    }
    print(fmt::format("[SHARD] {}", state.get_status_string()));

    // Spawned and not awaited, because both loops run for the node's whole life. Nothing placed
    // after the co_await of announce would be reached.
    asio::co_spawn(node->swarm.executor(), read_registry(node), asio::detached);
    co_await announce(node);
}

// ---- Events --------------------------------------------------------------------------------

std::vector<std::string> swarm_event_lines(const SwarmEvent& event) {
    // Each handler returns the lines for one kind of event. The generic lambda at the end matches
    // the rest with an empty list; being a template, it loses to an exact handler, so its position
    // among them does not matter.
    return std::visit(
        Overloaded{
            [](const p2p::ConnectionEstablished& e) -> std::vector<std::string> {
                return {fmt::format(
                    "[SHARD] ✓ Connection established with peer: {} ({})", e.peer.to_base58(),
                    e.endpoint.role == p2p::Role::Listener ? "inbound" : "outbound")};
            },
            [](const p2p::ConnectionClosed& e) -> std::vector<std::string> {
                return {fmt::format("[SHARD] ✗ Connection closed: peer {}, cause: {}",
                                    e.peer.to_base58(), p2p::to_string(e.cause))};
            },
            [](const p2p::IncomingConnectionError& e) -> std::vector<std::string> {
                return {fmt::format("[SHARD] ✗ Incoming connection error: {}",
                                    p2p::to_string(e.error))};
            },
            [](const p2p::OutgoingConnectionError& e) -> std::vector<std::string> {
                return {fmt::format("[SHARD] ✗ Outgoing connection error to {}: {}",
                                    p2p::to_string(e.peer), p2p::to_string(e.error))};
            },
            [](const p2p::NewListenAddr& e) -> std::vector<std::string> {
                return {fmt::format("[SHARD] Listening on {}", e.address.to_string())};
            },
            [](const auto&) { return std::vector<std::string>{}; },
        },
        event);
}

namespace {

void answer_json(const std::shared_ptr<ShardNode>& node,
                 p2p::request_response::Behaviour<JsonCodec>::Request& request) {
    // Answers in a coroutine of its own, so a slow answer does not hold up the event loop. The
    // message is moved out of the event, and peer and channel are copied, because the event is
    // gone by the time the coroutine resumes.
    asio::co_spawn(
        node->swarm.executor(),
        [node, peer = request.peer, channel = request.channel,
         message = std::move(request.request)]() mutable -> asio::awaitable<void> {
            JsonMessage answer = co_await answer_message(node, peer, std::move(message));
            // Recorded before the answer is moved into send_response, after which its content
            // could no longer be counted on.
            node->metrics.sent_response<JsonCodec>(peer, answer);
            node->swarm.behaviour().request_response.send_response(channel, std::move(answer));
        },
        asio::detached);
}

// Passes a behaviour's event to the part of the node that deals with it, chosen by the position of
// the alternative in the variant. The constants serve both as case labels and as std::get indices,
// so they must follow the order of the variant's alternatives.
void on_behaviour_event(const std::shared_ptr<ShardNode>& node, ShardBehaviourEvent& event) {
    ShardNode& n = *node;
    switch (event.index()) {
        case kademlia_event:
            // Coroutines waiting on a Kademlia query, in publish and the registry reads, get their
            // results through this call.
            n.queries.on_event(std::get<kademlia_event>(event));
            break;
        case identify_event:
            if (auto* received =
                    std::get_if<p2p::identify::Received>(&std::get<identify_event>(event))) {
                varnel::node::learn_identified_addresses(n.swarm.behaviour().kademlia, *received);
            }
            break;
        case ping_event:
            n.metrics.on_ping(std::get<ping_event>(event));
            break;
        case request_response_event: {
            auto& json = std::get<request_response_event>(event);
            // Comes before answer_json, which moves the message out of the request; in the other
            // order the metrics would see an emptied one.
            n.metrics.on_event<JsonCodec>(json);
            using B = p2p::request_response::Behaviour<JsonCodec>;
            if (auto* request = std::get_if<B::Request>(&json)) answer_json(node, *request);
            break;
        }
        case metrics_event: {
            auto& metrics = std::get<metrics_event>(event);
            n.metrics.on_event<MetricsCodec>(metrics);
            using B = p2p::request_response::Behaviour<MetricsCodec>;
            if (auto* request = std::get_if<B::Request>(&metrics)) {
                // Built and sent right here, without a coroutine, as nothing in it has to wait.
                MetricsResponse response = n.metrics.response_for(request->peer);
                n.metrics.sent_response<MetricsCodec>(request->peer, response);
                n.swarm.behaviour().metrics.send_response(request->channel, std::move(response));
            }
            break;
        }
        case torrent_event: {
            auto& torrent = std::get<torrent_event>(event);
            n.metrics.on_event<TorrentCodec>(torrent);
            n.exchange->on_event(torrent);
            break;
        }
        default:
            break;
    }
}

}  // namespace

// Takes one swarm event through printing, the joiner, the listen addresses and the behaviours, in
// that order. Printing comes first because answer_json may move the content out of the event.
void on_event(const std::shared_ptr<ShardNode>& node, SwarmEvent& event) {
    for (const auto& line : swarm_event_lines(event)) print(line);
    node->joiner.on_event(event);
    if (const auto* listening = std::get_if<p2p::NewListenAddr>(&event)) {
        const auto addresses = node->announced_addresses.take(listening->address);
        // Before start_up has created the state there is nothing to update, so the addresses are
        // kept for it. Afterwards they go straight in, and a new announcement is asked for only
        // when take gave at least one.
        if (node->state) {
            for (const auto& address : addresses) node->state->update_listen_addr(address);
            if (!addresses.empty()) node->request_announcement();
        } else {
            node->early_listen_addrs.insert(node->early_listen_addrs.end(), addresses.begin(),
                                            addresses.end());
        }
    }
    if (auto* behaviour = std::get_if<ShardBehaviourEvent>(&event)) {
        on_behaviour_event(node, *behaviour);
    }
}

// The metrics read the member `args`, not the parameter `a`, which has been moved from by then.
// Members are initialised in the order of their declaration, so `args` has to be declared before
// `metrics`.
ShardNode::ShardNode(Swarm& s, Args a, std::vector<p2p::Multiaddr> bootstrap)
    : swarm(s),
      args(std::move(a)),
      joiner(s, std::move(bootstrap)),
      metrics(args.cluster),
      pool(worker_threads, worker_capacity),
      announce_wakeup(s.executor()) {}

// Defaulted here because destroying the exchange pointer needs ShardExchange as a complete type,
// as make_unique further down does.
ShardNode::~ShardNode() = default;

// Covers both places where announce can be: the flag reaches it while it publishes, the cancel
// while it sleeps. Asio timers are not thread-safe, so call this from where the node's coroutines
// run.
void ShardNode::request_announcement() {
    announce_again = true;
    announce_wakeup.cancel();
}

}  // namespace detail

namespace {

using detail::ShardNode;
using detail::Swarm;

// Returns only when listening fails; after that it hands events to on_event until it is torn down.
// Arguments are taken by value so that the coroutine frame owns them.
asio::awaitable<std::expected<void, std::string>> listen_and_run(
    Swarm& swarm, Args args, std::vector<p2p::Multiaddr> bootstrap) {
    const std::string address_text = fmt::format("/ip4/0.0.0.0/udp/{}/quic-v1", args.port);
    const auto address = p2p::Multiaddr::parse(address_text);
    if (!address)
        co_return std::unexpected(varnel::node::listen_error(address_text, address.error()));
    if (auto listening = swarm.listen_on(*address); !listening) {
        co_return std::unexpected(
            varnel::node::listen_error(address_text, listening.error().message()));
    }
    auto node = std::make_shared<ShardNode>(swarm, std::move(args), std::move(bootstrap));
    // Made after the node because it takes a reference to it, and before start_up and the first
    // event, which both use node->exchange without a test for null.
    node->exchange = std::make_unique<detail::ShardExchange>(*node);
    node->joiner.start();
    // Must not be awaited here: settling the shard waits for the DHT, and both the joiner and the
    // queries advance only through the events that the loop below delivers.
    asio::co_spawn(swarm.executor(), detail::start_up(node), asio::detached);
    for (;;) {
        auto event = co_await swarm.next_event();
        detail::on_event(node, event);
    }
}

std::string refresh_text(std::int64_t seconds) {
    // Draws the line at zero just as announce does, so the printed text agrees with what the node
    // will do.
    if (seconds <= 0) return "once at start";
    return fmt::format("every {} s", seconds);
}

}  // namespace

std::expected<void, std::string> run_shard_node(asio::any_io_executor executor, const Args& args) {
    detail::print("=== Kademlia Shard Listener ===");
    detail::print("");
    detail::print("Configuration:");
    detail::print(fmt::format("  Cluster: {}", args.cluster));
    detail::print(fmt::format("  Model: {} ({} layers in {} shards)", args.model_name,
                              args.total_layers, args.total_shards));
    detail::print(fmt::format("  Shard ID: {}", args.shard_id ? std::to_string(*args.shard_id)
                                                              : std::string("(settled at start)")));
    detail::print(fmt::format("  Shards directory: {}", args.shards_dir));
    detail::print(fmt::format("  Port: {}", args.port));
    detail::print(fmt::format("  Bootstrap: {}", args.bootstrap));
    detail::print(fmt::format("  Announcement refresh: {}", refresh_text(args.refresh_interval)));
    detail::print("");
    // Refused before any network work: with a count of 0 no shard number would be valid, yet
    // settle_shard could still fall back to shard 0.
    if (args.total_shards == 0) {
        return std::unexpected(ShardError(shard_errors::NoShards{}).to_string());
    }
    auto bootstrap = node::usable_bootstrap_addresses(args.bootstrap);
    if (!bootstrap) return std::unexpected(bootstrap.error());

    // A new key pair on every run gives the node a new peer id, and with it a different provider
    // key in the DHT.
    const p2p::Keypair keypair = p2p::Keypair::generate_ed25519();
    detail::print(fmt::format("Local peer id: {}", keypair.peer_id().to_base58()));
    detail::print("");

    p2p::SwarmConfig config;
    config.idle_connection_timeout = std::chrono::seconds(86400);
    auto outcome = node::run_node<ComposedShardBehaviour>(
        executor, keypair, make_behaviour(keypair), config,
        [&args, bootstrap = std::move(*bootstrap)](Swarm& swarm) {
            // The lambda is not mutable, so the addresses are copied into the coroutine, as the
            // arguments are. The coroutine thus holds nothing that belongs to the lambda.
            return listen_and_run(swarm, args, bootstrap);
        });
    if (!outcome) return std::unexpected(outcome.error());
    if (*outcome) detail::print("[SHARD] Stopped: connections closed");
    return {};
}

}  // namespace varnel::shard_listener

// Stands outside the varnel namespaces because an explicit instantiation must appear in a
// namespace that encloses the template, here p2p::Swarm.
template class p2p::Swarm<varnel::shard_listener::ComposedShardBehaviour>;
