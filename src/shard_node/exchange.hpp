// The shard-file exchange's place in the shard node's run loop: every event of the torrent
// protocol comes here, and so does every need of a shard file the node lacks (its own shard at
// start-up, a LOAD_SHARD command).
//
// Seeding: requests of other nodes are answered by the node's ShardSeeder from the files the
// state offers (`torrent_files`); until the state exists (start-up) they are refused. Fetching:
// fetch_shard (shard_fetch.hpp) with the seeders the shard directory names (the shard's
// providers and the replicas of its announcements) and this node's torrent requests; a fetch of
// a shard already under way is waited for instead of started twice. The fetched file is then
// loaded, which the caller announces.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "node.hpp"
#include "varnel/reply_channel.hpp"
#include "varnel/shard_seeder.hpp"

namespace varnel::shard_listener::detail {

using TorrentEvent = p2p::request_response::Behaviour<TorrentCodec>::Event;

class ShardExchange {
  public:
    explicit ShardExchange(ShardNode& node);

    // Every event of the torrent behaviour, on the swarm's strand.
    void on_event(TorrentEvent& event);

    // Hashes every file the node offers, in the background, so the first asker does not wait.
    void prepare_seeding();

    // Gets the file of `shard_id` into the shards directory and loads it; the loaded path, or
    // the error to answer with. `node` keeps the node alive across the wait.
    asio::awaitable<std::expected<std::filesystem::path, ShardError>> fetch(
        std::shared_ptr<ShardNode> node, std::uint32_t shard_id);

  private:
    using Outcome = std::expected<std::filesystem::path, ShardError>;

    ShardNode& node_;
    ShardSeeder seeder_;
    node::PendingRequests<TorrentCodec> requests_;
    // Fetches under way, by shard, with the callers waiting for each.
    std::map<std::uint32_t, std::vector<ReplySender<Outcome>>> fetching_;
};

}  // namespace varnel::shard_listener::detail
