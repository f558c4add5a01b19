// Shard files moved between real shard nodes on loopback: build/bin/server and several
// build/bin/shard_listener processes, each with its own shards directory; a node started
// without its shard file fetches it from the others.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "../support/json_client.hpp"
#include "../support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varnel::testing::ChildProcess;

const std::string bin = VARNEL_BIN_DIR;
constexpr std::uint64_t mib = 1024 * 1024;

std::string random_bytes(std::uint64_t size) {
    std::string bytes(size, '\0');
    std::mt19937_64 random(7);
    for (std::uint64_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The lines a process prints until one contains `text` (included), or all it printed until the
// deadline.
std::vector<std::string> lines_until(ChildProcess& child, const std::string& text,
                                     std::chrono::milliseconds limit = 60s) {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto line = child.stdout_line(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!line) break;
        lines.push_back(*line);
        if (line->find(text) != std::string::npos) break;
    }
    return lines;
}

bool has(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines) {
        if (l.find(text) != std::string::npos) return true;
    }
    return false;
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
    ASSERT_TRUE(has(lines, "File saved successfully")) << lines.size();
    EXPECT_TRUE(has(lines, "[TORRENT] ✓ Tensor file registered for shard 0"));
    EXPECT_TRUE(read_all(dir / "shard-0.gguf") == file_);
    EXPECT_FALSE(fs::exists(dir / ".shard-0.gguf.part"));
    // The corrupt seeder's pieces were reported with its name (on standard error).
    std::vector<std::string> errors;
    while (auto line = node.stderr_line(200ms)) errors.push_back(*line);
    EXPECT_TRUE(has(errors, "failed its hash check")) << errors.size();
}

TEST_F(ShardExchangeProcess, AKilledSeederLeavesItsPiecesToTheOthers) {
    seeder("a");
    ChildProcess& doomed = seeder("b");
    const fs::path dir = root_ / "down";
    ChildProcess& node = downloader(dir);
    auto lines = lines_until(node, "[TORRENT] ✓ Metadata of shard-0.gguf");
    ASSERT_TRUE(has(lines, "Metadata of shard-0.gguf"));
    doomed.stop(SIGKILL);
    lines = lines_until(node, "[TORRENT] ✓✓✓ File saved successfully", 90s);
    ASSERT_TRUE(has(lines, "File saved successfully"));
    EXPECT_TRUE(read_all(dir / "shard-0.gguf") == file_);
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
        ASSERT_TRUE(has(lines_until(first, "[TORRENT] ✓ Metadata of shard-0.gguf", 60s),
                        "Metadata of shard-0.gguf"));
        const auto lines = lines_until(first, "No seeder of shard-0.gguf found yet", 90s);
        ASSERT_TRUE(has(lines, "No seeder of shard-0.gguf found yet"));
        first.stop(SIGKILL);
    }
    half.stop(SIGKILL);
    EXPECT_FALSE(fs::exists(dir / "shard-0.gguf"));
    EXPECT_TRUE(fs::exists(dir / ".shard-0.gguf.part"));
    seeder("good");
    ChildProcess& again = downloader(dir);
    const auto lines = lines_until(again, "[TORRENT] ✓✓✓ File saved successfully", 90s);
    ASSERT_TRUE(has(lines, "File saved successfully"));
    EXPECT_TRUE(has(lines, "[TORRENT] ↻ Resuming shard-0.gguf: "));
    EXPECT_FALSE(has(lines, "Resuming shard-0.gguf: 0/64"));
    EXPECT_TRUE(read_all(dir / "shard-0.gguf") == file_);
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
    EXPECT_TRUE(read_all(dir / "shard-0.gguf") == file_);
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
    ASSERT_TRUE(has(errors, "[SHARD] ✗ Shard 0 not available: Failed to reserve 64.00 MB for"))
        << (errors.empty() ? "" : errors.back());
    EXPECT_TRUE(has(errors, "File too large"));
    EXPECT_FALSE(fs::exists(dir / "shard-0.gguf"));
    EXPECT_FALSE(fs::exists(dir / ".shard-0.gguf.part"));
}

}  // namespace
