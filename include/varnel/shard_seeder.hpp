// The seeding side of the shard-file exchange: answers ListFiles, RequestMetadata and
// RequestPiece for the files a shard node offers (`ShardNodeState::torrent_files`).
//
// Each file's metadata (SHA-256 of every piece) is computed once, on the worker pool, and kept
// with a descriptor of the file as it was hashed; pieces are read from that descriptor with
// positional reads on the pool, one piece in memory per request. A file of more than 256 MiB
// prints a progress line at most once a second while it is hashed ("[TORRENT] Hashing {} for
// seeding: {}% ({}/{} pieces)") and every file a line when its metadata is ready.
//
// A request that cannot be served is answered by Refused whose reason is the text of one of
// these errors: UnknownInfoHash, PieceOutOfRange, NotARequest, MetadataUnavailable,
// PieceReadFailed, and SeederBusy (exchange::refused_busy) when the worker pool is full (the
// asker may try again later; no fault of the file).
//
// Threads: every member function runs on the swarm's strand (the node's event loop); only the
// hashing and the reads run on the pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "varnel/shard_listener.hpp"

namespace varnel::node {
class WorkerPool;
}

namespace varnel {

class ShardSeeder {
  public:
    using Files = std::unordered_map<std::string, TorrentFileInfo>;  // by info hash

    ShardSeeder(node::WorkerPool& pool, std::filesystem::path shards_dir);
    ~ShardSeeder();
    ShardSeeder(const ShardSeeder&) = delete;
    ShardSeeder& operator=(const ShardSeeder&) = delete;

    // The answer to `request` about the files in `files` (read before the first suspension,
    // so the map may change while the answer is computed).
    asio::awaitable<TorrentMessage> answer(TorrentMessage request, const Files& files);

    // The metadata of `info` (a file of the shards directory), computed on first use; the
    // error when the file cannot be read or is too large to seed (exchange::open_file_of_size's,
    // compute_metadata's, TooLargeToSeed), or SeederBusy when the worker pool is full.
    // Concurrent callers share one computation.
    asio::awaitable<std::expected<std::shared_ptr<const TorrentMetadata>, ShardError>> metadata(
        TorrentFileInfo info);

  private:
    struct Entry;
    asio::awaitable<TorrentMessage> piece(const TorrentFileInfo& info, std::uint64_t index);

    node::WorkerPool& pool_;
    std::filesystem::path shards_dir_;
    std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;  // by info hash
};

}  // namespace varnel
