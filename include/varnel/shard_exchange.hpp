// What seeder and downloader of a shard file agree on: how a file is cut into pieces, how its
// metadata is computed from the file, and which metadata a downloader accepts from a peer.
//
// A seeder cuts every file into pieces of `seed_piece_size` bytes (the last one shorter) and
// describes it by the SHA-256 of each piece. The info hash that names the file on the wire is
// the seeder's own (`torrent_info_hash` of the file's name and size); a downloader learns it
// from the seeder's FileList, never from the name alone.
//
// Metadata from a peer is outside input: `check_metadata` refuses it unless its sizes add up,
// its piece count is within `max_piece_count` and every hash is 64 lowercase hex digits. It
// looks only at the numbers before it looks at the list, so nothing is sized by a peer's
// figures before they passed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/shard_error.hpp"
#include "varnel/shard_listener.hpp"

namespace varnel::exchange {

// The piece sizes a downloader accepts from a peer: up to the largest piece the exchange's
// messages carry.
inline constexpr std::uint64_t min_piece_size = 16 * 1024;
inline constexpr std::uint64_t max_piece_size = 1024 * 1024;
// At most this many pieces per file (56 GiB at 1 MiB pieces): the metadata of such a file
// (about 66 bytes per piece) stays within the exchange's 4 MiB message limit.
inline constexpr std::uint64_t max_piece_count = 56 * 1024;

// The piece size this node seeds with: 1 MiB, a whole piece per message, small enough to
// spread a file over several seeders.
std::uint64_t seed_piece_size(std::uint64_t file_size);

// The number of pieces of a file of `file_size` bytes cut into `piece_size` pieces (0 for an
// empty file). `piece_size` must not be 0.
std::uint64_t piece_count_for(std::uint64_t file_size, std::uint64_t piece_size);
// The length of piece `index` of the file `metadata` describes (the last one may be shorter).
std::uint64_t piece_length(const TorrentMetadata& metadata, std::uint64_t index);

// 64 lowercase hex digits of the SHA-256 of `bytes`.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Checks metadata that `peer` sent for the file it listed as `listed`. Errors, in the order
// checked: InfoHashDiffers, FileNameDiffers, FileSizeDiffers, PieceSizeOutside, TooManyPieces,
// PieceHashCount, PieceHashMalformed.
std::expected<void, ShardError> check_metadata(const TorrentMetadata& metadata,
                                               const TorrentFileInfo& listed);

// Progress of a long computation: done and total units.
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Opens the file at `path` for reading and checks that it is `size` bytes long: the
// descriptor, or ReadFailed (naming the path) / WrongFileSize.
std::expected<int, ShardError> open_file_of_size(const std::filesystem::path& path,
                                                 std::uint64_t size);

// The metadata of the file open at `fd` as `info` describes it, pieces of `piece_size` hashed
// with positional reads (one piece in memory at a time). Blocking. Error ReadFailed naming
// `info.filename`, with read_at's error as its cause, when a read fails or the file ends early.
std::expected<TorrentMetadata, ShardError> compute_metadata(int fd, const TorrentFileInfo& info,
                                                            std::uint64_t piece_size,
                                                            const ProgressFn& progress = {});

// Reads `length` bytes at `offset` from the open descriptor `fd` (positional, so several reads
// may run at once on one descriptor), into a buffer with room for `headroom` bytes more (a
// message's header put in front later). Error SystemFailure, or ShortRead at the file's end.
std::expected<std::vector<std::uint8_t>, ShardError> read_at(int fd, std::uint64_t offset,
                                                             std::uint64_t length,
                                                             std::size_t headroom = 0);

}  // namespace varnel::exchange
