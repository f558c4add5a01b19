// The shard-file exchange's place in the shard node's run loop: every event of the torrent
// protocol comes here, and so does every need of a shard file the node lacks (its own shard at
// start-up, a LOAD_SHARD command).
//
// Not built yet: the node does not serve its files to other nodes and cannot fetch one.
// Requests of the torrent protocol are left unanswered (the asker's request fails), and fetch()
// answers with an error, so LOAD_SHARD of a missing file gets an error response.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "node.hpp"

namespace varnel::shard_listener::detail {

using TorrentEvent = p2p::request_response::Behaviour<TorrentCodec>::Event;

class ShardExchange {
  public:
    explicit ShardExchange(ShardNode& node) : node_(node) {}

    // Every event of the torrent behaviour, on the swarm's strand.
    void on_event(TorrentEvent& event);

    // Gets the file of `shard_id` into the shards directory and loads it; the loaded path, or
    // the error to answer with. `node` keeps the node alive across the wait.
    asio::awaitable<std::expected<std::filesystem::path, std::string>> fetch(
        std::shared_ptr<ShardNode> node, std::uint32_t shard_id);

  private:
    ShardNode& node_;
};

}  // namespace varnel::shard_listener::detail
