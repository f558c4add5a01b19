/*
 * Holds the piece arithmetic and file reading behind the exchange of shards. A file is cut into
 * pieces of equal size, of which the last may be shorter; compute_metadata hashes them in order,
 * and check_metadata tests metadata received from a peer against the same arithmetic. Files are
 * handled through a descriptor that open_file_of_size opens and its caller closes. Errors come
 * back as ShardError values.
 */
#include "varnel/shard_exchange.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "p2p/core/sha256.hpp"

namespace varnel::exchange {
namespace {

std::error_code system_error(int error) {
    return {error, std::system_category()};
}

// Accepts just the form that sha256_hex writes. Uppercase digits are refused, so that hashes can
// be compared as plain strings.
bool is_lower_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

// The file size has no influence; each file is seeded with the largest piece size allowed.
std::uint64_t seed_piece_size(std::uint64_t) {
    return max_piece_size;
}

// Rounds up without adding to file_size, which could overflow: 10 bytes in pieces of 4 give 2 + 1
// = 3. piece_size must not be 0.
std::uint64_t piece_count_for(std::uint64_t file_size, std::uint64_t piece_size) {
    return file_size / piece_size + (file_size % piece_size != 0 ? 1 : 0);
}

// For 10 bytes in pieces of 4, index 1 gives 4, index 2 starts at 8 and gives the remaining 2, and
// index 3 lies past the end and gives 0.
std::uint64_t piece_length(const TorrentMetadata& metadata, std::uint64_t index) {
    const std::uint64_t start = index * metadata.piece_size;
    if (start >= metadata.file_size) return 0;
    return std::min(metadata.piece_size, metadata.file_size - start);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    const auto digest = p2p::sha256(p2p::ByteSpan(bytes.data(), bytes.size()));
    std::string out;
    out.reserve(64);
    for (std::uint8_t b : digest) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

std::expected<void, ShardError> check_metadata(const TorrentMetadata& metadata,
                                               const TorrentFileInfo& listed) {
    using namespace shard_errors;
    if (metadata.info_hash != listed.info_hash) return std::unexpected(InfoHashDiffers{});
    if (metadata.filename != listed.filename) {
        return std::unexpected(FileNameDiffers{listed.filename});
    }
    if (metadata.file_size != listed.size) {
        return std::unexpected(FileSizeDiffers{metadata.file_size, listed.size});
    }
    // Must come before the division in piece_count_for, as the piece size was chosen by the peer.
    if (metadata.piece_size < min_piece_size || metadata.piece_size > max_piece_size) {
        return std::unexpected(PieceSizeOutside{metadata.piece_size});
    }
    const std::uint64_t count = piece_count_for(metadata.file_size, metadata.piece_size);
    // Limits the count before the hashes are walked through one by one.
    if (count > max_piece_count) return std::unexpected(TooManyPieces{count});
    if (metadata.pieces.size() != count) {
        return std::unexpected(PieceHashCount{metadata.pieces.size(), count});
    }
    for (std::size_t i = 0; i < metadata.pieces.size(); ++i) {
        if (!is_lower_hex_digest(metadata.pieces[i])) {
            return std::unexpected(PieceHashMalformed{i});
        }
    }
    return {};
}

// Reads exactly length bytes or fails. pread leaves the position of the descriptor alone, so reads
// at different offsets do not disturb each other. The headroom is reserved but not part of the
// size: a caller can append that much without a reallocation.
std::expected<std::vector<std::uint8_t>, ShardError> read_at(int fd, std::uint64_t offset,
                                                             std::uint64_t length,
                                                             std::size_t headroom) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(length + headroom);
    bytes.resize(length);
    std::uint64_t done = 0;
    while (done < length) {
        // pread may return less than asked: if 60 of 100 bytes arrive, the next turn asks for 40
        // at offset + 60.
        const ssize_t n =
            ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            // A signal interrupted the call before any data was read, so it is simply repeated.
            if (errno == EINTR) continue;
            return std::unexpected(shard_errors::SystemFailure{system_error(errno)});
        }
        // The file ends before the range does, for example because it was cut short after its size
        // was checked.
        if (n == 0) return std::unexpected(shard_errors::ShortRead{});
        done += static_cast<std::uint64_t>(n);
    }
    return bytes;
}

// On success the caller owns the descriptor and must close it; on each error path it is closed
// here.
std::expected<int, ShardError> open_file_of_size(const std::filesystem::path& path,
                                                 std::uint64_t size) {
    const auto read_failed = [&](int error) {
        return std::unexpected(
            shard_errors::ReadFailed{path.string(), system_error(error).message()});
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return read_failed(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // close may overwrite errno, so the value is saved first.
        const int error = errno;
        ::close(fd);
        return read_failed(error);
    }
    if (static_cast<std::uint64_t>(st.st_size) != size) {
        ::close(fd);
        return std::unexpected(
            shard_errors::WrongFileSize{path, static_cast<std::uint64_t>(st.st_size), size});
    }
    return fd;
}

// Reads and hashes one piece at a time, so memory use stays at about one piece however large the
// file is. The info hash is copied from info, not computed, and the descriptor stays open.
std::expected<TorrentMetadata, ShardError> compute_metadata(int fd, const TorrentFileInfo& info,
                                                            std::uint64_t piece_size,
                                                            const ProgressFn& progress) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    TorrentMetadata metadata;
    metadata.info_hash = info.info_hash;
    metadata.filename = info.filename;
    metadata.file_size = info.size;
    metadata.piece_size = piece_size;
    const std::uint64_t count = piece_count_for(info.size, piece_size);
    metadata.pieces.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t offset = i * piece_size;
        // The minimum shortens the last piece; asking for a full one there would end in a
        // ShortRead.
        auto piece = read_at(fd, offset, std::min(piece_size, info.size - offset));
        if (!piece) {
            return std::unexpected(
                shard_errors::ReadFailed{info.filename, piece.error().to_string()});
        }
        metadata.pieces.push_back(sha256_hex(*piece));
        if (progress) progress(i + 1, count);
    }
    return metadata;
}

}  // namespace varnel::exchange
