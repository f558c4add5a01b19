// The file a download assembles a shard in, beside its target: "{dir}/.{filename}.part". Each
// verified piece is written at its offset (piece i at i × piece_size) as it arrives, so the
// downloader holds only the pieces in flight in memory, and the file outlives a crash or a
// restart: a new download of the same file opens it again and keeps every piece whose bytes
// still match the metadata (scan). The target itself is only ever replaced by renaming the
// finished part file over it (check_download_complete), never written in place.
//
// One download at a time per part file: open takes an exclusive lock on it. Space for the
// whole file is reserved when it is opened, so a full disk or a file-size limit fails there,
// before any piece is fetched. Writes are positional and may run on several threads at once.
//
// Every write starts its piece's writeback, and every `flush_every` bytes written one write
// also flushes the file (fdatasync) while the others go on: the disk then takes the file in as
// it arrives. Started writeback alone left a 1 GiB download 0.4-1 s of flushing before its
// rename (ext4: the data of the reserved extents and the journal's record of their conversion);
// with these flushes the last one finds almost nothing left.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "varnel/shard_error.hpp"
#include "varnel/shard_exchange.hpp"

namespace varnel {

class PartFile {
  public:
    // "{dir}/.{filename}.part" for the target "{dir}/{filename}".
    static std::filesystem::path path_for(const std::filesystem::path& target);

    // Opens (or creates) the part file of `target`, locks it and makes it the file's size.
    // Errors: CreateDirectoryFailed, OpenFailed, DownloadRunning (another download holds the
    // lock), ReserveFailed. A part file created here is removed again when reserving its space
    // fails.
    static std::expected<PartFile, ShardError> open(const std::filesystem::path& target,
                                                    const TorrentMetadata& metadata);

    PartFile(PartFile&& other) noexcept;
    PartFile& operator=(PartFile&& other) noexcept;
    ~PartFile();

    // The pieces whose bytes in the file match `metadata` (an earlier run's verified pieces);
    // none for a file that open created. Blocking: reads and hashes the whole file.
    std::vector<bool> scan(const TorrentMetadata& metadata) const;
    // Writes piece `index` at its offset and starts its writeback to disk; the write that
    // passes a `flush_every` mark flushes the file. Error: the system's (EFBIG "File too
    // large", ENOSPC "No space left on device", EIO from the flush, ...).
    std::expected<void, std::error_code> write_piece(std::uint64_t index, std::uint64_t piece_size,
                                                     std::span<const std::uint8_t> bytes) const;
    // Closes and deletes the part file (after a failed write, to give the space back).
    void remove();

    const std::filesystem::path& path() const { return path_; }

    static constexpr std::uint64_t flush_every = 64 * 1024 * 1024;

  private:
    PartFile(std::filesystem::path path, int fd, bool fresh)
        : path_(std::move(path)), fd_(fd), fresh_(fresh) {}
    std::filesystem::path path_;
    int fd_ = -1;
    bool fresh_ = false;                               // created by open, so it holds no piece yet
    mutable std::atomic<std::uint64_t> unflushed_{0};  // bytes written since the last flush
    mutable std::atomic<bool> flushing_{false};
};

}  // namespace varnel
