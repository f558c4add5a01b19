// The errors of the shard node: one kind per failure, each carrying the values its text names,
// and one function (`ShardError::to_string`, shard_error.cpp) that writes every text. The texts
// are what the node prints, returns to its callers and answers to its peers; callers that need
// the text take it from here instead of writing their own.
//
// Kinds by where they arise: the node's shard files and downloads (ShardNodeState), the part
// file of a download (PartFile), reading a seeded file and checking a peer's metadata
// (exchange), the seeder's refusals (their text is the Refused answer's reason), fetching a
// shard from seeders, the node's commands, the choice of a model file for inference, and the
// node's start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/core.h>

namespace varnel {

namespace exchange {

// The reason of a Refused answer that asks to try again later (the seeder's workers are all
// taken); every other reason means the seeder cannot serve the request. The downloader tells
// the two apart by this text.
inline constexpr std::string_view refused_busy = "busy: too many requests at once";

}  // namespace exchange

namespace shard_errors {

// ---- the node's shard files and downloads ----

struct ShardFileNotFound {  // "Shard file not found: {path}"
    std::filesystem::path path;
};
struct DownloadNotFound {  // "Download not found: {info_hash}"
    std::string info_hash;
};
// "Piece verification failed during assembly - corrupted pieces detected"
struct CorruptedPieces {};
struct CreateDirectoryFailed {  // "Failed to create directory: {cause}"
    std::error_code cause;
};
struct WriteFailed {  // "Failed to write file: {cause}"
    std::error_code cause;
};

// ---- the part file of a download ----

struct OpenFailed {  // "Failed to open {path}: {cause}"
    std::filesystem::path path;
    std::error_code cause;
};
struct DownloadRunning {  // "another download of {target} is running"
    std::filesystem::path target;
};
struct ReserveFailed {  // "Failed to reserve {size as shard_size_text} for {path}: {cause}"
    std::uint64_t size = 0;
    std::filesystem::path path;
    std::error_code cause;
};

// ---- reading a seeded file ----

struct ReadFailed {  // "Failed to read {file}: {cause}"
    std::string file;
    std::string cause;
};
struct WrongFileSize {  // "File {path} is {actual} bytes, not {expected}"
    std::filesystem::path path;
    std::uint64_t actual = 0;
    std::uint64_t expected = 0;
};
struct SystemFailure {  // the system's text of `cause`
    std::error_code cause;
};
struct ShortRead {};  // "short read": the file ended before the bytes asked for

// ---- a peer's metadata, checked against the file it listed ----

struct InfoHashDiffers {};  // "info hash differs from the file list"
struct FileNameDiffers {    // "file name differs from the file list ({listed})"
    std::string listed;
};
struct FileSizeDiffers {  // "file size {size} differs from the file list ({listed})"
    std::uint64_t size = 0;
    std::uint64_t listed = 0;
};
// "piece size {size} outside {exchange::min_piece_size}-{exchange::max_piece_size}"
struct PieceSizeOutside {
    std::uint64_t size = 0;
};
struct TooManyPieces {  // "{count} pieces, more than {exchange::max_piece_count}"
    std::uint64_t count = 0;
};
struct PieceHashCount {  // "{hashes} piece hashes for {pieces} pieces"
    std::uint64_t hashes = 0;
    std::uint64_t pieces = 0;
};
struct PieceHashMalformed {  // "piece hash {index} is not 64 lowercase hex digits"
    std::uint64_t index = 0;
};

// ---- seeding: the reasons of Refused answers ----

struct TooLargeToSeed {  // "{filename} is too large to seed"
    std::string filename;
};
struct SeederBusy {};     // exchange::refused_busy
struct UnknownInfoHash {  // "unknown info hash {first 16 characters of info_hash}"
    std::string info_hash;
};
struct MetadataUnavailable {  // "metadata not available: {cause}"
    std::string cause;
};
struct PieceOutOfRange {  // "piece index {index} out of range ({count} pieces)"
    std::uint64_t index = 0;
    std::uint64_t count = 0;
};
struct PieceReadFailed {  // "read failed: {cause}"
    std::string cause;
};
struct NotARequest {};  // "not a request"

// ---- fetching a shard from seeders ----

struct NoSeeder {  // "No seeder of {filename} found in {waited} s"
    std::string filename;
    std::chrono::seconds waited{0};
};
struct DownloadAbandoned {};  // "the download was abandoned"

// ---- commands ----

struct NodeStarting {};    // "Node is starting: its shard is not settled yet"
struct NodeBusy {};        // "Node is busy: try again later"
struct MissingParameter {  // "Missing {name} parameter"
    std::string name;
};
struct UnsupportedCommand {  // "Unsupported command: {command, quoted}"
    std::string command;
};
struct NotACommand {  // "Not a command: {cause}"
    std::string cause;
};
struct ResponseNotWritten {  // "Response not written: {cause}"
    std::string cause;
};

// ---- the model file of an inference ----

struct LlamaCliNotFound {};  // "llama-cli not found (set LLAMA_CPP_CLI to its path)"
// "model_path {model_path, quoted} is not a file in the node's shards directory or model cache"
struct ModelPathOutside {
    std::string model_path;
};
struct NoModelFile {  // "No model file found for model {model_name, quoted}"
    std::string model_name;
};
// "Model file {path, quoted} is not in the node's shards directory or model cache"
struct ModelFileOutside {
    std::filesystem::path path;
};

// ---- start-up ----

struct NoShards {};  // "The shard count (--total-shards) must be at least 1"

}  // namespace shard_errors

// One error of the shard node. Its text is to_string's; fmt and streams print the same text.
struct ShardError {
    using Kind = std::variant<
        shard_errors::ShardFileNotFound, shard_errors::DownloadNotFound,
        shard_errors::CorruptedPieces, shard_errors::CreateDirectoryFailed,
        shard_errors::WriteFailed, shard_errors::OpenFailed, shard_errors::DownloadRunning,
        shard_errors::ReserveFailed, shard_errors::ReadFailed, shard_errors::WrongFileSize,
        shard_errors::SystemFailure, shard_errors::ShortRead, shard_errors::InfoHashDiffers,
        shard_errors::FileNameDiffers, shard_errors::FileSizeDiffers,
        shard_errors::PieceSizeOutside, shard_errors::TooManyPieces, shard_errors::PieceHashCount,
        shard_errors::PieceHashMalformed, shard_errors::TooLargeToSeed, shard_errors::SeederBusy,
        shard_errors::UnknownInfoHash, shard_errors::MetadataUnavailable,
        shard_errors::PieceOutOfRange, shard_errors::PieceReadFailed, shard_errors::NotARequest,
        shard_errors::NoSeeder, shard_errors::DownloadAbandoned, shard_errors::NodeStarting,
        shard_errors::NodeBusy, shard_errors::MissingParameter, shard_errors::UnsupportedCommand,
        shard_errors::NotACommand, shard_errors::ResponseNotWritten, shard_errors::LlamaCliNotFound,
        shard_errors::ModelPathOutside, shard_errors::NoModelFile, shard_errors::ModelFileOutside,
        shard_errors::NoShards>;

    template <typename K>
    requires std::is_constructible_v<Kind, K&&> ShardError(K&& kind)
        : kind(std::forward<K>(kind)) {}  // implicit: each kind is an error

    // True when the error is of kind K.
    template <typename K>
    bool is() const {
        return std::holds_alternative<K>(kind);
    }

    // The error's text, as the node prints, returns and answers it.
    std::string to_string() const;

    Kind kind;
};

std::ostream& operator<<(std::ostream& out, const ShardError& error);

}  // namespace varnel

template <>
struct fmt::formatter<varnel::ShardError> : fmt::formatter<std::string_view> {
    auto format(const varnel::ShardError& error, fmt::format_context& context) const {
        return fmt::formatter<std::string_view>::format(error.to_string(), context);
    }
};
