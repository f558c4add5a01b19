/*
 * Holds a download in a hidden file beside its target, so that an interrupted one can go on where
 * it stopped. open creates or reopens the file, locks it and brings it to full size; scan then
 * tells which pieces are already right by hashing them. write_piece puts pieces at their offsets
 * and flushes from time to time, with atomics keeping concurrent writers from flushing together.
 * The object owns the descriptor, and with it the lock; only remove deletes the file.
 */
#include "varnel/part_file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace varnel {
namespace fs = std::filesystem;

namespace {

std::error_code system_error(int error) {
    return {error, std::system_category()};
}

// Reserves `size` bytes for the file (fallocate keeps existing data), falling back to a
// plain size change where the file system cannot reserve. A file longer than `size` (an
// earlier download of a larger file under the name) is cut to it.
int reserve(int fd, std::uint64_t size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    // Handled first because fallocate never shrinks a file.
    if (static_cast<std::uint64_t>(st.st_size) > size) {
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return errno;
        return 0;
    }
    // fallocate rejects a length of zero, and an empty file needs no space.
    if (size == 0) return 0;
    if (::fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0) return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return errno;
    return 0;
}

}  // namespace

// For shards/a.gguf this gives shards/.a.gguf.part. Being in the same directory keeps the later
// rename within one file system.
fs::path PartFile::path_for(const fs::path& target) {
    return target.parent_path() / fmt::format(".{}.part", target.filename().string());
}

std::expected<PartFile, ShardError> PartFile::open(const fs::path& target,
                                                   const TorrentMetadata& metadata) {
    if (target.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return std::unexpected(shard_errors::CreateDirectoryFailed{ec});
    }
    const fs::path path = path_for(target);
    bool created = false;
    // Tried without O_CREAT first, so that created is true only for a file made by this call. That
    // flag decides whether scan may skip reading and whether a failure may delete the file.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        created = fd >= 0;
    }
    if (fd < 0) {
        return std::unexpected(shard_errors::OpenFailed{path, system_error(errno)});
    }
    // From here on the object owns the descriptor, so each early return closes it.
    PartFile file(path, fd, created);
    // Taken before the size is touched, so a second download of the same target cannot cut the
    // file under the first. It does not wait, and it ends when the descriptor is closed.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return std::unexpected(shard_errors::DownloadRunning{target});
    }
    if (const int error = reserve(fd, metadata.file_size); error != 0) {
        // A file that was there before stays, because it may hold finished pieces.
        if (created) file.remove();
        return std::unexpected(
            shard_errors::ReserveFailed{metadata.file_size, path, system_error(error)});
    }
    return file;
}

// The source is left with -1, so its destructor closes nothing.
PartFile::PartFile(PartFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      fresh_(other.fresh_),
      unflushed_(other.unflushed_.load()) {}

PartFile& PartFile::operator=(PartFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        fresh_ = other.fresh_;
        unflushed_ = other.unflushed_.load();
    }
    return *this;
}

PartFile::~PartFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::vector<bool> PartFile::scan(const TorrentMetadata& metadata) const {
    const std::uint64_t count = metadata.pieces.size();
    // A file made by this open holds no pieces yet, so there is nothing to hash.
    if (fresh_) return std::vector<bool>(count, false);
    // One char per piece, because threads write neighbouring entries at once and the packed bits
    // of vector<bool> would share bytes.
    std::vector<char> held(count, 0);
    std::atomic<std::uint64_t> next{0};
    const auto work = [&] {
        for (std::uint64_t i = next++; i < count; i = next++) {
            const auto bytes = exchange::read_at(fd_, i * metadata.piece_size,
                                                 exchange::piece_length(metadata, i));
            held[i] = bytes && exchange::sha256_hex(*bytes) == metadata.pieces[i];
        }
    };
    // One thread per 16 pieces, from 1 to 4: 10 pieces use 1, 40 use 2, and 64 or more use 4. The
    // calling thread is one of them, so the loop starts one fewer.
    const unsigned threads = static_cast<unsigned>(std::clamp<std::uint64_t>(count / 16, 1, 4));
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    // Destroying the jthreads joins them, so all results are in before held is read.
    pool.clear();
    return std::vector<bool>(held.begin(), held.end());
}

std::expected<void, std::error_code> PartFile::write_piece(
    std::uint64_t index, std::uint64_t piece_size, std::span<const std::uint8_t> bytes) const {
    const std::uint64_t offset = index * piece_size;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    // Start writing the piece out now, so the final flush before the rename has little left.
    ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(bytes.size()),
                      SYNC_FILE_RANGE_WRITE);
    // fetch_add returns the old count, so the piece is added again for the test. Of several
    // writers over the limit, only the one that finds flushing_ false flushes; the others carry
    // on.
    if (unflushed_.fetch_add(bytes.size()) + bytes.size() >= flush_every &&
        !flushing_.exchange(true)) {
        // Reset before the flush, so that bytes written while it runs count towards the next one.
        unflushed_ = 0;
        const int flushed = ::fdatasync(fd_);
        const int error = errno;
        flushing_ = false;
        // A failed flush fails the download now: the error is reported once, to this call.
        if (flushed != 0) return std::unexpected(system_error(error));
    }
    return {};
}

void PartFile::remove() {
    // Setting the descriptor to -1 keeps the destructor from closing it a second time.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    ::unlink(path_.c_str());
}

}  // namespace varnel
