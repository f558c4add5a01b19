// Shard files moved between real shard nodes on loopback: build/bin/server and several
// build/bin/shard_listener processes, each with its own shards directory; a node started
// without its shard file fetches it from the others. A peer inside the test (FakeSeeder) joins
// the cluster as a seeder that lies about the file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "../support/json_client.hpp"
#include "../support/process.hpp"
#include "p2p/core/identity.hpp"
#include "varnel/node_driver.hpp"
#include "varnel/quic_transport.hpp"
#include "varnel/shard_directory.hpp"
#include "varnel/shard_listener.hpp"
#include "varnel/unix_time.hpp"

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

// A peer of the cluster that announces itself as a seeder of shard 0 and answers the torrent
// protocol with what it is given: ListFiles with `listed`, RequestMetadata with `metadata`,
// a piece request with a refusal. It runs on its own thread.
class FakeSeeder {
  public:
    using Swarm = p2p::Swarm<varnel::shard_listener::ComposedShardBehaviour>;

    FakeSeeder(const std::string& bootstrap, varnel::TorrentFileInfo listed,
               varnel::TorrentMetadata metadata, const fs::path& dir)
        : keypair_(p2p::Keypair::generate_ed25519()),
          listed_(std::move(listed)),
          metadata_(std::move(metadata)),
          state_(*varnel::ShardNodeState::create(keypair_.peer_id(), 0, 1, 32, "llama-8b",
                                                 "exchange-test", dir)) {
        auto transport = varnel::create_quic_transport(keypair_, io_.get_executor());
        if (!transport) throw std::runtime_error("no QUIC transport");
        p2p::SwarmConfig config;
        config.idle_connection_timeout = std::chrono::seconds(600);
        swarm_ = std::make_unique<Swarm>(io_.get_executor(), std::move(*transport),
                                         varnel::shard_listener::make_behaviour(keypair_),
                                         keypair_.peer_id(), config);
        joiner_ = std::make_unique<varnel::node::BootstrapJoiner<Swarm>>(
            *swarm_, std::vector<p2p::Multiaddr>{*p2p::Multiaddr::parse(bootstrap)});
        if (!swarm_->listen_on(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"))) {
            throw std::runtime_error("cannot listen");
        }
        asio::co_spawn(swarm_->executor(), run(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~FakeSeeder() {
        work_.reset();
        io_.stop();
        thread_.join();
        joiner_.reset();
        swarm_.reset();
    }

    std::string peer() const { return keypair_.peer_id().to_base58(); }
    bool announced(std::chrono::seconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!announced_ && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        return announced_;
    }
    int metadata_requests() const { return metadata_requests_; }
    int piece_requests() const { return piece_requests_; }

  private:
    using Torrent = p2p::request_response::Behaviour<varnel::TorrentCodec>;

    asio::awaitable<void> run() {
        joiner_->start();
        asio::co_spawn(swarm_->executor(), announce(), asio::detached);
        for (;;) {
            auto event = co_await swarm_->next_event();
            joiner_->on_event(event);
            if (auto* listening = std::get_if<p2p::NewListenAddr>(&event)) {
                state_.update_listen_addr(listening->address);
            }
            auto* behaviour = std::get_if<varnel::shard_listener::ShardBehaviourEvent>(&event);
            if (!behaviour) continue;
            if (auto* kad = std::get_if<varnel::shard_listener::kademlia_event>(behaviour)) {
                queries_.on_event(*kad);
            }
            if (auto* torrent = std::get_if<varnel::shard_listener::torrent_event>(behaviour)) {
                if (auto* request = std::get_if<Torrent::Request>(torrent)) answer(*request);
            }
        }
    }

    void answer(const Torrent::Request& request) {
        using varnel::TorrentMessage;
        TorrentMessage answer{TorrentMessage::Refused{listed_.info_hash, "no pieces here"}};
        if (std::holds_alternative<TorrentMessage::ListFiles>(request.request.value)) {
            answer = TorrentMessage{TorrentMessage::FileList{{listed_}}};
        } else if (std::holds_alternative<TorrentMessage::RequestMetadata>(request.request.value)) {
            ++metadata_requests_;
            answer = TorrentMessage{TorrentMessage::Metadata{metadata_}};
        } else {
            ++piece_requests_;
        }
        swarm_->behaviour().torrent.send_response(request.channel, std::move(answer));
    }

    // Publishes the announcement once joined and listening, and again until it is complete.
    asio::awaitable<void> announce() {
        asio::steady_timer timer(swarm_->executor());
        while (!announced_) {
            timer.expires_after(200ms);
            co_await timer.async_wait(asio::use_awaitable);
            if (!joiner_->joined() || state_.listen_addrs.empty()) continue;
            state_.announcement.timestamp = varnel::unix_seconds_now();
            auto kademlia = [this]() -> p2p::kad::Behaviour& {
                return swarm_->behaviour().kademlia;
            };
            const auto outcome = co_await varnel::shard_directory::publish(
                kademlia, queries_, state_.discovery, state_.announcement);
            announced_ = outcome.complete();
        }
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    p2p::Keypair keypair_;
    varnel::TorrentFileInfo listed_;
    varnel::TorrentMetadata metadata_;
    varnel::ShardNodeState state_;
    std::unique_ptr<Swarm> swarm_;
    std::unique_ptr<varnel::node::BootstrapJoiner<Swarm>> joiner_;
    varnel::node::KadQueries queries_;
    std::atomic<bool> announced_ = false;
    std::atomic<int> metadata_requests_ = 0;
    std::atomic<int> piece_requests_ = 0;
    std::thread thread_;
};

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

TEST_F(ShardExchangeProcess, MaliciousMetadataIsRefusedWithoutCostAndAnHonestSeederServes) {
    // Each peer lists shard-0.gguf and sends metadata that must not be believed.
    const std::string key(64, 'e');
    const std::vector<std::string> hashes(64, std::string(64, 'a'));
    std::vector<std::string> short_list = hashes;
    short_list.pop_back();
    std::vector<std::string> not_hex = hashes;
    not_hex[3] = std::string(64, 'z');
    struct Case {
        const char* name;
        std::uint64_t file_size;
        std::uint64_t piece_size;
        std::vector<std::string> pieces;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"sizes that do not add up", 64 * mib, mib, short_list, "63 piece hashes for 64 pieces"},
        {"a piece count in the millions", 1ull << 42, 16 * 1024, hashes,
         "268435456 pieces, more than 57344"},
        {"hashes that are not hex", 64 * mib, mib, not_hex,
         "piece hash 3 is not 64 lowercase hex digits"},
    };
    std::vector<std::unique_ptr<FakeSeeder>> fakes;
    for (const auto& c : cases) {
        fs::create_directories(root_ / c.name);
        fakes.push_back(std::make_unique<FakeSeeder>(
            bootstrap_, varnel::TorrentFileInfo{key, "shard-0.gguf", c.file_size},
            varnel::TorrentMetadata{key, "shard-0.gguf", c.file_size, c.piece_size, c.pieces, {}},
            root_ / c.name));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(fakes[i]->announced(60s)) << cases[i].name;
    }

    const fs::path dir = root_ / "down";
    ChildProcess& node = downloader(dir);
    std::vector<std::string> out, err;
    const auto refused = [&](std::size_t i) {
        for (const auto& line : err) {
            if (line.find("Refused metadata of shard-0.gguf from peer " + fakes[i]->peer()) !=
                    std::string::npos &&
                line.find(cases[i].refusal) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    const auto all_refused = [&] { return refused(0) && refused(1) && refused(2); };
    read_until(node, out, err, all_refused, 60s);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(refused(i)) << cases[i].name;
        EXPECT_EQ(fakes[i]->piece_requests(), 0) << cases[i].name;
    }
    // Nothing followed from the claims: no file reserved, no memory taken.
    EXPECT_FALSE(fs::exists(dir / ".shard-0.gguf.part"));
    EXPECT_FALSE(fs::exists(dir / "shard-0.gguf"));
    EXPECT_LT(peak_resident_bytes(node.pid()), 256 * mib);

    seeder("honest");
    const auto saved = [&] { return has(out, "[TORRENT] ✓✓✓ File saved successfully"); };
    ASSERT_TRUE(read_until(node, out, err, saved, 90s)) << (err.empty() ? "" : err.back());
    EXPECT_TRUE(read_all(dir / "shard-0.gguf") == file_);
}

}  // namespace
