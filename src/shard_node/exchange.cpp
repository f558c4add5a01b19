/*
 * Serves shard files to other nodes and gets the ones this node lacks, over the same request
 * protocol. An event is first offered to requests_, which tracks this node's own requests; an
 * incoming request is answered by seeder_ in a task of its own. For a download, fetch hands
 * fetch_shard a set of callbacks for sending, finding seeders and reusing buffers, then loads the
 * file. The map fetching_ ties callers together: a shard has an entry exactly while its fetch
 * runs. It has no lock, so all of this must stay on the swarm's strand.
 */
#include "exchange.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include "varnel/shard_directory.hpp"
#include "varnel/shard_exchange.hpp"
#include "varnel/shard_fetch.hpp"

namespace varnel::shard_listener::detail {
namespace {

using TorrentBehaviour = p2p::request_response::Behaviour<TorrentCodec>;

}  // namespace

ShardExchange::ShardExchange(ShardNode& node)
    : node_(node), seeder_(node.pool, node.args.shards_dir) {}

void ShardExchange::on_event(TorrentEvent& event) {
    if (requests_.on_event(event)) return;
    auto* request = std::get_if<TorrentBehaviour::Request>(&event);
    if (!request) return;
    const TorrentBehaviour::ResponseChannel channel = request->channel;
    if (!node_.state) {
        // Starting up: the asker may come back in a moment.
        TorrentMessage refusal{
            TorrentMessage::Refused{"", ShardError(shard_errors::SeederBusy{}).to_string()}};
        node_.swarm.behaviour().torrent.send_response(channel, std::move(refusal));
        return;
    }
    // The answer may need a wait, so it runs as a separate task and the event loop goes on. The
    // channel is copied and the request moved into the task, since the event is only borrowed for
    // this call.
    asio::co_spawn(
        node_.swarm.executor(),
        [this, channel, message = std::move(request->request)]() mutable -> asio::awaitable<void> {
            auto answer = co_await seeder_.answer(std::move(message), node_.state->torrent_files);
            node_.swarm.behaviour().torrent.send_response(channel, std::move(answer));
        },
        asio::detached);
}

void ShardExchange::prepare_seeding() {
    for (const auto& [hash, info] : node_.state->torrent_files) {
        asio::co_spawn(
            node_.swarm.executor(),
            [this, info = info]() -> asio::awaitable<void> {
                (void)co_await seeder_.metadata(info);
            },
            asio::detached);
    }
}

asio::awaitable<std::expected<std::filesystem::path, ShardError>> ShardExchange::fetch(
    std::shared_ptr<ShardNode> node, std::uint32_t shard_id) {
    // A later caller leaves a reply sender in the entry and sleeps until the first caller
    // finishes. If that sender goes away without an outcome, the caller gets DownloadAbandoned.
    if (auto running = fetching_.find(shard_id); running != fetching_.end()) {
        auto channel = make_reply_channel<Outcome>();
        running->second.push_back(std::move(channel.first));
        auto outcome = co_await channel.second.receive(asio::use_awaitable);
        if (!outcome) co_return std::unexpected(shard_errors::DownloadAbandoned{});
        co_return std::move(*outcome);
    }
    // Creates the empty entry that marks the fetch as under way. It must come before the first
    // co_await, or a second caller could slip in and start the same download.
    fetching_[shard_id];

    ShardFetchNetwork network;
    network.send =
        [node](
            const p2p::PeerId& peer, const std::vector<p2p::Multiaddr>& addresses,
            TorrentMessage request) -> asio::awaitable<std::expected<TorrentMessage, std::string>> {
        std::vector<p2p::Multiaddr> dial = addresses;
        auto outcome = co_await node->exchange->requests_.send(
            node->swarm.behaviour().torrent, peer, std::move(request), std::move(dial));
        if (!outcome) co_return std::unexpected(p2p::request_response::to_string(outcome.error()));
        co_return std::move(*outcome);
    };
    network.find_seeders =
        [node](std::uint32_t shard) -> asio::awaitable<std::vector<SeederAddress>> {
        auto kademlia = node->kademlia();
        auto read = co_await shard_directory::read_shard(kademlia, node->queries,
                                                         node->state->discovery, shard);
        std::vector<SeederAddress> seeders;
        // Finds or adds the peer, so one that is both a provider and a replica is listed once. The
        // reference points into the vector and is valid only until the next call that adds a peer.
        const auto entry = [&](const p2p::PeerId& peer) -> SeederAddress& {
            for (auto& s : seeders) {
                if (s.peer == peer) return s;
            }
            return seeders.emplace_back(SeederAddress{peer, {}});
        };
        // Providers come first and bring no addresses; replicas then add theirs. Providers A and B
        // with replicas A and C give A with an address, B without and C with one.
        for (const auto& peer : read.providers[shard]) entry(peer);
        if (const auto* replicas = node->state->discovery.get_shard_replicas(shard)) {
            for (const auto& replica : *replicas) {
                auto peer = p2p::PeerId::parse(replica.peer_id);
                if (!peer) continue;
                auto& seeder = entry(*peer);
                // An address that does not parse is dropped, but its peer stays in the list as a
                // seeder without it.
                if (auto address = p2p::Multiaddr::parse(replica.multiaddr)) {
                    seeder.addresses.push_back(std::move(*address));
                }
            }
        }
        co_return seeders;
    };
    if (auto buffers = node->swarm.behaviour().torrent.codec().buffers) {
        network.recycle = [buffers](std::vector<std::uint8_t>&& buffer) {
            buffers->give(std::move(buffer));
        };
    }
    auto fetched = co_await fetch_shard(*node->state, node->pool, std::move(network), shard_id);
    // The file is loaded once, here, for all callers; a failed fetch passes its error on
    // unchanged.
    Outcome outcome = fetched ? node->state->load_shard_file(shard_id) : Outcome(fetched);
    // The entry is taken out before the waiters are told, so a new call afterwards starts a fresh
    // fetch. There is no wait between here and the end of the loop, so no caller can join too late
    // to be answered.
    auto waiting = fetching_.extract(shard_id);
    for (auto& waiter : waiting.mapped()) std::move(waiter).send(Outcome(outcome));
    co_return outcome;
}

}  // namespace varnel::shard_listener::detail
