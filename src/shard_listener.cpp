/*
 * Manages a node's model shard files: it finds the GGUF files to offer, converts torrent messages
 * to and from JSON, and turns downloaded pieces into verified files. ShardNodeState::create scans
 * the shards directory and fills torrent_files, keyed by info hash. start_download adds an entry
 * to downloads; when enough pieces are counted, check_download_complete verifies them, puts the
 * file in place and records the shard in loaded_shards, which load_shard_file and
 * query_completed_tensor_file also use. The methods take no lock, so calls that change one state
 * object must not overlap with others on it.
 */
#include "varnel/shard_listener.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "p2p/core/sha256.hpp"
#include "varnel/console.hpp"
#include "varnel/env.hpp"
#include "varnel/json.hpp"
#include "varnel/utf8.hpp"

namespace varnel {
namespace fs = std::filesystem;

namespace {

// Shards 0 to 3 are looked up by name in create(). Its summary line has "0-3" and "/4" as fixed
// text, so they must change together with this number.
constexpr std::uint32_t primary_shard_count = 4;
constexpr std::string_view separator =
    "[TORRENT] "
    "═══════════════════════════════════════════════════════════════════════════";

// Two lower-case digits per byte, high half first: 0xAF gives "af". Piece hashes are compared as
// text, so the case of the digits matters.
std::string hex(const p2p::Sha256Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (std::uint8_t b : digest) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

std::string sha256_hex(p2p::ByteSpan bytes) {
    return hex(p2p::sha256(bytes));
}

// A shorter text comes back whole. The result is a view into the argument, so it must not outlive
// the string it was cut from.
std::string_view first16(std::string_view text) {
    return text.substr(0, 16);
}

// The size of whatever `path` names (following links), as the file's metadata reports it.
std::optional<std::uint64_t> metadata_size(const fs::path& path) {
    struct stat info {};
    // Any failure of stat, be it an absent file or a lack of permission, gives no value, so
    // callers treat them alike. Directories have a size too, which lets create() use this as an
    // existence test.
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

std::string source_peer_debug(const std::optional<p2p::PeerId>& peer) {
    return peer ? fmt::format("Some(PeerId(\"{}\"))", peer->to_base58()) : "None";
}

// Call this straight after the failing system call, before another one can overwrite errno.
std::error_code errno_code() {
    return {errno, std::system_category()};
}

// Writes `data` to a new file beside `target`, flushes it to disk and renames it over `target`,
// so `target` is either its old self or the complete new file, never a part of it. The
// temporary file is removed on every failure.
std::expected<void, std::error_code> write_file_replacing(const fs::path& target,
                                                          p2p::ByteSpan data) {
    // Together with the process id this gives each call in the process its own temporary name,
    // even when several threads write to the same target.
    static std::atomic<unsigned> counter{0};
    // The temporary file goes into the target's own directory because rename does not work across
    // file systems. A bare file name means the current directory.
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    fs::path temp;
    int fd = -1;
    // O_EXCL refuses a name that already exists, for example one left by an earlier process with
    // the same id, and the next round draws a new number. Any other error ends the loop at once,
    // and a run of taken names ends it after 101 tries. Nothing has been created on these returns,
    // so there is nothing to remove.
    for (int attempt = 0; fd < 0; ++attempt) {
        temp = dir / fmt::format(".{}.part-{}-{}", target.filename().string(), ::getpid(),
                                 counter.fetch_add(1));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt == 100)) return std::unexpected(errno_code());
    }
    // The error code is taken by value before the cleanup runs, so close and unlink cannot change
    // what is reported.
    auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(ec);
    };
    std::size_t written = 0;
    while (written < data.size()) {
        // write may accept fewer bytes than asked, so the loop goes on from what was taken, and a
        // call interrupted by a signal is repeated. Empty data skips the loop and produces an
        // empty file.
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_code());
        }
        written += static_cast<std::size_t>(n);
    }
    // The contents must be on disk before the rename. Otherwise a crash could leave the target's
    // name on a file whose data was not yet written.
    if (::fsync(fd) != 0) return fail(errno_code());
    const int closed = ::close(fd);
    // Cleared before the result is checked, so that fail() does not close the same descriptor
    // twice.
    fd = -1;
    if (closed != 0) return fail(errno_code());
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno_code());
    // Make the rename itself durable; a failure here leaves a complete file either way.
    if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

// The shard number of a name "shard-{n}.gguf", n an unsigned 32-bit decimal.
std::optional<std::uint32_t> shard_number_of(std::string_view filename) {
    constexpr std::string_view prefix = "shard-";
    constexpr std::string_view suffix = ".gguf";
    // 11 is the length of the two fixed parts, 6 + 5 characters. For "shard-12.gguf", 13
    // characters long, the number is the 13 - 6 - 5 = 2 characters from position 6: "12".
    if (filename.size() < 11 || !filename.starts_with(prefix) || !filename.ends_with(suffix)) {
        return std::nullopt;
    }
    return parse_u32(
        filename.substr(prefix.size(), filename.size() - prefix.size() - suffix.size()));
}

}  // namespace

// The counterpart of shard_number_of: what this writes, that function reads back when a download
// is registered.
std::string shard_file_name(std::uint32_t shard_id) {
    return fmt::format("shard-{}.gguf", shard_id);
}

// Hashes the name followed by the size as eight bytes, lowest first: 258 adds 02 01 and six zero
// bytes. The contents play no part, so two files with the same name and size share an info hash.
std::string torrent_info_hash(std::string_view filename, std::uint64_t size) {
    p2p::Bytes message(filename.begin(), filename.end());
    for (int i = 0; i < 8; ++i) message.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    return sha256_hex(message);
}

// Units are powers of 1024, and the GB form starts at exactly 1 GB: 1610612736 bytes give "1.50 GB
// (1536.00 MB)", 524288 bytes give "0.50 MB".
std::string shard_size_text(std::uint64_t bytes) {
    const double mb = static_cast<double>(bytes) / 1048576.0;
    const double gb = mb / 1024.0;
    if (gb >= 1.0) return fmt::format("{:.2f} GB ({:.2f} MB)", gb, mb);
    return fmt::format("{:.2f} MB", mb);
}

// ---- JSON forms ----

namespace {

// Entry i names alternative i of TorrentMessage::value. to_json indexes this table with
// value.index(), and from_json passes the position it finds here to read_variant, so a new message
// has to take the same place in both lists.
constexpr std::string_view message_tags[] = {
    "RequestPiece", "PieceData", "RequestMetadata", "Metadata", "ListFiles", "FileList", "Refused"};

template <std::size_t I = 0>
std::expected<TorrentMessage, json::JsonError> read_variant(std::size_t index,
                                                            const json::Node& body) {
    using Variant = decltype(TorrentMessage::value);
    if constexpr (I < std::variant_size_v<Variant>) {
        if (index != I) return read_variant<I + 1>(index, body);
        using Alternative = std::variant_alternative_t<I, Variant>;
        if constexpr (std::is_same_v<Alternative, TorrentMessage::ListFiles>) {
            // Reached for the object form {"ListFiles":null}; any value but null is refused at its
            // position in the text.
            if (body.type != json::Node::Type::Null) {
                return std::unexpected(
                    json::JsonError{"`ListFiles` takes no fields", body.position});
            }
            return TorrentMessage{TorrentMessage::ListFiles{}};
        } else {
            auto fields = json::from_node<Alternative>(body);
            if (!fields) return std::unexpected(std::move(fields.error()));
            return TorrentMessage{std::move(*fields)};
        }
    } else {
        return std::unexpected(json::JsonError{"unknown message", body.position});
    }
}

}  // namespace

// ListFiles is written as the bare string "ListFiles", the others as an object with the tag as its
// one key, such as {"RequestPiece":{...}}. In the format string a doubled brace stands for one
// literal brace. A failure to convert the fields is passed on to the caller.
std::expected<std::string, json::JsonError> TorrentMessage::to_json() const {
    return std::visit(
        [&](const auto& fields) -> std::expected<std::string, json::JsonError> {
            const std::string_view tag = message_tags[value.index()];
            if constexpr (std::is_same_v<std::decay_t<decltype(fields)>, ListFiles>) {
                return fmt::format("\"{}\"", tag);
            } else {
                auto body = json::to_text(fields);
                if (!body) return std::unexpected(std::move(body.error()));
                return fmt::format("{{\"{}\":{}}}", tag, *body);
            }
        },
        value);
}

// Reads both forms that to_json writes, and also ListFiles as an object with a null value. Errors
// carry the position in the text where the fault lies.
std::expected<TorrentMessage, json::JsonError> TorrentMessage::from_json(std::string_view text) {
    auto node = json::parse(text);
    if (!node) return std::unexpected(std::move(node.error()));
    auto tag_index = [](std::string_view tag) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < std::size(message_tags); ++i) {
            if (message_tags[i] == tag) return i;
        }
        return std::nullopt;
    };
    if (node->type == json::Node::Type::String) {
        // Only the variant without fields has the bare-name form.
        if (node->text == "ListFiles") return TorrentMessage{ListFiles{}};
        // Separates a real message name that came without its fields from a name that is not known
        // at all, so the sender learns which it was.
        const auto known = tag_index(node->text);
        return std::unexpected(
            json::JsonError{known ? fmt::format("message `{}` needs its fields", node->text)
                                  : fmt::format("unknown message `{}`", node->text),
                            node->position});
    }
    json::MemberCursor tag(*node);
    // The order of the tests matters: next() runs only for an object with exactly one member and
    // moves the cursor onto it, which key() and value() below depend on.
    if (node->type != json::Node::Type::Object || node->size() != 1 || !tag.next()) {
        return std::unexpected(json::JsonError{
            "a message is an object with one key, or \"ListFiles\"", node->position});
    }
    const auto index = tag_index(tag.key());
    if (!index) {
        return std::unexpected(
            json::JsonError{fmt::format("unknown message `{}`", tag.key()), tag.key_position()});
    }
    return read_variant(*index, tag.value());
}

// ---- ShardNodeState: creation and the seeding scan ----

std::optional<TorrentFileInfo> ShardNodeState::create_torrent_file_info(const fs::path& path) {
    // The size is read first, so a path that cannot be examined gives no value before its name is
    // looked at.
    const auto size = metadata_size(path);
    if (!size) return std::nullopt;
    // The last component, trailing separators ignored ("a/b/" names b); "a/.." and "/" have
    // none.
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const fs::path name = fs::path(text).filename();
    if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
    TorrentFileInfo info;
    // The hash is taken over the decoded name, not the raw bytes of the path, so it can be
    // computed again from the filename and size stored in info.
    info.filename = utf8::decode_lossy(name.string());
    info.size = *size;
    info.info_hash = torrent_info_hash(info.filename, info.size);
    return info;
}

// Gives no value only when the announcement cannot be created. An absent directory or a failed
// scan still returns a usable state, with the files found up to then.
std::optional<ShardNodeState> ShardNodeState::create(p2p::PeerId peer_id, std::uint32_t shard_id,
                                                     std::uint32_t total_shards,
                                                     std::uint32_t total_layers,
                                                     std::string model_name,
                                                     std::string cluster_name,
                                                     fs::path shards_dir) {
    // peer_id is read here and moved into the state further down, so this call has to come first.
    auto announcement = ShardAnnouncement::create(peer_id.to_base58(), shard_id, total_shards,
                                                  total_layers, "", std::move(model_name));
    if (!announcement) return std::nullopt;
    ShardNodeState state{
        .announcement = std::move(*announcement),
        .discovery =
            KademliaShardDiscovery::with_expected_shards(std::move(cluster_name), total_shards),
        .listen_addrs = {},
        .shards_dir = std::move(shards_dir),
        .torrent_files = {},
        .loaded_shards = {},
        .downloads = {},
        .peer_id = std::move(peer_id),
        .total_requests = 0,
        .successful_requests = 0,
        .shard_id = shard_id,
        .active_requests = 0,
    };

    const fs::path& dir = state.shards_dir;
    // Tests only that the path exists. If it names something other than a directory, the directory
    // iterator below reports the error.
    if (!metadata_size(dir)) {
        console::out(fmt::format("[TORRENT] Shards directory does not exist: {}", dir.string()));
        return state;
    }

    std::uint32_t primary = 0;
    // These files are found by name with links followed, so a linked primary shard is seeded. The
    // directory scan below is stricter and passes over links.
    for (std::uint32_t n = 0; n < primary_shard_count; ++n) {
        const fs::path path = dir / shard_file_name(n);
        if (!metadata_size(path)) {
            console::out(
                fmt::format("[TORRENT] ⚠️  Primary shard file not found: {}", path.string()));
            continue;
        }
        auto info = create_torrent_file_info(path);
        if (!info) continue;
        console::out(fmt::format("[TORRENT] ✓ Seeding primary shard: {} (hash: {})", info->filename,
                                 first16(info->info_hash)));
        // The key is copied out first because the same call moves *info, and its info_hash with
        // it, into the map.
        std::string key = info->info_hash;
        state.torrent_files.insert_or_assign(std::move(key), std::move(*info));
        ++primary;
    }

    // With an error code the iterator does not throw; a directory that cannot be read is logged,
    // and the primary shards found above stay in the state.
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        console::err(fmt::format("[TORRENT] Failed to scan shards directory: {}", ec.message()));
        return state;
    }
    std::uint32_t additional = 0;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        // An error while stepping ends the scan, and the files found so far are kept.
        if (ec) break;
        const fs::directory_entry& entry = *it;
        std::error_code type_error;
        // The entry itself, not what a link points to, must be a regular file.
        if (!fs::is_regular_file(entry.symlink_status(type_error)) || type_error) continue;
        const fs::path& path = entry.path();
        if (path.extension() != ".gguf") continue;
        const std::string name = path.filename().string();
        bool is_primary = false;
        // Primary names were dealt with above, whether or not their file could be used, so they
        // must not be counted again as additional. The match is on the whole name: shard-4.gguf
        // and shard-10.gguf both count as additional.
        for (std::uint32_t n = 0; n < primary_shard_count; ++n) {
            is_primary = is_primary || name == shard_file_name(n);
        }
        if (is_primary) continue;
        auto info = create_torrent_file_info(path);
        // Names in one directory differ, but lossy decoding can turn two of them into the same
        // text. With equal sizes they then share an info hash, and the first one found is kept.
        if (!info || state.torrent_files.contains(info->info_hash)) continue;
        console::out(fmt::format("[TORRENT] Found additional GGUF file to seed: {} (hash: {})",
                                 info->filename, first16(info->info_hash)));
        std::string key = info->info_hash;
        state.torrent_files.emplace(std::move(key), std::move(*info));
        ++additional;
    }

    console::out(separator);
    console::out("[TORRENT] Torrent seeding complete:");
    console::out(fmt::format("[TORRENT]   Primary shards (0-3): {}/4 seeded", primary));
    console::out(fmt::format("[TORRENT]   Additional files: {} seeded", additional));
    console::out(fmt::format("[TORRENT]   Total files available for seeding: {}",
                             state.torrent_files.size()));
    console::out(separator);
    return state;
}

// ---- ShardNodeState: local shard files and the node's figures ----

bool ShardNodeState::is_shard_loaded(std::uint32_t shard) const {
    return loaded_shards.contains(shard);
}

// Asks loaded_shards only, not the disk. A file lying in the directory is reported as not found
// until load_shard_file or a finished download has registered it.
std::optional<fs::path> ShardNodeState::query_completed_tensor_file(std::uint32_t shard) const {
    const std::string peer = peer_id.to_base58();
    const auto it = loaded_shards.find(shard);
    if (it != loaded_shards.end()) {
        console::out(fmt::format(
            "[TORRENT_QUERY] ✓ Querying completed tensor files for shard {}...", shard));
        console::out(
            fmt::format("[TORRENT_QUERY]   Local Peer ID: {} | Shard ID: {}", peer, shard));
        console::out(fmt::format("[TORRENT_QUERY]   ✓ Found completed tensor file: {}",
                                 it->second.string()));
        console::out("[TORRENT_QUERY]   Status: Ready for parallel inference processing");
        return it->second;
    }
    console::out(fmt::format(
        "[TORRENT_QUERY] ⚠️  Querying completed tensor files for shard {}...", shard));
    console::out(fmt::format("[TORRENT_QUERY]   Local Peer ID: {} | Shard ID: {}", peer, shard));
    console::out(
        fmt::format("[TORRENT_QUERY]   ✗ No completed tensor file found for shard {}", shard));
    console::out("[TORRENT_QUERY]   Status: Shard not yet downloaded or loaded");
    return std::nullopt;
}

// A shard counts as loaded once its path is in loaded_shards. A repeated call returns the recorded
// path without looking at the disk again; a first call needs the file's metadata to be readable
// and gives ShardFileNotFound otherwise.
std::expected<fs::path, ShardError> ShardNodeState::load_shard_file(std::uint32_t shard) {
    const std::string peer = peer_id.to_base58();
    if (const auto it = loaded_shards.find(shard); it != loaded_shards.end()) {
        const std::string path = it->second.string();
        console::out(fmt::format("[TENSOR_LOAD] ✓ Shard {} already loaded from: {}", shard, path));
        console::out(fmt::format("[TENSOR_LOAD]   Local Peer ID: {} | Shard ID: {} | Path: {}",
                                 peer, shard, path));
        console::out("[TENSOR_LOAD]   Status: Ready for parallel inference processing");
        return it->second;
    }
    const fs::path path = shards_dir / shard_file_name(shard);
    const auto size = metadata_size(path);
    if (!size) return std::unexpected(shard_errors::ShardFileNotFound{path});

    console::out(
        fmt::format("[TENSOR_LOAD] 📦 Loading tensor file for shard {} (next in queue for parallel "
                    "inference)...",
                    shard));
    console::out(fmt::format("[TENSOR_LOAD]   Local Peer ID: {} | Shard ID: {} | Path: {}", peer,
                             shard, path.string()));
    // An empty file is accepted like any other; only its size line is left out.
    if (*size != 0)
        console::out(fmt::format("[TENSOR_LOAD]   File size: {}", shard_size_text(*size)));
    console::out("[TENSOR_LOAD]   Status: Reading tensor file metadata...");
    console::out("[TENSOR_LOAD]   Progress: [████████████████████] 100%");
    console::out(
        fmt::format("[TENSOR_LOAD]   ✓ Tensor file loaded successfully for shard {}", shard));
    console::out(fmt::format(
        "[TENSOR_LOAD]   Local Peer ID: {} | Shard ID: {} | Ready for parallel inference", peer,
        shard));
    loaded_shards.insert_or_assign(shard, path);
    return path;
}

// An address already known is not added twice. The announcement carries the first address learned,
// so later ones are kept in the list without changing it. front() has an element to return because
// addr is in the list by then.
void ShardNodeState::update_listen_addr(const p2p::Multiaddr& addr) {
    if (std::find(listen_addrs.begin(), listen_addrs.end(), addr) == listen_addrs.end()) {
        listen_addrs.push_back(addr);
    }
    announcement.multiaddr = listen_addrs.front().to_string();
}

p2p::kad::Record ShardNodeState::create_announcement_record() const {
    return discovery.create_announcement_record(announcement);
}

void ShardNodeState::complete_request(bool success) {
    // The test keeps a surplus call from taking the count below zero. The new count is then copied
    // into the announcement, so the next record made from it shows the current load.
    if (active_requests > 0) --active_requests;
    if (success) ++successful_requests;
    announcement.capabilities.active_requests = active_requests;
}

std::string ShardNodeState::get_status_string() const {
    // The last pair is successful requests out of all requests, so "7/9 total" means that 7 of 9
    // succeeded.
    return fmt::format("Shard {} (layers {}-{}) | Requests: {}/{} active, {}/{} total", shard_id,
                       announcement.layer_start, announcement.layer_end, active_requests,
                       announcement.capabilities.max_concurrent, successful_requests,
                       total_requests);
}

// ---- ShardNodeState: the exchange ----

std::vector<const TorrentFileInfo*> ShardNodeState::get_torrent_file_list() const {
    // The pointers lead into torrent_files itself, so they hold only while those entries stay in
    // the map.
    std::vector<const TorrentFileInfo*> files;
    files.reserve(torrent_files.size());
    for (const auto& [hash, info] : torrent_files) files.push_back(&info);
    return files;
}

// Finds the info hash by file name among the files this node already has. Failing that, it uses
// the hash of the name alone, which differs from torrent_info_hash because no size goes into it.
std::string ShardNodeState::start_download(std::uint32_t shard, p2p::PeerId source) {
    const std::string filename = shard_file_name(shard);
    std::string info_hash;
    for (const auto& [hash, info] : torrent_files) {
        if (info.filename == filename) {
            info_hash = info.info_hash;
            break;
        }
    }
    if (info_hash.empty()) info_hash = sha256_hex(p2p::as_bytes(filename));
    return start_download(shard, std::move(source), std::move(info_hash));
}

std::string ShardNodeState::start_download(std::uint32_t shard, p2p::PeerId source,
                                           std::string info_hash) {
    const std::string filename = shard_file_name(shard);
    const fs::path target = shards_dir / filename;
    // A second request for the same hash leaves the running download as it is, with its source
    // peer and the pieces it holds, and returns the hash as if it had just started.
    if (downloads.contains(info_hash)) return info_hash;

    DownloadState download;
    download.source_peer = std::move(source);
    download.info_hash = info_hash;
    download.filename = filename;
    download.target_path = target;
    downloads.emplace(info_hash, std::move(download));
    console::out(fmt::format("[TORRENT] 📥 Started download for shard {} (info_hash: {})", shard,
                             first16(info_hash)));
    console::out(fmt::format("[TORRENT]   Target: {}", target.string()));
    console::out("[TORRENT]   Status: Requesting metadata from peer...");
    return info_hash;
}

// An empty optional means the pieces are not all in yet, and a path means the file is in place.
// After an error the entry stays in downloads, so the check can be made again. found must not be
// used after the registration, which erases its entry.
std::expected<std::optional<fs::path>, ShardError> ShardNodeState::check_download_complete(
    const std::string& info_hash) {
    const auto found = downloads.find(info_hash);
    if (found == downloads.end()) return std::unexpected(shard_errors::DownloadNotFound{info_hash});
    auto written = write_completed_download(found->second);
    if (written && *written) register_completed_download(info_hash);
    return written;
}

namespace {

// Verifies the pieces held in memory; false after printing the first fault.
bool verify_pieces_in_memory(const DownloadState& download) {
    // The caller must have checked that metadata is set; write_completed_download does so before
    // it gets here.
    const TorrentMetadata& metadata = *download.metadata;
    for (const auto& [index, bytes] : download.piece_data) {
        // This test has to come before the lookup in metadata.pieces below, which does not check
        // its index.
        if (index >= metadata.pieces.size()) {
            console::err(fmt::format("[TORRENT] ✗ Invalid piece_index {} in download", index));
            return false;
        }
        const std::string actual = sha256_hex(bytes);
        const std::string& expected = metadata.pieces[index];
        if (actual != expected) {
            console::err(fmt::format(
                "[TORRENT] ✗ Piece {} hash mismatch during assembly! Expected: {}, Got: {}", index,
                first16(expected), first16(actual)));
            return false;
        }
    }
    // Every index is below the piece count and unique, so fewer entries than hashes means a
    // hole: `pieces_received` counted a piece twice. Assembling would drop that slice from the
    // middle of the file and still report success.
    if (download.piece_data.size() < metadata.pieces.size()) {
        // Runs from 0 upwards, so the lowest gap is the one printed.
        for (std::uint64_t index = 0; index < metadata.pieces.size(); ++index) {
            if (!download.piece_data.contains(index)) {
                console::err(fmt::format("[TORRENT] ✗ Piece {} missing from download", index));
                break;
            }
        }
        return false;
    }
    return true;
}

// The threads that read a part file back to verify it, at most: half the cores, up to 8. The
// file is mostly in the page cache then, so hashing, not the disk, sets the pace.
const std::uint64_t verify_threads =
    std::clamp<std::uint64_t>(std::thread::hardware_concurrency() / 2, 1, 8);

// Verifies the pieces held in the part file, reading them back with positional reads on a
// few threads; false after printing the fault of the lowest piece index that has one.
bool verify_pieces_on_disk(const DownloadState& download, int fd) {
    const TorrentMetadata& metadata = *download.metadata;
    const std::uint64_t count = metadata.pieces.size();
    // A flag set beyond the last known piece means a piece that the metadata does not list. When
    // the flags are no longer than the piece list, this loop does not run.
    for (std::uint64_t index = count; index < download.pieces_on_disk.size(); ++index) {
        if (download.pieces_on_disk[index]) {
            console::err(fmt::format("[TORRENT] ✗ Invalid piece_index {} in download", index));
            return false;
        }
    }
    // All gaps are ruled out before any thread starts, so nothing is read from parts of the file
    // that were not filled.
    for (std::uint64_t index = 0; index < count; ++index) {
        if (index >= download.pieces_on_disk.size() || !download.pieces_on_disk[index]) {
            console::err(fmt::format("[TORRENT] ✗ Piece {} missing from download", index));
            return false;
        }
    }
    // Each thread writes only the elements whose index it drew, so the results need no lock.
    std::vector<std::string> actual(count);
    std::atomic<std::uint64_t> next{0};
    const auto work = [&] {
        std::vector<std::uint8_t> bytes;  // one buffer for all the pieces a thread reads
        // next hands every index to exactly one thread, and a thread that finishes early simply
        // draws more.
        for (std::uint64_t i = next++; i < count; i = next++) {
            const std::uint64_t offset = i * metadata.piece_size;
            // The last piece may be shorter: a file of 10 bytes in pieces of 4 has offsets 0, 4
            // and 8 and lengths 4, 4 and 2. The inner min keeps the unsigned subtraction from
            // wrapping when an offset lies past the end of the file; the length is then 0.
            const std::uint64_t length = std::min(
                metadata.piece_size, metadata.file_size - std::min(offset, metadata.file_size));
            bytes.resize(length);
            std::uint64_t done = 0;
            while (done < length) {
                // pread is given its offset with each call and leaves the descriptor's own
                // position alone, so the threads can share fd.
                const ssize_t n = ::pread(fd, bytes.data() + done, length - done,
                                          static_cast<off_t>(offset + done));
                if (n < 0 && errno == EINTR) continue;
                // The end of the file or a read error leaves the piece short. The bytes that were
                // read are hashed all the same, and the comparison below reports the mismatch.
                if (n <= 0) break;
                done += static_cast<std::uint64_t>(n);
            }
            bytes.resize(done);
            actual[i] = sha256_hex(bytes);
        }
    };
    {
        // Leaving this block joins the threads, so actual is complete before it is compared.
        std::vector<std::jthread> threads;
        // One helper for every 16 pieces, with the caller as a further worker: 40 pieces ask for 2
        // helpers, fewer than 16 for none. verify_threads is at least 1, so the subtraction cannot
        // wrap.
        const std::uint64_t extra = std::min<std::uint64_t>(count / 16, verify_threads - 1);
        for (std::uint64_t t = 0; t < extra; ++t) threads.emplace_back(work);
        work();
    }
    for (std::uint64_t index = 0; index < count; ++index) {
        if (actual[index] != metadata.pieces[index]) {
            console::err(fmt::format(
                "[TORRENT] ✗ Piece {} hash mismatch during assembly! Expected: {}, Got: {}", index,
                first16(metadata.pieces[index]), first16(actual[index])));
            return false;
        }
    }
    return true;
}

// Cuts the part file to the file's size, flushes it and renames it over `target`.
std::expected<void, std::error_code> finish_part_file(int fd, const fs::path& part,
                                                      const fs::path& target,
                                                      std::uint64_t file_size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno_code());
    // Only cuts; a file that is shorter than file_size is not extended here.
    if (static_cast<std::uint64_t>(st.st_size) > file_size &&
        ::ftruncate(fd, static_cast<off_t>(file_size)) != 0) {
        return std::unexpected(errno_code());
    }
    // The data and the new length must be on disk before the file takes the target's name.
    if (::fsync(fd) != 0) return std::unexpected(errno_code());
    // Needs the part file and the target on the same file system. The descriptor stays valid after
    // the rename and is closed by the caller.
    if (::rename(part.c_str(), target.c_str()) != 0) return std::unexpected(errno_code());
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

}  // namespace

std::expected<std::optional<fs::path>, ShardError> ShardNodeState::write_completed_download(
    const DownloadState& download) const {
    // An unfinished download is not an error and gives an empty optional. pieces_received is only
    // a count, which is why the checks below look at every index.
    if (!download.metadata || download.pieces_received < download.metadata->pieces.size()) {
        return std::optional<fs::path>{};
    }
    const TorrentMetadata& metadata = *download.metadata;
    const std::uint64_t piece_count = metadata.pieces.size();
    const std::string identity = fmt::format(
        "[TORRENT]   Local Peer ID: {} | Source Peer ID: {} | Info Hash: {}", peer_id.to_base58(),
        source_peer_debug(download.source_peer), first16(download.info_hash));

    console::out("[TORRENT] ✓✓✓ All pieces downloaded, verifying hashes before assembly ✓✓✓");
    console::out(identity);
    console::out(fmt::format("[TORRENT]   File: {} | Pieces: {}/{}",
                             escaped_text(download.filename), download.pieces_received,
                             piece_count));

    int part_fd = -1;
    // Refers to part_fd instead of copying it, so it closes the descriptor that is opened later,
    // on every way out of the function. The value -1 means there is nothing to close.
    struct Closer {
        int& fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{part_fd};
    std::size_t entries = download.piece_data.size();
    if (download.part_file) {
        // Opened for writing as well, because finish_part_file may have to shorten the file
        // through this descriptor.
        part_fd = ::open(download.part_file->c_str(), O_RDWR | O_CLOEXEC);
        if (part_fd < 0) {
            console::err(fmt::format("[TORRENT] ✗ Cannot read {}: {}", download.part_file->string(),
                                     errno_code().message()));
            // The caller sees the same error as for a failed hash; the system's reason appears
            // only on the console.
            return std::unexpected(shard_errors::CorruptedPieces{});
        }
        if (!verify_pieces_on_disk(download, part_fd)) {
            return std::unexpected(shard_errors::CorruptedPieces{});
        }
        entries = static_cast<std::size_t>(
            std::count(download.pieces_on_disk.begin(), download.pieces_on_disk.end(), true));
    } else if (!verify_pieces_in_memory(download)) {
        return std::unexpected(shard_errors::CorruptedPieces{});
    }

    console::out(fmt::format("[TORRENT] ✓ All pieces verified, assembling file: {}",
                             escaped_text(download.filename)));
    console::out(identity);
    console::out(fmt::format("[TORRENT]   File size: {} | Pieces: {} pieces",
                             shard_size_text(metadata.file_size), entries));
    console::out("[TORRENT]   Status: Sorting and concatenating pieces...");

    const auto assembly_progress = [&](std::size_t position) {
        // Prints at roughly every tenth of the pieces. With 25 entries the step is 2, and the
        // first line reads 4% (1/25). Requiring more than 10 entries keeps the divisor from being
        // zero.
        if (entries > 10 && position % (entries / 10) == 0) {
            console::out(fmt::format("[TORRENT]   Assembly progress: {}% ({}/{})",
                                     (position + 1) * 100 / entries, position + 1, entries));
        }
    };
    // In memory the pieces are concatenated; in the part file they already lie in order.
    p2p::Bytes file;
    if (download.part_file) {
        // Nothing is copied in this case; the loop only prints the same progress lines.
        for (std::size_t position = 0; position < entries; ++position) assembly_progress(position);
    } else {
        std::uint64_t total_bytes = 0;
        for (const auto& [index, bytes] : download.piece_data) total_bytes += bytes.size();
        // Sized by the pieces actually held, never by the peer's `file_size`.
        file.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(total_bytes, metadata.file_size)));
        std::size_t position = 0;
        for (const auto& [index, bytes] : download.piece_data) {  // ascending index
            // Bytes beyond file_size are dropped: with a size of 10 and three pieces of 4 the room
            // is 10, 6 and 2, so the last piece gives 2 bytes. The inner min keeps the subtraction
            // from wrapping.
            const std::uint64_t room =
                metadata.file_size - std::min<std::uint64_t>(file.size(), metadata.file_size);
            file.insert(file.end(), bytes.begin(),
                        bytes.begin() + static_cast<std::ptrdiff_t>(
                                            std::min<std::uint64_t>(bytes.size(), room)));
            assembly_progress(position++);
        }
    }

    console::out("[TORRENT]   Status: Writing file to disk...");
    const fs::path target = download.target_path;
    // The directory must exist before either way of saving, since both end in a rename into it.
    if (target.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return std::unexpected(shard_errors::CreateDirectoryFailed{ec});
    }
    // Both ways replace the target by a rename: the part file is renamed itself, and the pieces
    // from memory go through a temporary file first.
    const auto written = download.part_file ? finish_part_file(part_fd, *download.part_file, target,
                                                               metadata.file_size)
                                            : write_file_replacing(target, file);
    if (!written) return std::unexpected(shard_errors::WriteFailed{written.error()});
    console::out(fmt::format("[TORRENT] ✓✓✓ File saved successfully: {} ✓✓✓", target.string()));
    console::out(identity);
    return std::optional<fs::path>(target);
}

void ShardNodeState::register_completed_download(const std::string& info_hash) {
    const auto found = downloads.find(info_hash);
    if (found == downloads.end()) return;
    const DownloadState& download = found->second;
    // A name that is not of the form shard-{n}.gguf registers no shard, but its download entry is
    // still removed below.
    if (const auto shard = shard_number_of(download.filename)) {
        // Replaces the path of a shard that was loaded before, so later calls use the new file.
        loaded_shards.insert_or_assign(*shard, download.target_path);
        console::out(fmt::format("[TORRENT] ✓ Tensor file registered for shard {}: {}", *shard,
                                 download.target_path.string()));
        console::out(fmt::format(
            "[TORRENT]   Local Peer ID: {} | Shard ID: {} | Ready for parallel inference",
            peer_id.to_base58(), *shard));
    }
    // Comes last because download refers to the entry erased here.
    downloads.erase(found);
}

}  // namespace varnel
