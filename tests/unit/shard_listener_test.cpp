/*
 * Checks the shard node's state inside the test process: the scan for files to seed, loading of
 * local shard files, the JSON form of torrent messages, and downloads from first request to
 * finished file. Most tests build a state with make_state in a temporary directory, run one
 * operation under captured() and compare the printed lines exactly. Download tests go through
 * start, then fill_download, which plays the part of the network driver, then
 * check_download_complete, which verifies, assembles and registers the file. Writes that must fail
 * run in a forked child, because they change the rights or limits of the whole process.
 */
#include "varnel/shard_listener.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "p2p/core/sha256.hpp"
#include "varnel/console.hpp"
#include "varnel/json.hpp"
#include "varnel/utf8.hpp"

namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
using varnel::DownloadState;
using varnel::ShardNodeState;
using varnel::TorrentMessage;
using varnel::TorrentMetadata;

// The scan test relies on the exact contents of this directory, down to the size of extra.gguf, so
// a change to the fixture changes the expected hashes and counts.
const fs::path seed_fixture = fs::path(VARNEL_FIXTURES_DIR) / "shards-seed";
const std::string separator =
    "[TORRENT] ═══════════════════════════════════════════════════════════════════════════";

// The two streams are kept apart so that a test can check where a line went as well as what it
// says.
struct Output {
    std::vector<std::string> out;
    std::vector<std::string> err;
};

// getline drops the line ends and yields no extra entry after a final newline, so empty text gives
// an empty list. Tests use that to assert that nothing was printed.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs `fn` with standard output and standard error captured, line by line.
Output captured(const std::function<void()>& fn) {
    // GoogleTest allows one capture per stream at a time, so captured() must not be nested.
    // make_state and start call it themselves and therefore cannot be used inside a captured
    // function.
    CaptureStdout();
    CaptureStderr();
    fn();
    // Text still held back by the console must come out before the capture ends, or it would be
    // missing here and turn up in a later one.
    varnel::console::flush();
    Output o;
    o.out = split_lines(GetCapturedStdout());
    o.err = split_lines(GetCapturedStderr());
    return o;
}

// Two lower-case digits per byte, 64 in all. This is the form in which piece hashes are compared,
// and the comparison heeds upper and lower case.
std::string sha_hex(std::string_view bytes) {
    const auto digest = p2p::sha256(p2p::as_bytes(bytes));
    std::string out;
    for (std::uint8_t b : digest) out += fmt::format("{:02x}", b);
    return out;
}

p2p::Bytes bytes_of(std::string_view text) {
    return p2p::Bytes(text.begin(), text.end());
}

void write_file(const fs::path& path, std::string_view content) {
    // Replaces an existing file but does not create directories, so the parent must exist.
    std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, so a comparison with known content fails
// for a missing file too.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh directory, removed with its contents (writable again first) at the end.
class TempDir {
  public:
    TempDir() {
        // mkdtemp writes the chosen name over the six X's, which is why it needs a string of its
        // own that can be changed.
        std::string pattern = (fs::temp_directory_path() / "shard-listener-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
        // mkdtemp gives the directory to its owner alone (0700). This opens it for reading and
        // entering by other users.
        fs::permissions(path_, fs::perms(0755));
    }
    ~TempDir() {
        // The error_code forms are used throughout so that a failed clean-up cannot throw out of
        // the destructor.
        std::error_code ec;
        // Entries can be removed only from a writable directory, and a test may have left this one
        // at 0555. The directories below it get the same treatment before remove_all.
        fs::permissions(path_, fs::perms(0755), ec);
        for (auto& entry : fs::recursive_directory_iterator(path_, ec)) {
            if (entry.is_directory(ec)) fs::permissions(entry.path(), fs::perms(0755), ec);
        }
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Both ids are new in every run, so expected lines must be put together from them and cannot be
// fixed text.
const p2p::PeerId local_peer = p2p::PeerId::random();
const p2p::PeerId remote_peer = p2p::PeerId::random();

// All states share 4 shards and 32 layers, hence 8 layers per shard: shard 1 has 8-16. Creating
// the state scans `dir` and prints the result, which is swallowed unless the caller passes
// `output`.
ShardNodeState make_state(const fs::path& dir, std::uint32_t shard = 1, Output* output = nullptr) {
    // The optional gives the lambda a place to put the state, which is then moved out to the
    // caller.
    std::optional<ShardNodeState> state;
    const auto o = captured([&] {
        state = ShardNodeState::create(local_peer, shard, 4, 32, "llama-8b", "cluster-a", dir);
    });
    if (output) *output = o;
    EXPECT_TRUE(state.has_value());
    return std::move(*state);
}

// ---- info hash, records, scan ----

TEST(ShardListener, InfoHash) {
    // The hash depends on both name and size: "abc" with 0 bytes and with 1 byte must differ. The
    // file's content does not enter into it.
    struct Case {
        const char* name;
        std::uint64_t size;
        const char* hash;
    };
    const Case cases[] = {
        {"abc", 0, "4b5c6fd314d0d83d29a1e129033092289834a2b50da22f2c0f74177dc3e7525e"},
        {"abc", 1, "b02182b7d683e5925f77054403e9338d22ec1d0ff031867c01953fed4d89a596"},
        {"shard-0.gguf", 4, "ebfce66cd1aebaf16fbf28eb29f0c1ae748993b1ffa83858fc9e0381507f56a3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(varnel::torrent_info_hash(c.name, c.size), c.hash) << c.name << " " << c.size;
    }

    TempDir dir;
    // An empty file of this name must lead to the same hash as the first case, which ties the
    // record made from disk to the plain function.
    write_file(dir.path() / "abc", "");
    const auto info = ShardNodeState::create_torrent_file_info(dir.path() / "abc");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(*info, (varnel::TorrentFileInfo{cases[0].hash, "abc", 0}));
    // A directory path with a trailing separator still names its last component.
    fs::create_directory(dir.path() / "sub");
    EXPECT_EQ(ShardNodeState::create_torrent_file_info(dir.path().string() + "/sub/")->filename,
              "sub");
    EXPECT_FALSE(ShardNodeState::create_torrent_file_info(dir.path() / "missing").has_value());
    // The root directory has no last component and so no name to describe. It gives no record,
    // just like a missing file.
    EXPECT_FALSE(ShardNodeState::create_torrent_file_info("/").has_value());
    // A name that is not UTF-8 is described with U+FFFD in its place.
    write_file(dir.path() / "bad-\xFF.gguf", "x");
    EXPECT_EQ(ShardNodeState::create_torrent_file_info(dir.path() / "bad-\xFF.gguf")->filename,
              "bad-\xEF\xBF\xBD.gguf");
}

// The scan looks for the shard files 0 to 3 by name first and then lists the directory for other
// .gguf files. The order of the expected lines fixes that order.
TEST(ShardListener, SeedingScanOfTheFixture) {
    Output o;
    const auto state = make_state(seed_fixture, 1, &o);
    const std::string dir = seed_fixture.string();
    // The 17 is the size of extra.gguf in bytes and goes into its hash. Only the first 16 digits
    // are printed, while torrent_files is keyed by the whole hash.
    const std::string extra_hash = varnel::torrent_info_hash("extra.gguf", 17);
    const std::vector<std::string> expected = {
        "[TORRENT] ✓ Seeding primary shard: shard-0.gguf (hash: ebfce66cd1aebaf1)",
        "[TORRENT] ⚠️  Primary shard file not found: " + dir + "/shard-1.gguf",
        "[TORRENT] ⚠️  Primary shard file not found: " + dir + "/shard-2.gguf",
        "[TORRENT] ⚠️  Primary shard file not found: " + dir + "/shard-3.gguf",
        "[TORRENT] Found additional GGUF file to seed: extra.gguf (hash: " +
            extra_hash.substr(0, 16) + ")",
        separator,
        "[TORRENT] Torrent seeding complete:",
        "[TORRENT]   Primary shards (0-3): 1/4 seeded",
        "[TORRENT]   Additional files: 1 seeded",
        "[TORRENT]   Total files available for seeding: 2",
        separator,
    };
    EXPECT_EQ(o.out, expected);
    EXPECT_TRUE(o.err.empty());
    // notes.GGUF (upper-case extension) and the directory x.gguf are not seeded; shard-0.gguf
    // is not counted twice.
    ASSERT_EQ(state.torrent_files.size(), 2u);
    EXPECT_EQ(state.torrent_files.at(extra_hash).filename, "extra.gguf");
    EXPECT_EQ(state.get_torrent_file_list().size(), 2u);
}

// None of these cases may stop the state from being created: make_state expects one each time,
// just with nothing to seed.
TEST(ShardListener, SeedingScanFailures) {
    TempDir dir;
    const fs::path missing = dir.path() / "missing";
    Output o;
    make_state(missing, 1, &o);
    // A missing directory ends the scan with this single line, without a warning for each shard.
    EXPECT_EQ(o.out, (std::vector<std::string>{"[TORRENT] Shards directory does not exist: " +
                                               missing.string()}));
    EXPECT_TRUE(o.err.empty());

    // A "directory" that is a file: four warnings, the listing error on stderr, no summary.
    const fs::path file = dir.path() / "plain-file";
    write_file(file, "x");
    const auto state = make_state(file, 1, &o);
    ASSERT_EQ(o.out.size(), 4u);
    EXPECT_EQ(o.out[3],
              "[TORRENT] ⚠️  Primary shard file not found: " + file.string() + "/shard-3.gguf");
    EXPECT_EQ(
        o.err,
        (std::vector<std::string>{"[TORRENT] Failed to scan shards directory: Not a directory"}));
    EXPECT_TRUE(state.torrent_files.empty());

    // A link named like a shard file is not a regular file of the listing.
    const fs::path links = dir.path() / "links";
    fs::create_directory(links);
    write_file(dir.path() / "target.bin", "data");
    fs::create_symlink(dir.path() / "target.bin", links / "linked.gguf");
    make_state(links, 1, &o);
    // The summary closes with the additional files, the total and a separator, so the line wanted
    // is third from the end. Counting from the back makes the number of warnings before it
    // irrelevant.
    EXPECT_EQ(o.out[o.out.size() - 3], "[TORRENT]   Additional files: 0 seeded");
}

// Follows the counters, the listen addresses and the announcement built from them, and ends with
// the record that is published.
TEST(ShardListener, StateFiguresAndRecord) {
    TempDir dir;
    auto state = make_state(dir.path(), 1);
    EXPECT_EQ(state.get_status_string(), "Shard 1 (layers 8-16) | Requests: 0/4 active, 0/0 total");
    EXPECT_EQ(state.discovery.expected_shards(), 4u);
    EXPECT_EQ(state.announcement.peer_id, local_peer.to_base58());
    EXPECT_EQ(state.announcement.multiaddr, "");

    state.complete_request(true);  // at 0: stays 0, still counts the success
    EXPECT_EQ(state.active_requests, 0u);
    EXPECT_EQ(state.successful_requests, 1u);
    // The counters are set by hand as if requests were running. The failed completion takes active
    // from 3 to 2 and leaves 1 success out of 5, which gives "2/4 active, 1/5 total".
    state.active_requests = 3;
    state.total_requests = 5;
    state.complete_request(false);
    EXPECT_EQ(state.active_requests, 2u);
    // The announcement holds its own copy of the active count, which must move along with the
    // state's or other nodes would see an old load.
    EXPECT_EQ(state.announcement.capabilities.active_requests, 2u);
    EXPECT_EQ(state.get_status_string(), "Shard 1 (layers 8-16) | Requests: 2/4 active, 1/5 total");

    const auto first = p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/4001/quic-v1").value();
    const auto second = p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/4001").value();
    state.update_listen_addr(first);
    state.update_listen_addr(second);
    // Reporting an address a second time must not list it twice.
    state.update_listen_addr(first);
    EXPECT_EQ(state.listen_addrs, (std::vector<p2p::Multiaddr>{first, second}));
    EXPECT_EQ(state.announcement.multiaddr, "/ip4/127.0.0.1/udp/4001/quic-v1");

    // The key holds the cluster name and the shard number, so each shard of a cluster has a key of
    // its own. The value must decode to exactly the announcement that the state holds.
    const auto record = state.create_announcement_record();
    EXPECT_EQ(std::string(record.key.begin(), record.key.end()),
              "/llama-cluster/cluster-a/shard/1");
    const auto decoded = varnel::ShardAnnouncement::from_bytes(record.value);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, state.announcement);

    // Layers cannot be divided among zero shards, so no state is created.
    EXPECT_FALSE(ShardNodeState::create(local_peer, 0, 0, 32, "m", "c", dir.path()).has_value());
}

// ---- local shard files ----

TEST(ShardListener, LoadShardFile) {
    TempDir dir;
    auto state = make_state(dir.path(), 1);
    const std::string peer = local_peer.to_base58();
    // 500000 / 1048576 is about 0.477, printed as "0.48 MB". The empty shard 2 loads as well but
    // gets no size line.
    write_file(dir.path() / "shard-1.gguf", std::string(500000, 'x'));
    write_file(dir.path() / "shard-2.gguf", "");
    {
        std::ofstream(dir.path() / "shard-3.gguf");
        // Resizing sets the length to 2 GiB without writing the data, so the GB form can be tested
        // at little cost in disk space.
        fs::resize_file(dir.path() / "shard-3.gguf", 2147483648ull);  // sparse
    }
    // Builds the expected output of a successful load. The size line is the only part that may be
    // absent, and nullopt leaves it out.
    auto load_lines = [&](std::uint32_t s, std::optional<std::string> size_line) {
        const std::string path = (dir.path() / varnel::shard_file_name(s)).string();
        std::vector<std::string> lines = {
            fmt::format("[TENSOR_LOAD] 📦 Loading tensor file for shard {} (next in queue for "
                        "parallel inference)...",
                        s),
            fmt::format("[TENSOR_LOAD]   Local Peer ID: {} | Shard ID: {} | Path: {}", peer, s,
                        path)};
        if (size_line) lines.push_back("[TENSOR_LOAD]   File size: " + *size_line);
        lines.push_back("[TENSOR_LOAD]   Status: Reading tensor file metadata...");
        lines.push_back("[TENSOR_LOAD]   Progress: [████████████████████] 100%");
        lines.push_back(
            fmt::format("[TENSOR_LOAD]   ✓ Tensor file loaded successfully for shard {}", s));
        lines.push_back(fmt::format(
            "[TENSOR_LOAD]   Local Peer ID: {} | Shard ID: {} | Ready for parallel inference", peer,
            s));
        return lines;
    };
    struct Case {
        std::uint32_t shard;
        std::optional<std::string> size_line;
    };
    const Case cases[] = {{1, "0.48 MB"}, {2, std::nullopt}, {3, "2.00 GB (2048.00 MB)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shard);
        // A default-made expected already holds a value, an empty path, so has_value() alone
        // proves little. The comparison of the path below shows that the call really delivered
        // one.
        std::expected<fs::path, varnel::ShardError> loaded;
        const auto o = captured([&] { loaded = state.load_shard_file(c.shard); });
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ(*loaded, dir.path() / varnel::shard_file_name(c.shard));
        EXPECT_EQ(o.out, load_lines(c.shard, c.size_line));
        EXPECT_TRUE(state.is_shard_loaded(c.shard));
    }

    // Missing: the error, no output, nothing changes.
    std::expected<fs::path, varnel::ShardError> missing;
    // The file is looked for before anything is printed or recorded, so a failed load leaves
    // neither output nor a loaded shard behind.
    auto o = captured([&] { missing = state.load_shard_file(0); });
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(),
              "Shard file not found: " + (dir.path() / "shard-0.gguf").string());
    EXPECT_TRUE(o.out.empty());
    EXPECT_FALSE(state.is_shard_loaded(0));

    // Already loaded, file deleted since: the stored path all the same.
    fs::remove(dir.path() / "shard-1.gguf");
    std::expected<fs::path, varnel::ShardError> again;
    o = captured([&] { again = state.load_shard_file(1); });
    ASSERT_TRUE(again.has_value());
    const std::string path1 = (dir.path() / "shard-1.gguf").string();
    EXPECT_EQ(
        o.out,
        (std::vector<std::string>{
            "[TENSOR_LOAD] ✓ Shard 1 already loaded from: " + path1,
            fmt::format("[TENSOR_LOAD]   Local Peer ID: {} | Shard ID: 1 | Path: {}", peer, path1),
            "[TENSOR_LOAD]   Status: Ready for parallel inference processing"}));

    std::optional<fs::path> query;
    // The query reads the same record as the load, so it still names shard 1's path although the
    // file has been deleted.
    o = captured([&] { query = state.query_completed_tensor_file(1); });
    EXPECT_EQ(query, dir.path() / "shard-1.gguf");
    EXPECT_EQ(o.out, (std::vector<std::string>{
                         "[TORRENT_QUERY] ✓ Querying completed tensor files for shard 1...",
                         "[TORRENT_QUERY]   Local Peer ID: " + peer + " | Shard ID: 1",
                         "[TORRENT_QUERY]   ✓ Found completed tensor file: " + path1,
                         "[TORRENT_QUERY]   Status: Ready for parallel inference processing"}));
    o = captured([&] { query = state.query_completed_tensor_file(0); });
    EXPECT_EQ(query, std::nullopt);
    EXPECT_EQ(o.out, (std::vector<std::string>{
                         "[TORRENT_QUERY] ⚠️  Querying completed tensor files for shard 0...",
                         "[TORRENT_QUERY]   Local Peer ID: " + peer + " | Shard ID: 0",
                         "[TORRENT_QUERY]   ✗ No completed tensor file found for shard 0",
                         "[TORRENT_QUERY]   Status: Shard not yet downloaded or loaded"}));
}

// GB appears from exactly 1073741824 bytes on. One byte less is still shown in MB and rounds up to
// "1024.00 MB", so the unit depends on the byte count and not on the rounded figure.
TEST(ShardListener, SizeTexts) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {0, "0.00 MB"},
        {500000, "0.48 MB"},
        {1048576, "1.00 MB"},
        {1073741823, "1024.00 MB"},  // just under 1 GiB stays in MB
        {1073741824, "1.00 GB (1024.00 MB)"},
        {2147483648ull, "2.00 GB (2048.00 MB)"},
    };
    for (const auto& c : cases) EXPECT_EQ(varnel::shard_size_text(c.bytes), c.text) << c.bytes;
}

// ---- messages ----

TEST(ShardListener, TorrentMessageJson) {
    TorrentMetadata metadata{"h", "shard-0.gguf", 3, 2, {"aa", "bb"}, {"x"}};
    struct Case {
        TorrentMessage message;
        std::string text;
    };
    // Every case is checked in both directions. The checks below refer to the entries 0 and 4 by
    // index, so new cases belong at the end.
    const Case cases[] = {
        {{TorrentMessage::RequestPiece{"h", 7}},
         R"({"RequestPiece":{"info_hash":"h","piece_index":7}})"},
        {{TorrentMessage::PieceData{"h", 1, {0, 255, 7}}},
         R"({"PieceData":{"info_hash":"h","piece_index":1,"data":[0,255,7]}})"},
        {{TorrentMessage::RequestMetadata{"h"}}, R"({"RequestMetadata":{"info_hash":"h"}})"},
        {{TorrentMessage::Metadata{metadata}},
         R"({"Metadata":{"metadata":{"info_hash":"h","filename":"shard-0.gguf","file_size":3,)"
         R"("piece_size":2,"pieces":["aa","bb"],"announce":["x"]}}})"},
        {{TorrentMessage::ListFiles{}}, R"("ListFiles")"},
        {{TorrentMessage::FileList{{{"h", "shard-0.gguf", 3}}}},
         R"({"FileList":{"files":[{"info_hash":"h","filename":"shard-0.gguf","size":3}]}})"},
        {{TorrentMessage::Refused{"h", "unknown info hash"}},
         R"({"Refused":{"info_hash":"h","reason":"unknown info hash"}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.message.to_json(), c.text);
        EXPECT_EQ(TorrentMessage::from_json(c.text), c.message) << c.text;
    }
    // Keys of a record in any order, unknown keys skipped, the object form of ListFiles.
    EXPECT_EQ(
        TorrentMessage::from_json(R"({"RequestPiece":{"piece_index":7,"x":1,"info_hash":"h"}})"),
        cases[0].message);
    EXPECT_EQ(TorrentMessage::from_json(R"({"ListFiles":null})"), cases[4].message);
    // What must be refused: unknown kinds, missing fields, two kinds in one object, a byte value
    // of 256, a body where ListFiles allows only null, and input that is no message at all.
    for (const char* bad :
         {R"({"Ping":{}})", R"("Ping")", R"("RequestPiece")",
          R"({"RequestPiece":{"info_hash":"h","piece_index":1},"ListFiles":null})",
          R"({"PieceData":{"info_hash":"h","piece_index":1,"data":[256]}})",
          R"({"RequestPiece":{"info_hash":"h"}})", R"({"ListFiles":{}})",
          R"({"Refused":{"info_hash":"h"}})", "{}", "[]", ""}) {
        EXPECT_FALSE(TorrentMessage::from_json(bad).has_value()) << bad;
    }
}

// ---- downloads ----

// A download of `content` cut into pieces of `piece_size`, with its metadata and every piece
// stored as a driver would store them.
DownloadState& fill_download(ShardNodeState& state, const std::string& hash,
                             const std::string& content, std::size_t piece_size) {
    // The download must have been started already, as at() throws for an unknown hash. The
    // returned reference ends with the entry, which a successful check_download_complete removes.
    DownloadState& d = state.downloads.at(hash);
    TorrentMetadata m;
    m.info_hash = hash;
    m.filename = d.filename;
    m.file_size = content.size();
    m.piece_size = piece_size;
    // "abcdefghij" with a piece size of 4 gives "abcd", "efgh" and "ij": substr stops at the end
    // of the text, so the last piece may be shorter.
    for (std::size_t i = 0, index = 0; i < content.size(); i += piece_size, ++index) {
        const std::string piece = content.substr(i, piece_size);
        m.pieces.push_back(sha_hex(piece));
        d.piece_data[index] = bytes_of(piece);
    }
    d.metadata = m;
    // The count is a field of its own, not derived from piece_data. Tests change one without the
    // other to see how the completion check deals with it.
    d.pieces_received = m.pieces.size();
    return d;
}

// Starts a download from remote_peer without showing its output and returns the info hash, under
// which the entry is stored in state.downloads.
std::string start(ShardNodeState& state, std::uint32_t shard) {
    std::string hash;
    captured([&] { hash = state.start_download(shard, remote_peer); });
    return hash;
}

TEST(ShardListener, StartDownload) {
    TempDir dir;
    write_file(dir.path() / "shard-2.gguf", "seeded");
    auto state = make_state(dir.path(), 1);

    // Shard 2 is seeded: its record's info hash. Shard 3 is not: SHA-256 of the name alone.
    std::string seeded_hash;
    // The size of the seeded file, 6 bytes for "seeded", goes into the hash. For an unseeded shard
    // no size is known, so only the name can be hashed, and the two kinds of hash differ for the
    // same file name.
    auto o = captured([&] { seeded_hash = state.start_download(2, remote_peer); });
    EXPECT_EQ(seeded_hash, varnel::torrent_info_hash("shard-2.gguf", 6));
    EXPECT_EQ(o.out, (std::vector<std::string>{
                         "[TORRENT] 📥 Started download for shard 2 (info_hash: " +
                             seeded_hash.substr(0, 16) + ")",
                         "[TORRENT]   Target: " + (dir.path() / "shard-2.gguf").string(),
                         "[TORRENT]   Status: Requesting metadata from peer..."}));
    const std::string name_hash = start(state, 3);
    EXPECT_EQ(name_hash, sha_hex("shard-3.gguf"));
    // Unseeded shard 2 elsewhere: the SHA-256 of the twelve bytes "shard-2.gguf".
    TempDir empty;
    auto unseeded = make_state(empty.path(), 1);
    EXPECT_EQ(start(unseeded, 2),
              "0bb17a26f05b3a4988e5629bc03684a870e67570e101acce5f237b69f15dc418");

    const DownloadState& d = state.downloads.at(name_hash);
    EXPECT_EQ(d.source_peer, remote_peer);
    EXPECT_EQ(d.filename, "shard-3.gguf");
    EXPECT_EQ(d.target_path, dir.path() / "shard-3.gguf");
    EXPECT_FALSE(d.metadata.has_value());
    EXPECT_EQ(d.pieces_received, 0u);

    // A repeated start: the same hash, nothing printed, nothing changed.
    std::string again;
    // The second start names another peer. The entry must keep the first one, since a download
    // under way is not redirected.
    o = captured([&] { again = state.start_download(3, p2p::PeerId::random()); });
    EXPECT_EQ(again, name_hash);
    EXPECT_TRUE(o.out.empty());
    EXPECT_EQ(state.downloads.size(), 2u);
    EXPECT_EQ(state.downloads.at(name_hash).source_peer, remote_peer);
}

TEST(ShardListener, DownloadNotReady) {
    TempDir dir;
    auto state = make_state(dir.path(), 1);
    // Three outcomes have to be told apart: an error for an unknown hash, an empty optional while
    // the download is unfinished, and a path once the file has been written.
    std::expected<std::optional<fs::path>, varnel::ShardError> r;
    auto o = captured([&] { r = state.check_download_complete("nope"); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Download not found: nope");
    EXPECT_TRUE(o.out.empty());

    const std::string hash = start(state, 0);
    o = captured([&] { r = state.check_download_complete(hash); });  // no metadata yet
    EXPECT_TRUE(r.has_value() && !r->has_value());
    auto& d = fill_download(state, hash, "abcdefghi", 3);
    // All three pieces are stored, but the counter says 2. The check goes by the counter, so it
    // must neither print nor write anything.
    d.pieces_received = 2;  // 2 of 3, whatever piece_data holds
    o = captured([&] { r = state.check_download_complete(hash); });
    EXPECT_TRUE(r.has_value() && !r->has_value());
    EXPECT_TRUE(o.out.empty());
    EXPECT_TRUE(o.err.empty());
    EXPECT_FALSE(fs::exists(dir.path() / "shard-0.gguf"));
}

TEST(ShardListener, ADownloadsFileNameIsPrintedEscaped) {
    // A name taken from a peer's metadata may hold a terminal's control sequences.
    TempDir dir;
    auto state = make_state(dir.path(), 1);
    const std::string hash = start(state, 0);
    auto& d = fill_download(state, hash, "abcdefghi", 3);
    // The name holds an escape sequence that clears the screen and a carriage return that moves
    // the cursor back. Printed raw, they could hide or overwrite earlier output.
    const std::string name = "shard-0\x1b[2J\r.gguf";
    // Only the printed name changes. The target path was set when the download started and still
    // ends in shard-0.gguf.
    d.filename = name;
    std::expected<std::optional<fs::path>, varnel::ShardError> r;
    const auto o = captured([&] { r = state.check_download_complete(hash); });
    ASSERT_TRUE(r.has_value()) << r.error();
    const std::string shown = varnel::escaped_text(name);
    // Makes sure that escaping alters this name at all. Otherwise the comparisons below would also
    // hold for unescaped output.
    ASSERT_NE(shown, name);
    EXPECT_EQ(o.out.at(2), "[TORRENT]   File: " + shown + " | Pieces: 3/3");
    EXPECT_EQ(o.out.at(3), "[TORRENT] ✓ All pieces verified, assembling file: " + shown);
    for (const auto& line : o.out) EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
}

TEST(ShardListener, DownloadSucceeds) {
    TempDir dir;
    auto state = make_state(dir.path(), 1);
    const std::string peer = local_peer.to_base58();
    const std::string hash = start(state, 0);
    // The last piece carries bytes past file_size: they are cut.
    auto& d = fill_download(state, hash, "abcdefghij", 4);
    // The piece's hash is replaced along with its bytes, as verification covers the whole piece,
    // surplus included. The pieces add up to 4 + 4 + 5 = 13 bytes, which are then cut to the
    // file_size of 10.
    d.piece_data[2] = bytes_of("ijXYZ");
    d.metadata->pieces[2] = sha_hex("ijXYZ");
    write_file(dir.path() / "shard-0.gguf", "an older file that is replaced");

    std::expected<std::optional<fs::path>, varnel::ShardError> r;
    const auto o = captured([&] { r = state.check_download_complete(hash); });
    const fs::path target = dir.path() / "shard-0.gguf";
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, target);
    EXPECT_EQ(read_file(target), "abcdefghij");
    // This line appears three times in the expected output: before verification, before assembly
    // and after saving.
    const std::string identity = fmt::format(
        "[TORRENT]   Local Peer ID: {} | Source Peer ID: Some(PeerId(\"{}\")) | "
        "Info Hash: {}",
        peer, remote_peer.to_base58(), hash.substr(0, 16));
    EXPECT_EQ(o.out,
              (std::vector<std::string>{
                  "[TORRENT] ✓✓✓ All pieces downloaded, verifying hashes before assembly ✓✓✓",
                  identity, "[TORRENT]   File: shard-0.gguf | Pieces: 3/3",
                  "[TORRENT] ✓ All pieces verified, assembling file: shard-0.gguf", identity,
                  "[TORRENT]   File size: 0.00 MB | Pieces: 3 pieces",
                  "[TORRENT]   Status: Sorting and concatenating pieces...",
                  "[TORRENT]   Status: Writing file to disk...",
                  "[TORRENT] ✓✓✓ File saved successfully: " + target.string() + " ✓✓✓", identity,
                  "[TORRENT] ✓ Tensor file registered for shard 0: " + target.string(),
                  "[TORRENT]   Local Peer ID: " + peer +
                      " | Shard ID: 0 | Ready for parallel inference"}));
    EXPECT_TRUE(o.err.empty());
    EXPECT_TRUE(state.is_shard_loaded(0));
    std::optional<fs::path> query;
    captured([&] { query = state.query_completed_tensor_file(0); });
    EXPECT_EQ(query, target);
    // Success removes the entry, so `d` must not be used from here on. A second check finds no
    // download and reports that as an error.
    EXPECT_FALSE(state.downloads.contains(hash));
    captured([&] { r = state.check_download_complete(hash); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Download not found: " + hash);
    // Nothing but the shard file is left in the directory (no temporary file).
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // A missing parent directory is created; a name other than shard-{n}.gguf is written but
    // not registered; an unset source peer shows as None.
    const std::string other = start(state, 5);
    auto& d2 = fill_download(state, other, "xyz", 2);
    // Registration goes by the file name, not by the number given to start_download. Shard 5
    // therefore stays unloaded at the end although its download succeeds.
    d2.filename = "model.gguf";
    const fs::path nested = dir.path() / "nested" / "deeper" / "model.gguf";
    d2.target_path = nested;
    d2.source_peer.reset();
    // The stated size is far above the 3 bytes received. It may only shorten the result, so the
    // file must hold just "xyz", without padding.
    d2.metadata->file_size = std::numeric_limits<std::uint64_t>::max();  // a shorter buffer
    const auto o2 = captured([&] { r = state.check_download_complete(other); });
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(read_file(nested), "xyz");
    EXPECT_NE(o2.out.at(1).find("Source Peer ID: None |"), std::string::npos);
    ASSERT_GE(o2.out.size(), 2u);  // saved, then the identity line; no registration lines
    EXPECT_EQ(o2.out[o2.out.size() - 2],
              "[TORRENT] ✓✓✓ File saved successfully: " + nested.string() + " ✓✓✓");
    EXPECT_FALSE(state.is_shard_loaded(5));
}

// With more than 10 pieces a progress line is printed at every (pieces / 10)th position, in
// whole-number division. For 25 pieces the step is 2, which gives 13 lines from 1/25 to 25/25.
// With 10 pieces or fewer there are none.
TEST(ShardListener, AssemblyProgress) {
    struct Case {
        std::size_t pieces;
        std::vector<std::string> lines;
    };
    std::vector<std::string> lines25;
    for (std::size_t i = 0; i < 25; i += 2) {
        lines25.push_back(
            fmt::format("[TORRENT]   Assembly progress: {}% ({}/25)", (i + 1) * 4, i + 1));
    }
    std::vector<std::string> lines100;
    // The step is 100 / 10 = 10, so the positions are 1, 11, up to 91. The last line says 91% and
    // no line for 100% follows.
    for (std::size_t i = 0; i < 100; i += 10) {
        lines100.push_back(
            fmt::format("[TORRENT]   Assembly progress: {}% ({}/100)", i + 1, i + 1));
    }
    // The empty list for 11 pieces is not compared. That case has checks of its own below.
    const Case cases[] = {{25, lines25}, {100, lines100}, {10, {}}, {11, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pieces);
        TempDir dir;
        auto state = make_state(dir.path(), 1);
        const std::string hash = start(state, 1);
        // One byte per piece makes the length of the text equal to the number of pieces.
        fill_download(state, hash, std::string(c.pieces, 'p'), 1);
        std::expected<std::optional<fs::path>, varnel::ShardError> r;
        const auto o = captured([&] { r = state.check_download_complete(hash); });
        ASSERT_TRUE(r.has_value()) << r.error();
        std::vector<std::string> progress;
        for (const auto& line : o.out) {
            if (line.starts_with("[TORRENT]   Assembly progress:")) progress.push_back(line);
        }
        if (c.pieces == 11) {
            // 11 pieces: a line at every position (11 / 10 = 1), from 9% (1/11) to 100%.
            ASSERT_EQ(progress.size(), 11u);
            EXPECT_EQ(progress.front(), "[TORRENT]   Assembly progress: 9% (1/11)");
            EXPECT_EQ(progress.back(), "[TORRENT]   Assembly progress: 100% (11/11)");
        } else {
            EXPECT_EQ(progress, c.lines);
        }
    }
    // These two checks guard the loops above, so that a slip in building the expected lists is
    // noticed.
    EXPECT_EQ(lines25.front(), "[TORRENT]   Assembly progress: 4% (1/25)");
    EXPECT_EQ(lines100.back(), "[TORRENT]   Assembly progress: 91% (91/100)");
}

// Each case starts from a complete download of "abcd", "efgh" and "ij" and spoils one thing.
// Verification must stop at the first bad piece, before anything on disk is touched.
TEST(ShardListener, UntrustedPiecesLoseNothing) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, since none of the lambdas captures anything.
        void (*spoil)(DownloadState&);
        std::string err;
    };
    const Case cases[] = {
        {"wrong bytes", [](DownloadState& d) { d.piece_data[1] = bytes_of("XXXX"); },
         "[TORRENT] ✗ Piece 1 hash mismatch during assembly! Expected: " +
             sha_hex("efgh").substr(0, 16) + ", Got: " + sha_hex("XXXX").substr(0, 16)},
        {"upper-case hash in the metadata",
         [](DownloadState& d) {
             // The digits stay the same and only their case changes. The comparison is by exact
             // text, so even this counts as a mismatch.
             for (char& c : d.metadata->pieces[0]) c = static_cast<char>(std::toupper(c));
         },
         "[TORRENT] ✗ Piece 0 hash mismatch during assembly! Expected: " +
             [] {
                 // The message shows the expected hash as the metadata gives it, so the upper-case
                 // form is built here in the same way.
                 std::string h = sha_hex("abcd").substr(0, 16);
                 for (char& c : h) c = static_cast<char>(std::toupper(c));
                 return h;
             }() +
             ", Got: " + sha_hex("abcd").substr(0, 16)},
        {"short expected hash shown whole", [](DownloadState& d) { d.metadata->pieces[2] = "abc"; },
         "[TORRENT] ✗ Piece 2 hash mismatch during assembly! Expected: abc, Got: " +
             sha_hex("ij").substr(0, 16)},
        {"index past the hash list",
         [](DownloadState& d) {
             // The metadata lists three hashes, for the indexes 0 to 2. Index 3 has nothing to be
             // checked against, and raising the count to 4 lets the download get as far as
             // verification.
             d.piece_data[3] = bytes_of("more");
             d.pieces_received = 4;
         },
         "[TORRENT] ✗ Invalid piece_index 3 in download"},
        {"a piece counted twice leaves a hole", [](DownloadState& d) { d.piece_data.erase(1); },
         "[TORRENT] ✗ Piece 1 missing from download"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto state = make_state(dir.path(), 1);
        const std::string hash = start(state, 0);
        write_file(dir.path() / "shard-0.gguf", "good old file");
        auto& d = fill_download(state, hash, "abcdefghij", 4);
        c.spoil(d);
        // A full copy taken after the spoiling, so that the comparison below shows whether the
        // failed check changed the download.
        const DownloadState before = d;
        std::expected<std::optional<fs::path>, varnel::ShardError> r;
        const auto o = captured([&] { r = state.check_download_complete(hash); });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  "Piece verification failed during assembly - corrupted pieces detected");
        // Exactly one error line is expected.
        EXPECT_EQ(o.err, std::vector<std::string>{c.err});
        // The three lines are the opening one, the identity and the file with its pieces. "All
        // pieces verified" must not be among them.
        EXPECT_EQ(o.out.size(), 3u);  // up to "File: … | Pieces: …"
        // The download is kept as it was, and the file on disk is untouched.
        ASSERT_TRUE(state.downloads.contains(hash));
        EXPECT_EQ(state.downloads.at(hash).piece_data, before.piece_data);
        EXPECT_EQ(state.downloads.at(hash).metadata, before.metadata);
        EXPECT_EQ(read_file(dir.path() / "shard-0.gguf"), "good old file");
        EXPECT_FALSE(state.is_shard_loaded(0));
    }
}

TEST(ShardListener, DirectoryCannotBeCreated) {
    TempDir dir;
    auto state = make_state(dir.path(), 1);
    const std::string hash = start(state, 0);
    auto& d = fill_download(state, hash, "abc", 2);
    write_file(dir.path() / "blocker", "a file where a directory is needed");
    // A path component that is a regular file makes the creation of the directory fail for every
    // user, root included, so no change of rights is needed here.
    d.target_path = dir.path() / "blocker" / "shard-0.gguf";
    std::expected<std::optional<fs::path>, varnel::ShardError> r;
    const auto o = captured([&] { r = state.check_download_complete(hash); });
    ASSERT_FALSE(r.has_value());
    // The text after the prefix comes from the system, so only the start is compared.
    EXPECT_TRUE(r.error().to_string().starts_with("Failed to create directory: ")) << r.error();
    // The directory is created only when the file is about to be written, after verification and
    // assembly. That is why the normal status lines come first.
    EXPECT_EQ(o.out.back(), "[TORRENT]   Status: Writing file to disk...");
    EXPECT_TRUE(state.downloads.contains(hash));
}

// Write failures run in a child process: one that cannot write to the directory (dropping root
// rights where the test runs as root, since root writes anywhere), and one whose file-size limit
// cuts the write short as a full disk would. In both the good file stays, no temporary file is
// left, the download is kept and the error is "Failed to write file: {}".
void check_failed_write(ShardNodeState& state, const std::string& hash, const fs::path& dir,
                        const std::string& expected_error) {
    // Runs without captured(), because this is the forked child and its outcome reaches the test
    // through the exit status.
    std::expected<std::optional<fs::path>, varnel::ShardError> r =
        state.check_download_complete(hash);
    std::string problems;
    if (r.has_value()) problems += "the write succeeded; ";
    // Every broken rule adds to one text rather than ending the check, so a single run shows all
    // that went wrong.
    if (!r.has_value() && r.error().to_string() != expected_error) {
        problems += "error was: " + r.error().to_string() + "; ";
    }
    if (!state.downloads.contains(hash)) problems += "download removed; ";
    if (state.is_shard_loaded(0)) problems += "shard registered; ";
    // The caller must have written "good old file" as the only entry of the directory. Both this
    // check and the count below depend on it.
    if (read_file(dir / "shard-0.gguf") != "good old file") problems += "good file damaged; ";
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        (void)entry;
        ++entries;
    }
    if (entries != 1) problems += "stray files in the directory; ";
    std::fprintf(stderr, "%s\n", problems.c_str());
    // _Exit ends the child without running destructors, so its copy of TempDir does not delete the
    // directory that the parent still uses. Status 0 means that no problem was found.
    std::_Exit(problems.empty() ? 0 : 1);
}

TEST(ShardListenerDeathTest, WriteIntoReadOnlyDirectoryFails) {
    TempDir dir;
    auto state = make_state(dir.path(), 1);
    const std::string hash = start(state, 0);
    fill_download(state, hash, "abcdefghij", 4);
    write_file(dir.path() / "shard-0.gguf", "good old file");
    // The rights are taken away only after the old file has been written. A new file in the
    // directory can then no longer be created, while the old one stays readable.
    fs::permissions(dir.path(), fs::perms(0555));
    auto unprivileged_write = [&] {
        // The group is changed first, because a process that has given up root's user id may no
        // longer change its group. Status 2 marks a failure of this step, apart from the 1 of
        // check_failed_write.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
        check_failed_write(state, hash, dir.path(), "Failed to write file: Permission denied");
    };
    // The statement runs in a child process, so the dropped rights do not affect the tests that
    // follow.
    EXPECT_EXIT(unprivileged_write(), ::testing::ExitedWithCode(0), "");
}

TEST(ShardListenerDeathTest, WriteCutShortKeepsTheGoodFile) {
    TempDir dir;
    auto state = make_state(dir.path(), 1);
    const std::string hash = start(state, 0);
    // 64 KiB in 16 pieces of 4096 bytes: far more than the limit below allows, so the write starts
    // well and fails partway.
    fill_download(state, hash, std::string(64 * 1024, 'z'), 4096);
    write_file(dir.path() / "shard-0.gguf", "good old file");
    auto limited_write = [&] {
        // Passing the file-size limit raises SIGXFSZ, which by default kills the process. With the
        // signal ignored, the write itself fails with "File too large" and the code under test can
        // deal with the error.
        std::signal(SIGXFSZ, SIG_IGN);
        // 4096 bytes as both soft and hard limit. It is set only in the child, as the parent's
        // later tests need to write larger files.
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        check_failed_write(state, hash, dir.path(), "Failed to write file: File too large");
    };
    EXPECT_EXIT(limited_write(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
