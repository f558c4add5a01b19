// The monitor's program: its node on the swarm's strand, the DHT walk, the shard registries of
// the clusters it has seen, and the web server that shows the picture.
//
// Threads: the NetworkState and the registries live on the swarm's strand and change there
// only. Once a second the loop publishes a copy of the state; the HTTP threads read that copy
// (under a mutex held just long enough to take a reference) and render it themselves.
#include <openssl/rand.h>

#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>

#include "p2p/swarm/swarm.hpp"
#include "varnel/console.hpp"
#include "varnel/http_server.hpp"
#include "varnel/json.hpp"
#include "varnel/kademlia_shard_discovery.hpp"
#include "varnel/listen_error.hpp"
#include "varnel/monitor.hpp"
#include "varnel/node_driver.hpp"
#include "varnel/shard_directory.hpp"
#include "varnel/unix_time.hpp"
#include "varnel/utf8.hpp"

namespace varnel::monitor {
namespace {

using Swarm = p2p::Swarm<ComposedBehaviour>;
using namespace std::chrono_literals;

// The DHT walk: one closest-peer lookup of a random key at a time, this often.
constexpr auto walk_interval = 10s;
// Every watched cluster's shard records are read from the DHT this often, and soon after a
// shard record is stored at the monitor.
constexpr auto cluster_interval = 10s;
constexpr auto publish_interval = 1s;
// Shard numbers read per cluster: the announced count, at most this many; while no count is
// known, the first few.
constexpr std::uint32_t max_shards_read = 64;
constexpr std::uint32_t probe_shards = 4;
// The cluster every shard node joins unless told otherwise.
constexpr std::string_view default_cluster = "llama-cluster";

std::uint64_t now_secs() {
    return unix_seconds(std::chrono::system_clock::now());
}

std::string hex(p2p::ByteSpan bytes) {
    std::string out;
    for (auto b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
    return out;
}

// What the HTTP threads read.
class Snapshot {
  public:
    void publish(std::shared_ptr<const NetworkState> state) {
        std::lock_guard lock(mutex_);
        state_ = std::move(state);
    }
    std::shared_ptr<const NetworkState> get() const {
        std::lock_guard lock(mutex_);
        return state_;
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<const NetworkState> state_;
};

std::vector<http::Route> web_routes(std::shared_ptr<Snapshot> snapshot) {
    const std::string policy = page_security_policy();
    return {
        {"GET", "/",
         [policy](const http::Request&) {
             return http::Response{
                 200,
                 "text/html; charset=utf-8",
                 std::string(page_html()),
                 {{"Content-Security-Policy", policy}, {"Cache-Control", "no-cache"}}};
         }},
        // Browsers ask for an icon; there is none.
        {"GET", "/favicon.ico",
         [](const http::Request&) {
             return http::Response{204, "image/x-icon", {}, {}};
         }},
        {"GET", "/api/state",
         [snapshot](const http::Request&) {
             return http::Response{200,
                                   "application/json",
                                   snapshot->get()->to_json(),
                                   {{"Cache-Control", "no-store"}}};
         }},
        {"GET", "/metrics",
         [snapshot](const http::Request&) {
             return http::Response{200,
                                   "text/plain; version=0.0.4; charset=utf-8",
                                   metrics_text(*snapshot->get()),
                                   {{"Cache-Control", "no-store"}}};
         }},
    };
}

http::ServerConfig web_config() {
    http::ServerConfig config;
    config.default_headers = {{"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"},
                              {"X-Frame-Options", "DENY"}};
    return config;
}

struct Monitor {
    Swarm& swarm;
    std::shared_ptr<Snapshot> snapshot;
    NetworkState state;
    node::KadQueries queries;
    std::map<std::string, KademliaShardDiscovery> clusters;
    std::uint64_t started = now_secs();
    asio::steady_timer cluster_wake;

    Monitor(Swarm& s, std::shared_ptr<Snapshot> published)
        : swarm(s),
          snapshot(std::move(published)),
          state(NetworkState::create(s.local_peer_id().to_base58())),
          cluster_wake(s.executor()) {
        watch(std::string(default_cluster));
    }

    // Starts following a cluster's shard records; the number of clusters is bounded.
    bool watch(const std::string& name) {
        if (clusters.contains(name)) return false;
        if (clusters.size() >= NetworkState::max_clusters) return false;
        auto registry = KademliaShardDiscovery::create(name);
        registry.set_local_peer_id(state.local_peer_id);
        clusters.emplace(name, std::move(registry));
        return true;
    }

    void publish() {
        update_metrics(state, swarm.behaviour().kademlia.routing_table().size(), now_secs(),
                       started);
        snapshot->publish(std::make_shared<const NetworkState>(state));
    }
};

// A shard announcement a peer stored at the monitor: into its cluster's registry when it is
// the sender's own.
bool take_stored_record(Monitor& m, const p2p::PeerId& sender, const p2p::kad::Record& record) {
    const auto cluster = stored_announcement_cluster(sender, record);
    if (!cluster) return false;
    m.watch(*cluster);
    auto it = m.clusters.find(*cluster);
    if (it == m.clusters.end()) return false;
    ++m.state.metrics.record_reads;
    m.state.metrics.record_bytes += record.value.size();
    return it->second.process_shard_record(record).has_value();
}

void print_lines(const SwarmEvent& event) {
    if (const auto* e = std::get_if<p2p::ConnectionEstablished>(&event)) {
        console::out(fmt::format("[MONITOR] ✓ Connection established with peer: {} ({})",
                                 e->peer.to_base58(),
                                 e->endpoint.role == p2p::Role::Listener ? "inbound" : "outbound"));
    } else if (const auto* e = std::get_if<p2p::ConnectionClosed>(&event)) {
        console::out(fmt::format("[MONITOR] ✗ Connection closed: peer {}, cause: {}",
                                 e->peer.to_base58(), p2p::to_string(e->cause)));
    } else if (const auto* e = std::get_if<p2p::NewListenAddr>(&event)) {
        console::out(fmt::format("[MONITOR] Listening on {}", e->address.to_string()));
    } else if (const auto* b = std::get_if<BehaviourEvent>(&event)) {
        if (const auto* identify = std::get_if<1>(b)) {
            if (const auto* r = std::get_if<p2p::identify::Received>(identify)) {
                console::out(fmt::format("[MONITOR] Identified peer {}: protocol {}, agent {}",
                                         r->peer.to_base58(), quoted_text(r->info.protocol_version),
                                         quoted_text(r->info.agent_version)));
            }
        }
    }
}

asio::awaitable<void> event_loop(Monitor& m) {
    for (;;) {
        const SwarmEvent event = co_await m.swarm.next_event();
        print_lines(event);
        if (const auto* b = std::get_if<BehaviourEvent>(&event)) {
            if (const auto* kad = std::get_if<0>(b)) {
                m.queries.on_event(*kad);
                if (const auto* request = std::get_if<p2p::kad::InboundRequest>(kad)) {
                    const std::string_view key(reinterpret_cast<const char*>(request->key.data()),
                                               request->key.size());
                    if (auto cluster = cluster_from_key(key)) {
                        if (m.watch(*cluster)) m.cluster_wake.cancel();
                    }
                    // A peer stored its shard announcement here: take it at once (a DHT key
                    // holds one value, so other replicas' stores may hold other announcements).
                    if (request->type == p2p::kad::MessageType::PutValue && !request->store_error) {
                        auto& store = m.swarm.behaviour().kademlia.store();
                        if (auto record = store.get(request->key, p2p::kad::Record::Clock::now())) {
                            if (take_stored_record(m, request->source, *record)) {
                                observe_cluster(m.state, m.clusters.at(*cluster_from_key(key)),
                                                now_secs());
                            }
                        }
                    }
                }
            } else if (const auto* identify = std::get_if<1>(b)) {
                if (const auto* r = std::get_if<p2p::identify::Received>(identify)) {
                    node::learn_identified_addresses(m.swarm.behaviour().kademlia, *r);
                }
            }
        }
        observe(m.state, event, now_secs());
    }
}

// Waits `delay`, or less when `wake` is cancelled.
asio::awaitable<void> sleep(asio::steady_timer& timer, std::chrono::steady_clock::duration delay) {
    timer.expires_after(delay);
    asio::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> walk_loop(Monitor& m) {
    asio::steady_timer timer(m.swarm.executor());
    co_await sleep(timer, 2s);
    for (;;) {
        if (m.swarm.behaviour().kademlia.routing_table().size() > 0) {
            p2p::Bytes key(32);
            if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) std::abort();
            const auto started = std::chrono::steady_clock::now();
            const std::uint64_t when = now_secs();
            const auto id = m.swarm.behaviour().kademlia.get_closest_peers(key);
            const auto progress = co_await m.queries.result(id);
            DhtLookup lookup;
            lookup.time = when;
            lookup.key = hex(key);
            lookup.peers_found = static_cast<std::uint32_t>(progress.result.peers.size());
            lookup.duration_ms =
                static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - started)
                                               .count());
            lookup.outcome =
                progress.result.error ? p2p::kad::to_string(*progress.result.error) : "ok";
            observe_lookup(m.state, std::move(lookup), progress.result.peers);
        }
        co_await sleep(timer, walk_interval);
    }
}

// Reads one cluster's shard records from the DHT into its registry, every replica of each shard
// (the shard directory's providers and their own records).
asio::awaitable<void> read_cluster(Monitor& m, const std::string& name) {
    auto& registry = m.clusters.at(name);
    const std::uint32_t count =
        std::min(registry.expected_shards().value_or(probe_shards), max_shards_read);
    auto kademlia = [&m]() -> p2p::kad::Behaviour& { return m.swarm.behaviour().kademlia; };
    const auto outcome =
        co_await shard_directory::read_cluster(kademlia, m.queries, registry, count);
    m.state.metrics.record_reads += outcome.accepted;
    registry.cleanup_stale();
}

asio::awaitable<void> cluster_loop(Monitor& m) {
    co_await sleep(m.cluster_wake, 3s);
    for (;;) {
        if (m.swarm.behaviour().kademlia.routing_table().size() > 0) {
            std::vector<std::string> names;
            for (const auto& [name, _] : m.clusters) names.push_back(name);
            for (const auto& name : names) {
                co_await read_cluster(m, name);
                const auto& registry = m.clusters.at(name);
                // The default cluster shows once something of it is seen.
                if (!registry.shards().empty() || m.state.clusters.contains(name) ||
                    name != default_cluster) {
                    observe_cluster(m.state, registry, now_secs());
                }
            }
        }
        co_await sleep(m.cluster_wake, cluster_interval);
    }
}

asio::awaitable<void> publish_loop(Monitor& m) {
    asio::steady_timer timer(m.swarm.executor());
    for (;;) {
        m.publish();
        co_await sleep(timer, publish_interval);
    }
}

asio::awaitable<std::expected<void, std::string>> listen_and_run(Swarm& swarm,
                                                                 std::shared_ptr<Snapshot> snapshot,
                                                                 std::string listen_addr,
                                                                 std::uint16_t port) {
    const std::string address_text = fmt::format("/ip4/{}/udp/{}/quic-v1", listen_addr, port);
    const auto address = p2p::Multiaddr::parse(address_text);
    if (!address) co_return std::unexpected(node::listen_error(address_text, address.error()));
    if (auto listening = swarm.listen_on(*address); !listening) {
        co_return std::unexpected(node::listen_error(address_text, listening.error().message()));
    }
    Monitor m(swarm, std::move(snapshot));
    m.publish();
    using namespace asio::experimental::awaitable_operators;
    co_await (event_loop(m) || walk_loop(m) || cluster_loop(m) || publish_loop(m));
    co_return std::expected<void, std::string>{};
}

}  // namespace

std::expected<void, std::string> run_monitor(asio::any_io_executor executor, const Args& args) {
    console::out("=== Network Monitor ===");
    const p2p::Keypair keypair = p2p::Keypair::generate_ed25519();
    console::out(fmt::format("Local peer id: {}", keypair.peer_id().to_base58()));

    // The P2P address is checked before the web server takes its port.
    const std::string address_text =
        fmt::format("/ip4/{}/udp/{}/quic-v1", args.listen_addr, args.port);
    if (auto address = p2p::Multiaddr::parse(address_text); !address) {
        return std::unexpected(node::listen_error(address_text, address.error()));
    }

    auto snapshot = std::make_shared<Snapshot>();
    snapshot->publish(
        std::make_shared<const NetworkState>(NetworkState::create(keypair.peer_id().to_base58())));
    auto web =
        http::Server::start(args.listen_addr, args.web_port, web_routes(snapshot), web_config());
    if (!web) return std::unexpected(web.error());
    const std::string shown_host = args.listen_addr == "0.0.0.0" ? "127.0.0.1" : args.listen_addr;
    console::out(fmt::format("Web interface: http://{}:{}/", shown_host, (*web)->port()));

    p2p::SwarmConfig config;
    config.idle_connection_timeout = std::chrono::seconds(86400);
    auto outcome = node::run_node<ComposedBehaviour>(
        executor, keypair, make_behaviour(keypair), config,
        [&](Swarm& swarm) -> asio::awaitable<std::expected<void, std::string>> {
            return listen_and_run(swarm, snapshot, args.listen_addr, args.port);
        });
    if (!outcome) return std::unexpected(outcome.error());
    return {};
}

}  // namespace varnel::monitor

template class p2p::Swarm<varnel::monitor::ComposedBehaviour>;
