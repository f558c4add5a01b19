// Every text of the shard node's errors.
#include "varnel/shard_error.hpp"

#include <ostream>

#include <fmt/format.h>

#include "varnel/shard_exchange.hpp"
#include "varnel/shard_listener.hpp"
#include "varnel/utf8.hpp"

namespace varnel {
namespace {

using namespace shard_errors;

// One overload per kind of error; ShardError::to_string picks among them. Some give a full
// sentence and others a fragment that is meant to follow a prefix.
std::string text(const ShardFileNotFound& e) {
    return fmt::format("Shard file not found: {}", e.path.string());
}
std::string text(const DownloadNotFound& e) {
    return fmt::format("Download not found: {}", e.info_hash);
}
std::string text(const CorruptedPieces&) {
    return "Piece verification failed during assembly - corrupted pieces detected";
}
// cause is an error code here, and message() turns it into the system's wording.
std::string text(const CreateDirectoryFailed& e) {
    return fmt::format("Failed to create directory: {}", e.cause.message());
}
std::string text(const WriteFailed& e) {
    return fmt::format("Failed to write file: {}", e.cause.message());
}

std::string text(const OpenFailed& e) {
    return fmt::format("Failed to open {}: {}", e.path.string(), e.cause.message());
}
std::string text(const DownloadRunning& e) {
    return fmt::format("another download of {} is running", e.target.string());
}
std::string text(const ReserveFailed& e) {
    return fmt::format("Failed to reserve {} for {}: {}", shard_size_text(e.size), e.path.string(),
                       e.cause.message());
}

// Here cause is finished text and not an error code. compute_metadata passes the wording of
// another ShardError in it, which gives for example "Failed to read a.bin: short read".
std::string text(const ReadFailed& e) {
    return fmt::format("Failed to read {}: {}", e.file, e.cause);
}
std::string text(const WrongFileSize& e) {
    return fmt::format("File {} is {} bytes, not {}", e.path.string(), e.actual, e.expected);
}
// No prefix, because read_at knows only a descriptor; its caller adds the name of the file.
std::string text(const SystemFailure& e) {
    return e.cause.message();
}
std::string text(const ShortRead&) {
    return "short read";
}

// From here to the malformed hash are the reasons check_metadata can give. They are fragments
// because answer_metadata prints them after the file and the peer.
std::string text(const InfoHashDiffers&) {
    return "info hash differs from the file list";
}
std::string text(const FileNameDiffers& e) {
    return fmt::format("file name differs from the file list ({})", e.listed);
}
std::string text(const FileSizeDiffers& e) {
    return fmt::format("file size {} differs from the file list ({})", e.size, e.listed);
}
// Both limits are themselves allowed, as check_metadata refuses only sizes below the first or
// above the second.
std::string text(const PieceSizeOutside& e) {
    return fmt::format("piece size {} outside {}-{}", e.size, exchange::min_piece_size,
                       exchange::max_piece_size);
}
std::string text(const TooManyPieces& e) {
    return fmt::format("{} pieces, more than {}", e.count, exchange::max_piece_count);
}
// The number received comes first, then the number that follows from the file size and the piece
// size.
std::string text(const PieceHashCount& e) {
    return fmt::format("{} piece hashes for {} pieces", e.hashes, e.pieces);
}
// The index counts from 0, so the first hash is reported as piece hash 0.
std::string text(const PieceHashMalformed& e) {
    return fmt::format("piece hash {} is not 64 lowercase hex digits", e.index);
}

std::string text(const TooLargeToSeed& e) {
    return fmt::format("{} is too large to seed", e.filename);
}
// This has to stay the shared constant: SwarmDownload::on_answer compares a refusal's reason with
// it to choose a short backoff. Any other wording counts as a failed piece request, or drops the
// seeder if it was asked for its list or metadata.
std::string text(const SeederBusy&) {
    return std::string(exchange::refused_busy);
}
// Shows the first 16 characters at most; a shorter hash is shown whole, since substr from position
// 0 does not throw.
std::string text(const UnknownInfoHash& e) {
    return fmt::format("unknown info hash {}", std::string_view(e.info_hash).substr(0, 16));
}
std::string text(const MetadataUnavailable& e) {
    return fmt::format("metadata not available: {}", e.cause);
}
// Indexes count from 0, so with 10 pieces the index 10 is already out of range.
std::string text(const PieceOutOfRange& e) {
    return fmt::format("piece index {} out of range ({} pieces)", e.index, e.count);
}
std::string text(const PieceReadFailed& e) {
    return fmt::format("read failed: {}", e.cause);
}
std::string text(const NotARequest&) {
    return "not a request";
}

// Only the bare number is printed and the unit is fixed in the text, so waited must be in seconds
// for the message to be true.
std::string text(const NoSeeder& e) {
    return fmt::format("No seeder of {} found in {} s", e.filename, e.waited.count());
}
std::string text(const DownloadAbandoned&) {
    return "the download was abandoned";
}

std::string text(const NodeStarting&) {
    return "Node is starting: its shard is not settled yet";
}
std::string text(const NodeBusy&) {
    return "Node is busy: try again later";
}
std::string text(const MissingParameter& e) {
    return fmt::format("Missing {} parameter", e.name);
}
std::string text(const UnsupportedCommand& e) {
    return fmt::format("Unsupported command: {}", quoted_text(e.command));
}
std::string text(const NotACommand& e) {
    return fmt::format("Not a command: {}", e.cause);
}
std::string text(const ResponseNotWritten& e) {
    return fmt::format("Response not written: {}", e.cause);
}

std::string text(const LlamaCliNotFound&) {
    return "llama-cli not found (set LLAMA_CPP_CLI to its path)";
}
std::string text(const ModelPathOutside& e) {
    return fmt::format("model_path {} is not a file in the node's shards directory or model cache",
                       quoted_text(e.model_path));
}
std::string text(const NoModelFile& e) {
    return fmt::format("No model file found for model {}", quoted_text(e.model_name));
}
// A native path may hold bytes that are not valid UTF-8, so it is decoded before being put into
// the message.
std::string text(const ModelFileOutside& e) {
    return fmt::format("Model file {} is not in the node's shards directory or model cache",
                       quoted_text(utf8::decode_lossy(e.path.native())));
}

std::string text(const NoShards&) {
    return "The shard count (--total-shards) must be at least 1";
}

}  // namespace

// The generic lambda is compiled for each type in kind, so a new kind without a fitting text
// overload fails to build instead of giving an empty message.
std::string ShardError::to_string() const {
    return std::visit([](const auto& e) { return text(e); }, kind);
}

// Logs and streams thus show the same wording as to_string.
std::ostream& operator<<(std::ostream& out, const ShardError& error) {
    return out << error.to_string();
}

}  // namespace varnel
