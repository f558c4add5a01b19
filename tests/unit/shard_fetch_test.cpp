// The download driver with real seeders (ShardSeeder over files of their own directories)
// reached through an in-process network, and a real shards directory to download into.
#include "varnel/shard_fetch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "varnel/console.hpp"
#include "varnel/node_driver.hpp"
#include "varnel/part_file.hpp"
#include "varnel/shard_exchange.hpp"
#include "varnel/shard_seeder.hpp"

namespace {

namespace fs = std::filesystem;
using varnel::ShardNodeState;
using varnel::ShardSeeder;
using varnel::TorrentMessage;

constexpr std::uint64_t mib = 1024 * 1024;

std::string content(std::uint64_t size) {
    std::string bytes(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 11 + i / 65537);
    return bytes;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path make_dir(const std::string& name) {
    std::string pattern = (fs::temp_directory_path() / (name + "-XXXXXX")).string();
    return ::mkdtemp(pattern.data());
}

struct Seeder {
    p2p::PeerId peer = p2p::PeerId::random();
    fs::path dir;
    std::unique_ptr<ShardSeeder> seeder;
    ShardSeeder::Files files;
    bool corrupt = false;  // every piece sent with a flipped byte
    bool gone = false;     // every request fails
    std::uint64_t pieces = 0;
};

class FetchTest : public testing::Test {
  protected:
    FetchTest() : file_(content(6 * mib + 12345)), target_dir_(make_dir("fetch-target")) {}
    ~FetchTest() override {
        fs::remove_all(target_dir_);
        for (auto& s : seeders_) fs::remove_all(s->dir);
    }

    Seeder& add_seeder() {
        auto s = std::make_unique<Seeder>();
        s->dir = make_dir("fetch-seeder");
        std::ofstream(s->dir / "shard-2.gguf", std::ios::binary) << file_;
        auto info = ShardNodeState::create_torrent_file_info(s->dir / "shard-2.gguf");
        s->files[info->info_hash] = *info;
        s->seeder = std::make_unique<ShardSeeder>(pool_, s->dir);
        seeders_.push_back(std::move(s));
        return *seeders_.back();
    }

    varnel::ShardFetchNetwork network() {
        varnel::ShardFetchNetwork n;
        n.send = [this](const p2p::PeerId& peer, const std::vector<p2p::Multiaddr>&,
                        TorrentMessage request)
            -> asio::awaitable<std::expected<TorrentMessage, std::string>> {
            Seeder* s = nullptr;
            for (auto& candidate : seeders_) {
                if (candidate->peer == peer) s = candidate.get();
            }
            if (s->gone) co_return std::unexpected(std::string("ConnectionClosed"));
            auto answer = co_await s->seeder->answer(std::move(request), s->files);
            if (auto* piece = std::get_if<TorrentMessage::PieceData>(&answer.value)) {
                ++s->pieces;
                if (s->corrupt) piece->data[10] ^= 0x01;
            }
            co_return answer;
        };
        n.find_seeders =
            [this](std::uint32_t) -> asio::awaitable<std::vector<varnel::SeederAddress>> {
            std::vector<varnel::SeederAddress> found;
            if (++searches_ <= vain_searches_) co_return found;
            for (auto& s : seeders_) found.push_back({s->peer, {}});
            co_return found;
        };
        n.recycle = [this](std::vector<std::uint8_t>&& buffer) { recycled_ += buffer.size(); };
        return n;
    }

    // Runs fetch_shard of shard 2 to its end; its result, with the console's lines.
    std::expected<fs::path, varnel::ShardError> fetch(ShardNodeState& state,
                                                      varnel::ShardFetchOptions options = {}) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto done = asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<std::optional<std::expected<fs::path, varnel::ShardError>>> {
                auto peers = network();
                co_return co_await varnel::fetch_shard(state, pool_, std::move(peers), 2, options);
            },
            asio::use_future);
        while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            io_.restart();
            io_.run_for(std::chrono::milliseconds(5));
        }
        varnel::console::flush();
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
        return *done.get();
    }

    ShardNodeState downloader() {
        std::optional<ShardNodeState> state;
        testing::internal::CaptureStdout();
        state = ShardNodeState::create(p2p::PeerId::random(), 2, 4, 32, "m", "c", target_dir_);
        varnel::console::flush();
        testing::internal::GetCapturedStdout();
        return std::move(*state);
    }

    std::string file_;
    fs::path target_dir_;
    asio::io_context io_;
    varnel::node::WorkerPool pool_{3, 64};
    std::vector<std::unique_ptr<Seeder>> seeders_;
    int vain_searches_ = 0;  // the first searches find no seeder (the DHT is still joining)
    int searches_ = 0;
    std::size_t recycled_ = 0;  // bytes of the stored pieces' buffers handed back
    std::string out_, err_;
};

TEST_F(FetchTest, ThreeSeedersGiveTheFileByteForByteAndItIsSeededThen) {
    for (int i = 0; i < 3; ++i) add_seeder();
    auto state = downloader();
    varnel::ShardFetchOptions options;
    options.download.window_per_seeder = 1;  // so that every seeder gets some of 7 pieces
    const auto result = fetch(state, options);
    ASSERT_TRUE(result) << result.error() << err_;
    const fs::path target = target_dir_ / "shard-2.gguf";
    EXPECT_EQ(*result, target);
    EXPECT_TRUE(read_all(target) == file_);
    EXPECT_TRUE(state.is_shard_loaded(2));
    EXPECT_TRUE(state.downloads.empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(target_dir_), fs::directory_iterator()), 1);
    // Offered for seeding under the key every seeder gave it.
    const std::string hash = seeders_[0]->files.begin()->first;
    EXPECT_TRUE(state.torrent_files.contains(hash));
    // Pieces came from several seeders at once (a seeder whose metadata came last may find
    // every piece of this small file already asked for).
    const auto serving = std::count_if(seeders_.begin(), seeders_.end(),
                                       [](const auto& s) { return s->pieces > 0; });
    EXPECT_GE(serving, 2);
    // Every stored piece's buffer was handed back once, for later answers to be read into.
    EXPECT_EQ(recycled_, file_.size());
    EXPECT_NE(
        out_.find("[TORRENT] 📥 Started download for shard 2 (info_hash: " + hash.substr(0, 16)),
        std::string::npos);
    EXPECT_NE(out_.find("[TORRENT] ✓✓✓ File saved successfully: " + target.string()),
              std::string::npos);
    EXPECT_NE(out_.find(fmt::format("from {} seeders", serving)), std::string::npos) << out_;
    EXPECT_EQ(err_, "");
}

TEST_F(FetchTest, CorruptPiecesAreReportedAndFetchedFromAnotherSeeder) {
    add_seeder();
    add_seeder().corrupt = true;
    auto state = downloader();
    varnel::ShardFetchOptions options;
    options.download.window_per_seeder = 1;
    const auto result = fetch(state, options);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(read_all(target_dir_ / "shard-2.gguf") == file_);
    const std::string bad = seeders_[1]->peer.to_base58();
    EXPECT_NE(err_.find("of shard-2.gguf from peer " + bad + " failed its hash check"),
              std::string::npos)
        << err_;
}

TEST_F(FetchTest, AGoneSeederLeavesItsPiecesToTheOthers) {
    add_seeder();
    add_seeder();
    auto state = downloader();
    seeders_[1]->gone = true;
    varnel::ShardFetchOptions options;
    options.download.retry_delay = std::chrono::milliseconds(10);
    const auto result = fetch(state, options);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(read_all(target_dir_ / "shard-2.gguf") == file_);
}

TEST_F(FetchTest, AnInterruptedDownloadResumesFromItsVerifiedPieces) {
    add_seeder();
    auto state = downloader();
    // An earlier run left pieces 0-3 of 7 in the part file.
    const fs::path target = target_dir_ / "shard-2.gguf";
    {
        varnel::TorrentMetadata metadata;
        metadata.file_size = file_.size();
        auto part = varnel::PartFile::open(target, metadata);
        ASSERT_TRUE(part);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(file_.data());
        for (std::uint64_t i = 0; i < 4; ++i) {
            ASSERT_TRUE(part->write_piece(i, mib, std::span(bytes + i * mib, mib)));
        }
    }
    const auto result = fetch(state);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(read_all(target) == file_);
    EXPECT_EQ(seeders_[0]->pieces, 3u);
    EXPECT_NE(out_.find("[TORRENT] ↻ Resuming shard-2.gguf: 4/7 pieces already verified"),
              std::string::npos);
}

TEST_F(FetchTest, SeedersAreAskedForSoonAtFirstThenLessOften) {
    add_seeder();
    vain_searches_ = 4;
    auto state = downloader();
    varnel::ShardFetchOptions options;
    options.tick = std::chrono::milliseconds(5);
    options.first_rediscover = std::chrono::milliseconds(100);
    options.rediscover = std::chrono::milliseconds(300);
    const auto result = fetch(state, options);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(searches_, 5);
    std::vector<std::string> waits;
    const std::string line = "[TORRENT] No seeder of shard-2.gguf found yet; asking again in ";
    for (auto at = out_.find(line); at != std::string::npos; at = out_.find(line, at + 1)) {
        waits.push_back(out_.substr(at + line.size(), out_.find('\n', at) - at - line.size()));
    }
    EXPECT_EQ(waits, (std::vector<std::string>{"0.1 s", "0.2 s", "0.3 s", "0.3 s"})) << out_;
}

TEST_F(FetchTest, NoSeederEndsTheDownloadAfterItsTime) {
    auto state = downloader();
    varnel::ShardFetchOptions options;
    options.rediscover = std::chrono::milliseconds(20);
    options.give_up_after = std::chrono::seconds(0);
    const auto result = fetch(state, options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "No seeder of shard-2.gguf found in 0 s");
    EXPECT_FALSE(fs::exists(target_dir_ / "shard-2.gguf"));
}

}  // namespace
