// The shard node: its state (`ShardNodeState`), its local GGUF shard files, and the piece-wise
// exchange of shard files with other shard nodes.
//
// At creation the node scans its shards directory and offers every GGUF file for seeding under
// an info hash (SHA-256 of the file name and its size, not of its contents). A node that lacks
// its shard starts a download from a peer; the driver (outside this module) stores the metadata
// and pieces that arrive; `check_download_complete` verifies every piece against the metadata's
// hash list, assembles the file in memory and writes it into the shards directory. The write goes
// to a temporary file in the same directory that is flushed and then renamed over the target, so
// a crash or a full disk never leaves a half-written shard where a good file stood. Nothing that
// a peer sends (indexes, hashes, sizes) can make the check write a corrupted file, allocate more
// than the pieces it holds, or lose a file already on disk.
//
// Console lines ("[TORRENT] …", "[TORRENT_QUERY] …", "[TENSOR_LOAD] …") go to standard output,
// the failure lines of the scan and of verification to standard error. Info hashes on the console
// show their first 16 characters. No internal locking: a node that serves several tasks
// serialises its calls; `check_download_complete` hashes and writes the whole file while it runs.
//
// The module also holds the shard node role: its options (`shard_listener::Args`), its composed
// network behaviour (`ShardBehaviour`) and the run loop of the `shard_listener` program
// (`run_shard_node`).
//
// Naming: the constructor the system calls `new` is `create`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/protocols/identify/behaviour.hpp"
#include "p2p/protocols/kad/behaviour.hpp"
#include "p2p/protocols/kad/record.hpp"
#include "p2p/protocols/ping/behaviour.hpp"
#include "p2p/protocols/relay/behaviour.hpp"
#include "p2p/protocols/request_response/behaviour.hpp"
#include "p2p/swarm/compose.hpp"
#include "p2p/swarm/swarm.hpp"
#include "varnel/codecs.hpp"
#include "varnel/kademlia_shard_discovery.hpp"
#include "varnel/parsed_args.hpp"
#include "varnel/shard_error.hpp"

namespace varnel {

// "shard-{n}.gguf".
std::string shard_file_name(std::uint32_t shard_id);

// 64 lowercase hex digits of SHA-256 over the UTF-8 bytes of `filename` followed by `size` as
// 8 little-endian bytes.
std::string torrent_info_hash(std::string_view filename, std::uint64_t size);

// One file offered for sharing.
struct TorrentFileInfo {
    std::string info_hash;
    std::string filename;  // without its directory
    std::uint64_t size = 0;

    static constexpr auto json_fields() {
        return std::tuple{json::field("info_hash", &TorrentFileInfo::info_hash),
                          json::field("filename", &TorrentFileInfo::filename),
                          json::field("size", &TorrentFileInfo::size)};
    }
    friend bool operator==(const TorrentFileInfo&, const TorrentFileInfo&) = default;
};

// The description of one shared file: piece i is the i-th slice of the file, and `pieces[i]` the
// 64 lowercase hex digits of its SHA-256.
struct TorrentMetadata {
    std::string info_hash;
    std::string filename;
    std::uint64_t file_size = 0;
    std::uint64_t piece_size = 0;
    std::vector<std::string> pieces;
    std::vector<std::string> announce;  // carried along, not read here

    static constexpr auto json_fields() {
        return std::tuple{json::field("info_hash", &TorrentMetadata::info_hash),
                          json::field("filename", &TorrentMetadata::filename),
                          json::field("file_size", &TorrentMetadata::file_size),
                          json::field("piece_size", &TorrentMetadata::piece_size),
                          json::field("pieces", &TorrentMetadata::pieces),
                          json::field("announce", &TorrentMetadata::announce)};
    }
    friend bool operator==(const TorrentMetadata&, const TorrentMetadata&) = default;
};

// One message of the exchange; requests and responses alike. RequestPiece is answered by
// PieceData, RequestMetadata by Metadata, ListFiles by FileList. A request the seeder cannot
// serve (an info hash it does not offer, a piece index past the file's end, a file it cannot
// read) is answered by Refused, which names the info hash asked for and why, so the asker
// learns at once instead of meeting a dropped stream or a timeout.
//
// JSON: a tagged record, {"RequestPiece":{"info_hash":…,"piece_index":…}}, {"PieceData":{…,
// "data":[bytes as integers 0-255]}}, {"RequestMetadata":{"info_hash":…}}, {"Metadata":
// {"metadata":{…}}}, "ListFiles" (or {"ListFiles":null}), {"FileList":{"files":[…]}},
// {"Refused":{"info_hash":…,"reason":…}}. A tag that is none of the seven names, or an object
// with more than one key, is rejected.
struct TorrentMessage {
    struct RequestPiece {
        std::string info_hash;
        std::uint64_t piece_index = 0;
        static constexpr auto json_fields() {
            return std::tuple{json::field("info_hash", &RequestPiece::info_hash),
                              json::field("piece_index", &RequestPiece::piece_index)};
        }
        friend bool operator==(const RequestPiece&, const RequestPiece&) = default;
    };
    struct PieceData {
        std::string info_hash;
        std::uint64_t piece_index = 0;
        std::vector<std::uint8_t> data;
        static constexpr auto json_fields() {
            return std::tuple{json::field("info_hash", &PieceData::info_hash),
                              json::field("piece_index", &PieceData::piece_index),
                              json::field("data", &PieceData::data)};
        }
        friend bool operator==(const PieceData&, const PieceData&) = default;
    };
    struct RequestMetadata {
        std::string info_hash;
        static constexpr auto json_fields() {
            return std::tuple{json::field("info_hash", &RequestMetadata::info_hash)};
        }
        friend bool operator==(const RequestMetadata&, const RequestMetadata&) = default;
    };
    struct Metadata {
        TorrentMetadata metadata;
        static constexpr auto json_fields() {
            return std::tuple{json::field("metadata", &Metadata::metadata)};
        }
        friend bool operator==(const Metadata&, const Metadata&) = default;
    };
    struct ListFiles {
        friend bool operator==(const ListFiles&, const ListFiles&) = default;
    };
    struct FileList {
        std::vector<TorrentFileInfo> files;
        static constexpr auto json_fields() {
            return std::tuple{json::field("files", &FileList::files)};
        }
        friend bool operator==(const FileList&, const FileList&) = default;
    };
    struct Refused {
        std::string info_hash;  // as the request gave it; empty for a ListFiles
        std::string reason;
        static constexpr auto json_fields() {
            return std::tuple{json::field("info_hash", &Refused::info_hash),
                              json::field("reason", &Refused::reason)};
        }
        friend bool operator==(const Refused&, const Refused&) = default;
    };

    std::variant<RequestPiece, PieceData, RequestMetadata, Metadata, ListFiles, FileList, Refused>
        value;

    // The compact JSON text, or the writer's error.
    std::expected<std::string, json::JsonError> to_json() const;
    // Reads the JSON text, or the reader's error.
    static std::expected<TorrentMessage, json::JsonError> from_json(std::string_view text);

    friend bool operator==(const TorrentMessage&, const TorrentMessage&) = default;
};

// One download in progress, kept in `ShardNodeState::downloads` under its info hash. The driver
// stores the metadata when it arrives, and each piece under its index, raising
// `pieces_received`.
//
// Pieces are held in `piece_data`, or, when `part_file` is set, in that file beside the target
// (piece i at offset i × piece_size, written as it arrived; `pieces_on_disk[i]` marks it), so
// a large file is never held in memory. Completion verifies, assembles and replaces the target
// the same way for both.
struct DownloadState {
    std::optional<p2p::PeerId> source_peer;
    std::string info_hash;
    std::string filename;  // "shard-{n}.gguf"
    std::filesystem::path target_path;
    std::optional<TorrentMetadata> metadata;
    std::map<std::uint64_t, std::vector<std::uint8_t>> piece_data;
    std::uint64_t pieces_received = 0;
    std::optional<std::filesystem::path> part_file;
    std::vector<bool> pieces_on_disk;
};

// Everything a shard node knows about itself. The fields are the node's state; the driver raises
// `active_requests` and `total_requests` when it accepts a request and fills downloads.
struct ShardNodeState {
    ShardAnnouncement announcement;
    KademliaShardDiscovery discovery;
    std::vector<p2p::Multiaddr> listen_addrs;
    std::filesystem::path shards_dir;
    std::unordered_map<std::string, TorrentFileInfo> torrent_files;  // by info hash
    std::map<std::uint32_t, std::filesystem::path> loaded_shards;
    std::unordered_map<std::string, DownloadState> downloads;  // by info hash
    p2p::PeerId peer_id;
    std::uint64_t total_requests = 0;
    std::uint64_t successful_requests = 0;
    std::uint32_t shard_id = 0;
    std::uint32_t active_requests = 0;

    // A new state for shard `shard_id` of `total_shards`, with the seeding scan of `shards_dir`
    // and its console lines. Nothing for a shard count of 0 (no announcement can be built).
    static std::optional<ShardNodeState> create(p2p::PeerId peer_id, std::uint32_t shard_id,
                                                std::uint32_t total_shards,
                                                std::uint32_t total_layers, std::string model_name,
                                                std::string cluster_name,
                                                std::filesystem::path shards_dir);

    // The file at `path` described for sharing (its name with invalid sequences replaced by
    // U+FFFD, its size, their info hash); nothing when its metadata cannot be read or the path
    // has no file name.
    static std::optional<TorrentFileInfo> create_torrent_file_info(
        const std::filesystem::path& path);

    bool is_shard_loaded(std::uint32_t shard) const;
    // The loaded or completed file of `shard`, with the "[TORRENT_QUERY]" lines; nothing when
    // the shard is neither loaded nor downloaded.
    std::optional<std::filesystem::path> query_completed_tensor_file(std::uint32_t shard) const;
    // Registers "shard-{shard}.gguf" of the shards directory as loaded (its contents are not
    // read) and returns its path, with the "[TENSOR_LOAD]" lines; a shard already loaded returns
    // its stored path. Error ShardFileNotFound when the file's metadata cannot be read; nothing
    // changes then.
    std::expected<std::filesystem::path, ShardError> load_shard_file(std::uint32_t shard);
    // Adds `addr` unless present, and points the announcement at the first listen address.
    void update_listen_addr(const p2p::Multiaddr& addr);
    // The Kademlia record that publishes `announcement` under the cluster's shard key.
    p2p::kad::Record create_announcement_record() const;
    // Ends one request (active count not below 0), counting a success; the announcement's
    // capabilities carry the new active count.
    void complete_request(bool success);
    // "Shard {} (layers {}-{}) | Requests: {}/{} active, {}/{} total"
    std::string get_status_string() const;

    // The offered files, in the map's order; pointers into `torrent_files`.
    std::vector<const TorrentFileInfo*> get_torrent_file_list() const;
    // Starts (or finds) the download of shard `shard` from `source` and returns its info hash:
    // that of the seeded file of the same name if there is one, else SHA-256 of the name alone.
    std::string start_download(std::uint32_t shard, p2p::PeerId source);
    // The same under `info_hash`, the key a seeder gave the file (from its FileList), so the
    // download, the requests and the seeder's answers all name the file alike.
    std::string start_download(std::uint32_t shard, p2p::PeerId source, std::string info_hash);
    // An error (DownloadNotFound, CorruptedPieces, CreateDirectoryFailed, WriteFailed), nothing
    // while the download is not complete, or the path of the written file (the shard is then
    // loaded and the download removed). On an error the download stays as it was. A download
    // counts as complete when metadata is present and `pieces_received` has reached the number
    // of piece hashes and every index below it holds a piece.
    std::expected<std::optional<std::filesystem::path>, ShardError> check_download_complete(
        const std::string& info_hash);
    // check_download_complete in two halves, so that the long one can run on a worker thread:
    // write_completed_download does the verification, assembly and write of `download` (a
    // download of this state, which nobody else may change meanwhile) with their console lines,
    // reading nothing else of the state but `peer_id`; register_completed_download then
    // registers the shard and removes the download.
    std::expected<std::optional<std::filesystem::path>, ShardError> write_completed_download(
        const DownloadState& download) const;
    void register_completed_download(const std::string& info_hash);
};

// "{:.2f} GB ({:.2f} MB)" from 1 GiB on, else "{:.2f} MB", for a size in bytes.
std::string shard_size_text(std::uint64_t bytes);

// ---- The shard node role ----------------------------------------------------------------

namespace shard_listener {

// Command-line options of the `shard_listener` command. Five also read an environment
// variable when the option is absent (command line over environment over default).
struct Args {
    // --bootstrap BOOTSTRAP: one or more multiaddrs, comma-separated (not split or checked
    // here). Default: a bootstrap node on this machine at its default port
    // (node::default_bootstrap).
    std::string bootstrap = "/ip4/127.0.0.1/udp/51820/quic-v1";
    std::string cluster = "llama-cluster";           // --cluster CLUSTER
    std::optional<std::uint32_t> shard_id;           // --shard-id SHARD_ID, LLAMA_SHARD_ID
    std::uint32_t total_shards = 4;                  // --total-shards, LLAMA_TOTAL_SHARDS
    std::uint32_t total_layers = 32;                 // --total-layers, LLAMA_TOTAL_LAYERS
    std::string model_name = "llama-8b";             // --model-name, LLAMA_MODEL_NAME
    std::uint16_t port = 0;                          // --port PORT, 0: the system picks one
    std::int64_t refresh_interval = 60;              // --refresh-interval, seconds; <= 0: once
    std::string shards_dir = "models_cache/shards";  // --shards-dir, LLAMA_SHARDS_DIR
    bool enable_torrent = true;                      // --enable-torrent (a switch; always true)

    friend bool operator==(const Args&, const Args&) = default;
};

// What parsing decided when the program is not to run: exit with this status (0 after help, 2
// after a usage error; the texts are already written to `out` / `err`).
using varnel::ExitWith;
using ParsedArgs = varnel::ParsedArgs<Args>;

// `arguments` excludes the program name. `-h` prints the about text and each option's one-line
// help; `--help` adds the long help of --bootstrap. Numbers are decimal and in their type's
// range, from the command line or from the environment (a bad variable is a usage error even
// when its option is absent).
ParsedArgs parse_args(const std::vector<std::string>& arguments, std::ostream& out,
                      std::ostream& err);

// The role's behaviour, its sub-behaviours in the order the connection manager polls them and
// offers them each new connection.
struct ShardBehaviour {
    p2p::kad::Behaviour kademlia;
    p2p::identify::Behaviour identify;
    p2p::ping::Behaviour ping;
    p2p::request_response::Behaviour<JsonCodec> request_response;
    p2p::request_response::Behaviour<MetricsCodec> metrics;
    p2p::request_response::Behaviour<TorrentCodec> torrent;
    p2p::relay::Behaviour relay;

    auto fields() {
        return std::tie(kademlia, identify, ping, request_response, metrics, torrent, relay);
    }
};

using ComposedShardBehaviour = p2p::Composed<ShardBehaviour>;

// One alternative per field, in field order (Kademlia, Identify, Ping, RequestResponse,
// Metrics, Torrent, Relay), each carrying that sub-behaviour's event; addressed by index, so
// the three request-response events stay apart although two share a type.
using ShardBehaviourEvent = ComposedShardBehaviour::Event;

// Indexes of the alternatives of ShardBehaviourEvent.
enum ShardEventIndex : std::size_t {
    kademlia_event = 0,
    identify_event = 1,
    ping_event = 2,
    request_response_event = 3,
    metrics_event = 4,
    torrent_event = 5,
    relay_event = 6,
};

// "ShardBehaviourEvent: {}" with the carried event's diagnostic text.
std::string to_string(const ShardBehaviourEvent& event);

// The protocol version text the shard node announces through identify.
inline constexpr std::string_view protocol_version = "varnel-shard/1.0.0";

// Longest time one inference may run (a request's timeout_seconds is cut to it), and the time
// it gets when the request names none.
inline constexpr std::uint32_t max_inference_seconds = 600;
inline constexpr std::uint32_t default_inference_seconds = 120;

// How long a JSON request may wait for its answer, on both sides: the longest inference and a
// margin for the model lookup and the transfer.
inline constexpr std::chrono::seconds json_request_timeout{max_inference_seconds + 30};

// The shard node's behaviour for `keypair`: Kademlia, identify and ping as every role sets them
// up (announcing protocol_version), the JSON protocol with json_request_timeout, the metrics
// protocol, the torrent protocol with its message-size limit, and the relay's server side with
// its default limits.
ComposedShardBehaviour make_behaviour(const p2p::Keypair& keypair);

// Runs the shard node on `executor`: identity, QUIC listener on `args.port`, bootstrap, the
// node's shard settled and announced, commands and metrics answered, until SIGINT or SIGTERM
// (success) or a failed start-up (the error's text). Blocks the calling thread, which must not
// be one of the executor's.
std::expected<void, std::string> run_shard_node(asio::any_io_executor executor, const Args& args);

}  // namespace shard_listener

}  // namespace varnel

// The role's connection manager is compiled once, with its run loop.
extern template class p2p::Swarm<varnel::shard_listener::ComposedShardBehaviour>;
