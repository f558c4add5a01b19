// The download driver of a shard node: fetches a shard file from the seeders its run loop
// finds, with the SwarmDownload state machine deciding what to ask whom, and completes it
// through ShardNodeState::check_download_complete's two halves.
//
// How seeder and downloader agree on the file's key: the downloader asks every seeder
// ListFiles and takes the info hash that seeder lists for "shard-{n}.gguf" (the seeder's own
// key, SHA-256 of name and size); metadata and pieces are asked under it, the metadata must
// carry it, and the download is kept in `downloads` under it (start_download with the info
// hash). The name-only hash is never put on the wire.
//
// Course: seeders from `find_seeders` (asked again while none can serve: soon at first, for a
// node starts looking before it has joined the DHT, then every few seconds);
// requests through `send`, several seeders at once; each piece hashed and written into the
// part file beside the target on the worker pool; a resumed part file's verified pieces kept;
// progress at most once a second; completion verified again and renamed over the target (the
// write half on the pool); then the shard is registered as loaded and its file is offered for
// seeding. A write that fails (full disk, file-size limit) ends the download and removes the
// part file; the target is never touched before the final rename.
//
// Threads: call and await on the swarm's strand; `state` is used there only, except for the
// write half of the completion, which reads the download while it runs on the pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "varnel/shard_download.hpp"
#include "varnel/shard_listener.hpp"

namespace varnel::node {
class WorkerPool;
}

namespace varnel {

// A peer that holds a shard, with the addresses it announced (used to dial it).
struct SeederAddress {
    p2p::PeerId peer;
    std::vector<p2p::Multiaddr> addresses;
};

// The node's means to reach its peers, supplied by its run loop.
struct ShardFetchNetwork {
    // Sends one exchange request to `peer` (dialled at `addresses` when not connected): its
    // answer, or the failure as text ("Timeout", "ConnectionClosed", ...).
    std::function<asio::awaitable<std::expected<TorrentMessage, std::string>>(
        const p2p::PeerId& peer, const std::vector<p2p::Multiaddr>& addresses,
        TorrentMessage request)>
        send;
    // The peers that hold shard `shard`: its providers and announcement records in the DHT.
    std::function<asio::awaitable<std::vector<SeederAddress>>(std::uint32_t shard)> find_seeders;
    // Takes a stored piece's buffer back for a later answer to be read into (may be empty: the
    // buffer is freed).
    std::function<void(std::vector<std::uint8_t>&&)> recycle;
};

struct ShardFetchOptions {
    SwarmDownloadConfig download;
    std::chrono::milliseconds tick{100};  // stall checks and progress
    // Asking for seeders while none serve: first after `first_rediscover`, each wait twice the
    // one before, up to `rediscover`. A node asks first while it is still joining the DHT (on
    // loopback that takes a few milliseconds), and a full wait then was most of a fast
    // download's time.
    std::chrono::milliseconds first_rediscover{50};
    std::chrono::milliseconds rediscover{3000};
    std::chrono::seconds give_up_after{120};  // with no seeder able to serve
};

// Downloads shard `shard` into the shards directory of `state` and returns the file's path.
// Errors: NoSeeder, WriteFailed (a piece could not be written), PartFile::open's, and
// check_download_complete's.
asio::awaitable<std::expected<std::filesystem::path, ShardError>> fetch_shard(
    ShardNodeState& state, node::WorkerPool& pool, ShardFetchNetwork network, std::uint32_t shard,
    ShardFetchOptions options = {});

}  // namespace varnel
