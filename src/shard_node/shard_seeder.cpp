/*
 * Answers peers that ask this node for its file list, a file's metadata or a single piece.
 * Metadata is computed on the worker pool and kept in entries_ under the info hash, together with
 * the open descriptor that later piece reads use. Callers that arrive during a computation wait
 * for it instead of starting another. A piece request goes through metadata() first, since the
 * index check and the offset depend on it. When the pool has no room, the answer is a SeederBusy
 * refusal. The entries have no lock, so calls must not run in parallel.
 */
#include "varnel/shard_seeder.hpp"

#include <chrono>

#include <unistd.h>

#include <fmt/format.h>
#include <asio/use_awaitable.hpp>

#include "varnel/codecs.hpp"
#include "varnel/console.hpp"
#include "varnel/node_driver.hpp"
#include "varnel/reply_channel.hpp"
#include "varnel/shard_exchange.hpp"

namespace varnel {
namespace {

constexpr std::uint64_t progress_from_size = 256ull * 1024 * 1024;

// A refusal is an ordinary answer message, with the reason as text for the asker.
TorrentMessage refused(std::string info_hash, const ShardError& reason) {
    return TorrentMessage{TorrentMessage::Refused{std::move(info_hash), reason.to_string()}};
}

// The refusal of a request whose file's metadata is not available: busy stays busy, so the
// asker comes back; any other cause is named.
TorrentMessage metadata_refused(std::string info_hash, const ShardError& cause) {
    if (cause.is<shard_errors::SeederBusy>()) return refused(std::move(info_hash), cause);
    return refused(std::move(info_hash), shard_errors::MetadataUnavailable{cause.to_string()});
}

// Prints the hashing progress of one large file at most once a second.
class HashProgress {
  public:
    explicit HashProgress(std::string filename) : filename_(std::move(filename)) {}
    void operator()(std::uint64_t done, std::uint64_t total) {
        const auto now = std::chrono::steady_clock::now();
        // The last call, with done equal to total, prints whatever the time. Since last_ starts at
        // construction, a file hashed within a second prints only that line.
        if (done < total && now - last_ < std::chrono::seconds(1)) return;
        last_ = now;
        console::out(fmt::format("[TORRENT] Hashing {} for seeding: {}% ({}/{} pieces)", filename_,
                                 done * 100 / total, done, total));
    }

  private:
    std::string filename_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace

// One seeded file: its metadata once computed, with the descriptor it was computed from.
struct ShardSeeder::Entry {
    std::shared_ptr<const TorrentMetadata> metadata;
    // Stays -1 until the metadata is ready; from then on the entry owns the descriptor.
    int fd = -1;
    bool computing = false;
    std::optional<ShardError> error;         // why the last computation failed
    std::vector<ReplySender<bool>> waiters;  // callers waiting for the computation

    // Piece reads hold the entry through a shared_ptr, so the descriptor is not closed under a
    // running read.
    ~Entry() {
        if (fd >= 0) ::close(fd);
    }
};

ShardSeeder::ShardSeeder(node::WorkerPool& pool, std::filesystem::path shards_dir)
    : pool_(pool), shards_dir_(std::move(shards_dir)) {}

ShardSeeder::~ShardSeeder() = default;

asio::awaitable<std::expected<std::shared_ptr<const TorrentMetadata>, ShardError>>
ShardSeeder::metadata(TorrentFileInfo info) {
    auto& slot = entries_[info.info_hash];
    if (!slot) slot = std::make_shared<Entry>();
    // This copy keeps the entry alive across the co_awaits below, whatever becomes of the map
    // slot.
    const std::shared_ptr<Entry> entry = slot;
    if (entry->metadata) co_return entry->metadata;
    if (entry->computing) {
        auto [sender, receiver] = make_reply_channel<bool>();
        // The value sent is only a wake-up; the outcome is read from the entry afterwards.
        entry->waiters.push_back(std::move(sender));
        (void)co_await receiver.receive(asio::use_awaitable);
        if (entry->metadata) co_return entry->metadata;
        co_return std::unexpected(entry->error.value_or(shard_errors::SeederBusy{}));
    }

    // Set before the first suspension, so a second caller for the same hash becomes a waiter and
    // the file is not hashed twice at once.
    entry->computing = true;
    const std::filesystem::path path = shards_dir_ / info.filename;
    struct Computed {
        TorrentMetadata metadata;
        int fd;
    };
    const auto started = std::chrono::steady_clock::now();
    auto compute = [path, info]() -> std::expected<Computed, ShardError> {
        auto fd = exchange::open_file_of_size(path, info.size);
        if (!fd) return std::unexpected(fd.error());
        const std::uint64_t piece_size = exchange::seed_piece_size(info.size);
        // Checked before the hashing, so that an oversized file costs no read. From here on, each
        // failure must close the descriptor, because only a returned Computed passes it on.
        if (exchange::piece_count_for(info.size, piece_size) > exchange::max_piece_count) {
            ::close(*fd);
            return std::unexpected(shard_errors::TooLargeToSeed{info.filename});
        }
        exchange::ProgressFn progress;
        if (info.size >= progress_from_size) progress = HashProgress(info.filename);
        auto metadata = exchange::compute_metadata(*fd, info, piece_size, progress);
        if (!metadata) {
            ::close(*fd);
            return std::unexpected(metadata.error());
        }
        return Computed{std::move(*metadata), *fd};
    };
    auto outcome = co_await pool_.run(std::move(compute));
    entry->computing = false;
    // Stands when the pool took no job; the branches below replace it once the job has run.
    std::expected<std::shared_ptr<const TorrentMetadata>, ShardError> result =
        std::unexpected(shard_errors::SeederBusy{});
    if (outcome && *outcome) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // Pieces are later read through the very descriptor that was hashed, so replacing the file
        // under the same name does not mix its bytes with the old hashes.
        entry->fd = (*outcome)->fd;
        entry->metadata = std::make_shared<const TorrentMetadata>(std::move((*outcome)->metadata));
        console::out(fmt::format("[TORRENT] ✓ Metadata ready: {} ({} pieces of {}, {:.1f} s)",
                                 info.filename, entry->metadata->pieces.size(),
                                 shard_size_text(entry->metadata->piece_size), seconds));
        result = entry->metadata;
    } else if (outcome) {
        console::err(
            fmt::format("[TORRENT] ✗ Cannot seed {}: {}", info.filename, outcome->error()));
        result = std::unexpected(outcome->error());
    }
    // A failure is not final: with `metadata` still null and `computing` false, the next call
    // computes again.
    if (!result) entry->error = result.error();
    // Waiters are woken only after the entry holds the outcome. Emptying the list first lets
    // callers that come later queue up without disturbing this loop.
    for (auto& waiter : std::exchange(entry->waiters, {})) std::move(waiter).send(true);
    co_return result;
}

asio::awaitable<TorrentMessage> ShardSeeder::answer(TorrentMessage request, const Files& files) {
    if (std::holds_alternative<TorrentMessage::ListFiles>(request.value)) {
        TorrentMessage::FileList list;
        list.files.reserve(files.size());
        for (const auto& [hash, info] : files) list.files.push_back(info);
        co_return TorrentMessage{std::move(list)};
    }
    // Returns a copy, so `files` is no longer needed once the coroutine suspends.
    const auto find = [&](const std::string& info_hash) -> std::optional<TorrentFileInfo> {
        const auto it = files.find(info_hash);
        if (it == files.end()) return std::nullopt;
        return it->second;
    };
    if (auto* asked = std::get_if<TorrentMessage::RequestMetadata>(&request.value)) {
        const auto info = find(asked->info_hash);
        if (!info) {
            co_return refused(asked->info_hash, shard_errors::UnknownInfoHash{asked->info_hash});
        }
        auto computed = co_await metadata(*info);
        if (!computed) co_return metadata_refused(asked->info_hash, computed.error());
        co_return TorrentMessage{TorrentMessage::Metadata{**computed}};
    }
    if (auto* asked = std::get_if<TorrentMessage::RequestPiece>(&request.value)) {
        const auto info = find(asked->info_hash);
        if (!info) {
            co_return refused(asked->info_hash, shard_errors::UnknownInfoHash{asked->info_hash});
        }
        co_return co_await piece(*info, asked->piece_index);
    }
    // Messages that are themselves answers, such as PieceData, end here when sent as a request.
    co_return refused("", shard_errors::NotARequest{});
}

asio::awaitable<TorrentMessage> ShardSeeder::piece(const TorrentFileInfo& info,
                                                   std::uint64_t index) {
    auto computed = co_await metadata(info);
    if (!computed) co_return metadata_refused(info.info_hash, computed.error());
    const TorrentMetadata& metadata = **computed;
    // Must come before the offset is computed, since the index is the peer's own number. With 4
    // pieces, 3 is the last index accepted.
    if (index >= metadata.pieces.size()) {
        co_return refused(info.info_hash,
                          shard_errors::PieceOutOfRange{index, metadata.pieces.size()});
    }
    const std::shared_ptr<Entry> entry = entries_.at(info.info_hash);
    const std::uint64_t offset = index * metadata.piece_size;
    const std::uint64_t length = exchange::piece_length(metadata, index);
    // Room for the answer's header in front of the piece: the answer is written in its buffer.
    const std::size_t headroom =
        torrent_message_size(TorrentMessage{TorrentMessage::PieceData{info.info_hash, index, {}}}) +
        8;
    // The 8 extra bytes of headroom cover the length field: an empty CBOR byte string has a 1-byte
    // head, and the longest head takes 9. Capturing the entry keeps its descriptor open during the
    // read.
    auto read = [entry, offset, length, headroom] {
        return exchange::read_at(entry->fd, offset, length, headroom);
    };
    auto bytes = co_await pool_.run(std::move(read));
    // An empty outer result is a pool without room, which the asker may retry; an error inside it
    // comes from the read itself.
    if (!bytes) co_return refused(info.info_hash, shard_errors::SeederBusy{});
    if (!*bytes) {
        co_return refused(info.info_hash,
                          shard_errors::PieceReadFailed{bytes->error().to_string()});
    }
    co_return TorrentMessage{TorrentMessage::PieceData{info.info_hash, index, std::move(**bytes)}};
}

}  // namespace varnel
