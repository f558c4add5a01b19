/*
 * Runs a QUIC peer on its own thread, where it takes part in the DHT and answers torrent requests
 * with the bytes a test's function returns. The constructor starts the thread, waits for the
 * listen address and then leaves loop() there to read the swarm's events. announce() is called
 * from the test's thread: it starts join_and_publish() on the swarm's executor and blocks, while
 * loop() feeds the events to joiner_ and queries_. Once the thread runs, those two are used on it
 * alone, so they need no lock, and the destructor joins it before it frees them.
 */
#include "torrent_peer.hpp"

#include <future>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "varnel/codecs.hpp"
#include "varnel/quic_transport.hpp"
#include "varnel/shard_directory.hpp"

namespace varnel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Port 0 lets the system pick a free port, so several peers can run at once.
constexpr std::string_view listen_address = "/ip4/127.0.0.1/udp/0/quic-v1";

// Suspends the calling coroutine, not the thread, so loop() goes on handling events during the
// wait.
asio::awaitable<void> pause(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

TorrentPeer::TorrentPeer(Answer answer)
    : keypair_(p2p::Keypair::generate_ed25519()), answer_(std::move(answer)) {
    auto transport = create_quic_transport(keypair_, io_.get_executor());
    if (!transport) throw std::runtime_error("no QUIC transport");
    p2p::request_response::Config torrent_config;
    torrent_config.protocols = {std::string(torrent_protocol)};
    torrent_config.max_message_size = torrent_max_message_size;
    p2p::SwarmConfig config;
    // Long enough that a quiet connection is not dropped as idle in the middle of a test.
    config.idle_connection_timeout = std::chrono::hours(24);
    swarm_ = std::make_unique<Swarm>(
        io_.get_executor(), std::move(*transport),
        Composed(TorrentPeerBehaviour{
            node::make_kademlia(keypair_.peer_id()),
            node::make_identify(keypair_, shard_listener::protocol_version),
            p2p::request_response::Behaviour<RawAnswerTorrentCodec>(std::move(torrent_config))}),
        keypair_.peer_id(), config);
    // work_ keeps run() from returning while no handler is queued.
    thread_ = std::thread([this] { io_.run(); });
    // Listen, and wait for the address the system gave.
    auto listening = asio::co_spawn(
        swarm_->executor(),
        [this]() -> asio::awaitable<std::optional<p2p::Multiaddr>> {
            if (!swarm_->listen_on(*p2p::Multiaddr::parse(listen_address))) co_return std::nullopt;
            // Events that come before the address are dropped here.
            for (;;) {
                auto event = co_await swarm_->next_event();
                if (auto* listening = std::get_if<p2p::NewListenAddr>(&event)) {
                    co_return listening->address;
                }
            }
        },
        asio::use_future);
    if (auto address = listening.get()) {
        address_ = std::move(*address);
    } else {
        // The destructor does not run when a constructor throws, and destroying a joinable
        // std::thread ends the program, so the thread is stopped and joined first.
        work_.reset();
        io_.stop();
        thread_.join();
        throw std::runtime_error("cannot listen on " + std::string(listen_address));
    }
    // Started after the wait above, so that two coroutines never take events from the swarm at
    // once.
    asio::co_spawn(swarm_->executor(), loop(), asio::detached);
}

TorrentPeer::~TorrentPeer() {
    // The thread must be gone before joiner_ and swarm_ are, and joiner_ goes first because it was
    // built on a reference to the swarm.
    work_.reset();
    io_.stop();
    thread_.join();
    joiner_.reset();
    swarm_.reset();
}

asio::awaitable<void> TorrentPeer::loop() {
    for (;;) {
        auto event = co_await swarm_->next_event();
        // The joiner gets each event, also those that come from no behaviour, so this stands
        // before the `continue`.
        if (joiner_) joiner_->on_event(event);
        auto* behaviour = std::get_if<Composed::Event>(&event);
        if (!behaviour) continue;
        // The indices follow the order of TorrentPeerBehaviour::fields(): 0 kademlia, 1 identify,
        // 2 torrent. Change them together.
        if (auto* kad = std::get_if<0>(behaviour)) queries_.on_event(*kad);
        if (auto* identify = std::get_if<1>(behaviour)) {
            if (auto* received = std::get_if<p2p::identify::Received>(identify)) {
                node::learn_identified_addresses(swarm_->behaviour().kademlia, *received);
            }
        }
        if (auto* torrent = std::get_if<2>(behaviour)) {
            using Torrent = p2p::request_response::Behaviour<RawAnswerTorrentCodec>;
            if (auto* request = std::get_if<Torrent::Request>(torrent)) {
                // answer_ runs inside this coroutine, so a slow answer holds up all other events
                // of the peer.
                swarm_->behaviour().torrent.send_response(request->channel,
                                                          answer_(request->request));
            }
        }
    }
}

// Must run on the swarm's executor, as it shares joiner_, queries_ and the swarm with loop(). The
// arguments are taken by value, so they live in the coroutine's frame.
asio::awaitable<std::expected<void, std::string>> TorrentPeer::join_and_publish(
    p2p::Multiaddr bootstrap, std::string cluster, std::uint32_t total_shards,
    std::vector<std::uint32_t> shards, Clock::time_point deadline) {
    std::vector<p2p::Multiaddr> addresses(1, std::move(bootstrap));
    joiner_ = std::make_unique<node::BootstrapJoiner<Swarm>>(*swarm_, std::move(addresses),
                                                             [](std::string_view) {});
    joiner_->start();
    while (!joiner_->joined()) {
        if (Clock::now() >= deadline) co_return std::unexpected("the bootstrap node not reached");
        co_await pause(std::chrono::milliseconds(100));
    }
    const auto discovery = KademliaShardDiscovery::create(cluster);
    const shard_listener::Args defaults;
    for (const std::uint32_t shard : shards) {
        auto announcement = ShardAnnouncement::create(peer_id().to_base58(), shard, total_shards,
                                                      defaults.total_layers, address_.to_string(),
                                                      defaults.model_name);
        if (!announcement) co_return std::unexpected(fmt::format("no announcement of {}", shard));
        // One deadline covers the join and all shards, but each shard gets at least one try: with
        // a limit of 10 s, if the join and the first shard take 9 s, the second is retried for
        // about 1 s.
        for (;;) {
            const shard_directory::KademliaAccess kademlia = [this]() -> p2p::kad::Behaviour& {
                return swarm_->behaviour().kademlia;
            };
            const auto outcome =
                co_await shard_directory::publish(kademlia, queries_, discovery, *announcement);
            if (outcome.complete()) break;
            if (Clock::now() >= deadline) {
                co_return std::unexpected(fmt::format("shard {} not announced: {}", shard,
                                                      fmt::join(outcome.errors, "; ")));
            }
            co_await pause(std::chrono::milliseconds(200));
        }
    }
    co_return std::expected<void, std::string>{};
}

// Blocks until the coroutine ends, so it must not be called from the answer function: that would
// block the thread the coroutine needs.
std::expected<void, std::string> TorrentPeer::announce(const p2p::Multiaddr& bootstrap,
                                                       const std::string& cluster,
                                                       std::uint32_t total_shards,
                                                       const std::vector<std::uint32_t>& shards,
                                                       std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    return asio::co_spawn(swarm_->executor(),
                          join_and_publish(bootstrap, cluster, total_shards, shards, deadline),
                          asio::use_future)
        .get();
}

}  // namespace varnel::testing

// Pairs with the `extern template` in the header; without it, users of the header would not link.
template class p2p::Swarm<varnel::testing::TorrentPeer::Composed>;
