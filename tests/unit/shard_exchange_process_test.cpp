// Shard files moved between real shard nodes on loopback: build/bin/server and several
// build/bin/shard_listener processes, each with its own shards directory; a node started
// without its shard file fetches it from the others. Peers inside the test (TorrentPeer) join
// the cluster as seeders that lie about the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "../support/file_bytes.hpp"
#include "../support/json_client.hpp"
#include "../support/process.hpp"
#include "../support/torrent_peer.hpp"
#include "varnel/codecs.hpp"
#include "varnel/shard_listener.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varnel::TorrentFileInfo;
using varnel::TorrentMessage;
using varnel::TorrentMetadata;
using varnel::testing::ChildProcess;
using varnel::testing::has_line;
using varnel::testing::lines_until;
using varnel::testing::random_bytes;
using varnel::testing::read_file;

const std::string bin = VARNEL_BIN_DIR;
constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = 1024 * kib;
constexpr std::uint64_t tib = 1024 * 1024 * mib;

// What a false seeder claims for shard-0.gguf: the size its FileList gives, and metadata with
// `hashes` piece hashes, each the text `hash`; and the downloader's line on standard error that
// refuses it ({peer} stands for the seeder's name).
struct Claim {
    std::string name;
    std::uint64_t listed_size;
    std::uint64_t file_size;
    std::uint64_t piece_size;
    std::uint64_t hashes;
    std::string hash;
    std::string refusal;
};

// A CBOR item's head (RFC 8949, 3): major type and argument in their shortest form.
void put_cbor_head(p2p::Bytes& out, std::uint8_t major, std::uint64_t value) {
    const auto type = static_cast<std::uint8_t>(major << 5);
    if (value < 24) {
        out.push_back(static_cast<std::uint8_t>(type | value));
        return;
    }
    const int width = value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : value <= 0xFFFFFFFF ? 4 : 8;
    out.push_back(static_cast<std::uint8_t>(type | (width == 1   ? 24
                                                    : width == 2 ? 25
                                                    : width == 4 ? 26
                                                                 : 27)));
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The Metadata message of `claim` for the file it lists as `listed`. The hash list is written
// by hand into the encoding of the metadata without one, so that a list of millions costs the
// test no more than its bytes.
p2p::Bytes metadata_message(const Claim& claim, const TorrentFileInfo& listed) {
    const p2p::Bytes empty =
        *varnel::encode_torrent_message(TorrentMessage{TorrentMessage::Metadata{TorrentMetadata{
            listed.info_hash, listed.filename, claim.file_size, claim.piece_size, {}, {}}}});
    // "pieces" followed by an empty array.
    const p2p::Bytes key = {0x66, 'p', 'i', 'e', 'c', 'e', 's', 0x80};
    const auto at = std::search(empty.begin(), empty.end(), key.begin(), key.end());
    if (at == empty.end()) throw std::logic_error("no piece list in the metadata");
    p2p::Bytes message(empty.begin(), at + key.size() - 1);
    constexpr std::uint8_t array = 4, text = 3;
    put_cbor_head(message, array, claim.hashes);
    for (std::uint64_t i = 0; i < claim.hashes; ++i) {
        put_cbor_head(message, text, claim.hash.size());
        message.insert(message.end(), claim.hash.begin(), claim.hash.end());
    }
    message.insert(message.end(), at + key.size(), empty.end());
    return message;
}

// What a false seeder was asked.
struct Asked {
    std::atomic<int> metadata = 0;
    std::atomic<int> pieces = 0;
};

// The answers of a seeder that lists shard-0.gguf as `claim` says, sends the claim's metadata
// and refuses every piece; counted in `asked`.
varnel::testing::TorrentPeer::Answer false_seeder(const Claim& claim,
                                                  std::shared_ptr<Asked> asked) {
    const TorrentFileInfo listed{std::string(64, 'e'), "shard-0.gguf", claim.listed_size};
    const auto encoded = [](TorrentMessage message) {
        return *varnel::encode_torrent_message(message);
    };
    return [list = encoded(TorrentMessage{TorrentMessage::FileList{{listed}}}),
            metadata = metadata_message(claim, listed),
            refusal = encoded(
                TorrentMessage{TorrentMessage::Refused{listed.info_hash, "no pieces here"}}),
            asked](const TorrentMessage& request) {
        if (std::holds_alternative<TorrentMessage::ListFiles>(request.value)) return list;
        if (std::holds_alternative<TorrentMessage::RequestMetadata>(request.value)) {
            ++asked->metadata;
            return metadata;
        }
        ++asked->pieces;
        return refusal;
    };
}

// Reads both outputs of `child` into `out` and `err` until `done` holds for what was read, or
// the deadline; whether it held.
bool read_until(ChildProcess& child, std::vector<std::string>& out, std::vector<std::string>& err,
                const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        while (auto line = child.stdout_line(100ms)) out.push_back(*line);
        while (auto line = child.stderr_line(100ms)) err.push_back(*line);
        if (child.ended(0) && child.ended(1)) break;
    }
    return done();
}

std::uint64_t peak_resident_bytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

class ShardExchangeProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "shard-exchange-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        file_ = random_bytes(64 * mib);
        server_ = std::make_unique<ChildProcess>(
            bin + "/server", std::vector<std::string>{"--listen-addr", "127.0.0.1", "--port", "0"});
        const auto lines = lines_until(*server_, "[SERVER] Listening on /ip4/127.0.0.1/udp/", 30s);
        ASSERT_FALSE(lines.empty());
        bootstrap_ = lines.back().substr(lines.back().find("/ip4/"));
    }
    void TearDown() override {
        nodes_.clear();
        server_.reset();
        fs::remove_all(root_);
    }

    std::vector<std::string> arguments(const fs::path& dir) const {
        return {"--bootstrap",        bootstrap_, "--cluster",    "exchange-test",
                "--total-shards",     "1",        "--shard-id",   "0",
                "--refresh-interval", "2",        "--shards-dir", dir.string()};
    }

    // A seeder of the file (changed by `spoil` after it was hashed), started and announced.
    ChildProcess& seeder(const std::string& name, std::function<void(const fs::path&)> spoil = {}) {
        const fs::path dir = root_ / name;
        fs::create_directories(dir);
        std::ofstream(dir / "shard-0.gguf", std::ios::binary) << file_;
        nodes_.push_back(std::make_unique<ChildProcess>(bin + "/shard_listener", arguments(dir)));
        ChildProcess& node = *nodes_.back();
        bool hashed = false, announced = false;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!(hashed && announced) && std::chrono::steady_clock::now() < deadline) {
            // A loaded machine may keep the node quiet for a while (an announcement retried):
            // wait to the deadline unless the node has ended.
            auto line = node.stdout_line(10s);
            if (!line && node.ended(0)) break;
            if (!line) continue;
            hashed = hashed ||
                     line->find("[TORRENT] ✓ Metadata ready: shard-0.gguf") != std::string::npos;
            announced =
                announced || line->find("[DISCOVERY] ✓ Announced shard 0") != std::string::npos;
        }
        EXPECT_TRUE(hashed && announced) << name;
        if (spoil) spoil(dir / "shard-0.gguf");
        return node;
    }

    ChildProcess& downloader(const fs::path& dir, const std::string& shell_prefix = "") {
        fs::create_directories(dir);
        if (shell_prefix.empty()) {
            nodes_.push_back(
                std::make_unique<ChildProcess>(bin + "/shard_listener", arguments(dir)));
        } else {
            std::string command = shell_prefix + " exec " + bin + "/shard_listener";
            for (const auto& a : arguments(dir)) command += " '" + a + "'";
            nodes_.push_back(
                std::make_unique<ChildProcess>("/bin/sh", std::vector<std::string>{"-c", command}));
        }
        return *nodes_.back();
    }

    fs::path root_;
    std::string file_;
    std::unique_ptr<ChildProcess> server_;
    std::string bootstrap_;
    std::vector<std::unique_ptr<ChildProcess>> nodes_;
};

// Overwrites one byte of piece `index` in place (the seeder keeps reading the inode it hashed).
void spoil_piece(const fs::path& file, std::uint64_t index) {
    const int fd = ::open(file.c_str(), O_WRONLY);
    const char byte = 0x5a;
    ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(index * mib + 100)), 1);
    ::close(fd);
}

TEST_F(ShardExchangeProcess, ThreeSeedersOneOfThemCorruptGiveTheFileByteForByte) {
    seeder("a");
    seeder("b");
    const std::string bad = "c";
    seeder(bad, [](const fs::path& file) {
        for (std::uint64_t i = 0; i < 64; ++i) spoil_piece(file, i);
    });
    const fs::path dir = root_ / "down";
    ChildProcess& node = downloader(dir);
    const auto lines = lines_until(node, "[TORRENT] ✓ Tensor file registered for shard 0", 90s);
    ASSERT_TRUE(has_line(lines, "File saved successfully")) << lines.size();
    EXPECT_TRUE(has_line(lines, "[TORRENT] ✓ Tensor file registered for shard 0"));
    EXPECT_TRUE(read_file(dir / "shard-0.gguf") == file_);
    EXPECT_FALSE(fs::exists(dir / ".shard-0.gguf.part"));
    // The corrupt seeder's pieces were reported with its name (on standard error).
    std::vector<std::string> errors;
    while (auto line = node.stderr_line(200ms)) errors.push_back(*line);
    EXPECT_TRUE(has_line(errors, "failed its hash check")) << errors.size();
}

TEST_F(ShardExchangeProcess, AKilledSeederLeavesItsPiecesToTheOthers) {
    seeder("a");
    ChildProcess& doomed = seeder("b");
    const fs::path dir = root_ / "down";
    ChildProcess& node = downloader(dir);
    auto lines = lines_until(node, "[TORRENT] ✓ Metadata of shard-0.gguf");
    ASSERT_TRUE(has_line(lines, "Metadata of shard-0.gguf"));
    doomed.stop(SIGKILL);
    lines = lines_until(node, "[TORRENT] ✓✓✓ File saved successfully", 90s);
    ASSERT_TRUE(has_line(lines, "File saved successfully"));
    EXPECT_TRUE(read_file(dir / "shard-0.gguf") == file_);
}

TEST_F(ShardExchangeProcess, ARestartedDownloaderResumesFromItsVerifiedPieces) {
    // The only seeder spoils the second half after hashing: the downloader keeps the first
    // half, drops the seeder and waits; it is killed, and started again with a good seeder.
    ChildProcess& half = seeder("half", [](const fs::path& file) {
        for (std::uint64_t i = 32; i < 64; ++i) spoil_piece(file, i);
    });
    const fs::path dir = root_ / "down";
    {
        ChildProcess& first = downloader(dir);
        ASSERT_TRUE(has_line(lines_until(first, "[TORRENT] ✓ Metadata of shard-0.gguf", 60s),
                             "Metadata of shard-0.gguf"));
        const auto lines = lines_until(first, "No seeder of shard-0.gguf found yet", 90s);
        ASSERT_TRUE(has_line(lines, "No seeder of shard-0.gguf found yet"));
        first.stop(SIGKILL);
    }
    half.stop(SIGKILL);
    EXPECT_FALSE(fs::exists(dir / "shard-0.gguf"));
    EXPECT_TRUE(fs::exists(dir / ".shard-0.gguf.part"));
    seeder("good");
    ChildProcess& again = downloader(dir);
    const auto lines = lines_until(again, "[TORRENT] ✓✓✓ File saved successfully", 90s);
    ASSERT_TRUE(has_line(lines, "File saved successfully"));
    EXPECT_TRUE(has_line(lines, "[TORRENT] ↻ Resuming shard-0.gguf: "));
    EXPECT_FALSE(has_line(lines, "Resuming shard-0.gguf: 0/64"));
    EXPECT_TRUE(read_file(dir / "shard-0.gguf") == file_);
}

TEST_F(ShardExchangeProcess, LoadShardOfAShardTheNodeLacksDownloadsVerifiesAndLoadsIt) {
    seeder("a");
    // A node of shard 1 (its own file present), asked to load shard 0, which only "a" holds.
    const fs::path dir = root_ / "other";
    fs::create_directories(dir);
    std::ofstream(dir / "shard-1.gguf", std::ios::binary) << "GGUF shard one";
    nodes_.push_back(std::make_unique<ChildProcess>(
        bin + "/shard_listener",
        std::vector<std::string>{"--bootstrap", bootstrap_, "--cluster", "exchange-test",
                                 "--total-shards", "2", "--shard-id", "1", "--refresh-interval",
                                 "2", "--shards-dir", dir.string()}));
    ChildProcess& node = *nodes_.back();
    std::string peer, address;
    for (const auto& line : lines_until(node, "[DISCOVERY] ✓ Announced shard 1", 60s)) {
        if (line.starts_with("Local peer id: ")) peer = line.substr(15);
        if (line.starts_with("[SHARD] Listening on /ip4/127.0.0.1/")) address = line.substr(21);
    }
    ASSERT_FALSE(peer.empty());
    ASSERT_FALSE(address.empty());
    EXPECT_FALSE(fs::exists(dir / "shard-0.gguf"));
    varnel::testing::JsonClient client(std::chrono::seconds(120));
    const auto load =
        varnel::Command::create("LOAD_SHARD", "test-client", peer).with_param("shard_id", 0);
    auto response = client.command(peer, address, load);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, varnel::ResponseStatus::Success) << response->error.value_or("");
    EXPECT_TRUE(read_file(dir / "shard-0.gguf") == file_);
    EXPECT_FALSE(fs::exists(dir / ".shard-0.gguf.part"));
}

TEST_F(ShardExchangeProcess, AFileSizeLimitLeavesNoFileWhereTheShardBelongs) {
    seeder("a");
    const fs::path dir = root_ / "down";
    ChildProcess& node = downloader(dir, "ulimit -f 16384;");  // 8 MiB of 64
    std::vector<std::string> errors;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto line = node.stderr_line(1s);
        if (!line) continue;
        errors.push_back(*line);
        if (line->find("not available") != std::string::npos) break;
    }
    ASSERT_TRUE(has_line(errors, "[SHARD] ✗ Shard 0 not available: Failed to reserve 64.00 MB for"))
        << (errors.empty() ? "" : errors.back());
    EXPECT_TRUE(has_line(errors, "File too large"));
    EXPECT_FALSE(fs::exists(dir / "shard-0.gguf"));
    EXPECT_FALSE(fs::exists(dir / ".shard-0.gguf.part"));
}

TEST_F(ShardExchangeProcess, MaliciousMetadataIsRefusedWithoutCostAndAnHonestSeederServes) {
    // Each peer lists shard-0.gguf and sends metadata that must not be believed.
    const std::string hex(64, 'a');
    const std::string refused = "Refused metadata of shard-0.gguf from peer {peer}: ";
    const std::vector<Claim> claims = {
        {"sizes that do not add up", 64 * mib, 64 * mib, mib, 63, hex,
         refused + "63 piece hashes for 64 pieces"},
        {"a file size other than the file list's", 64 * mib, 4 * tib, mib, 64, hex,
         refused + "file size 4398046511104 differs from the file list (67108864)"},
        {"a piece count in the millions", 1ull << 42, 1ull << 42, 16 * kib, 64, hex,
         refused + "268435456 pieces, more than 57344"},
        // An empty text is one byte on the wire, so the message limit lets a peer list millions
        // of them; such an answer does not even read as a message.
        {"millions of empty hashes", 4'000'000 * 16 * kib, 4'000'000 * 16 * kib, 16 * kib,
         4'000'000, "",
         "Dropping peer {peer} from the download of shard-0.gguf: 3 failed requests in a row "
         "(last: Io(p2p: protocol violation))"},
        {"hashes that are not hex", 64 * mib, 64 * mib, mib, 64, std::string(64, 'z'),
         refused + "piece hash 0 is not 64 lowercase hex digits"},
        {"a piece size of 0", 64 * mib, 64 * mib, 0, 0, hex,
         refused + "piece size 0 outside 16384-1048576"},
        {"an absurd piece size", 64 * mib, 64 * mib, 1ull << 62, 1, hex,
         refused + "piece size 4611686018427387904 outside 16384-1048576"},
    };
    std::vector<std::unique_ptr<varnel::testing::TorrentPeer>> fakes;
    std::vector<std::shared_ptr<Asked>> asked;
    for (const auto& c : claims) {
        asked.push_back(std::make_shared<Asked>());
        fakes.push_back(
            std::make_unique<varnel::testing::TorrentPeer>(false_seeder(c, asked.back())));
        const auto announced = fakes.back()->announce(*p2p::Multiaddr::parse(bootstrap_),
                                                      "exchange-test", 1, {0}, 60s);
        ASSERT_TRUE(announced) << c.name << ": " << announced.error();
    }

    const fs::path dir = root_ / "down";
    ChildProcess& node = downloader(dir);
    std::vector<std::string> out, err;
    const auto refused_by = [&](std::size_t i) {
        return has_line(err, fmt::format(fmt::runtime(claims[i].refusal),
                                         fmt::arg("peer", fakes[i]->peer_id().to_base58())));
    };
    const auto all_refused = [&] {
        for (std::size_t i = 0; i < claims.size(); ++i) {
            if (!refused_by(i)) return false;
        }
        return true;
    };
    read_until(node, out, err, all_refused, 60s);
    for (std::size_t i = 0; i < claims.size(); ++i) {
        EXPECT_TRUE(refused_by(i)) << claims[i].name;
        EXPECT_GT(asked[i]->metadata, 0) << claims[i].name;
        EXPECT_EQ(asked[i]->pieces, 0) << claims[i].name;
    }
    // Nothing followed from the claims: no file reserved, no memory taken.
    EXPECT_FALSE(fs::exists(dir / ".shard-0.gguf.part"));
    EXPECT_FALSE(fs::exists(dir / "shard-0.gguf"));
    EXPECT_LT(peak_resident_bytes(node.pid()), 256 * mib);

    seeder("honest");
    const auto saved = [&] { return has_line(out, "[TORRENT] ✓✓✓ File saved successfully"); };
    ASSERT_TRUE(read_until(node, out, err, saved, 90s)) << (err.empty() ? "" : err.back());
    EXPECT_TRUE(read_file(dir / "shard-0.gguf") == file_);
}

}  // namespace
