// The seeder's answers for real files of a temporary shards directory, with its worker pool.
#include "varnel/shard_seeder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "varnel/console.hpp"
#include "varnel/json.hpp"
#include "varnel/node_driver.hpp"
#include "varnel/shard_exchange.hpp"
#include "varnel/shard_listener.hpp"

namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using varnel::ShardSeeder;
using varnel::TorrentFileInfo;
using varnel::TorrentMessage;

constexpr std::uint64_t mib = 1024 * 1024;

std::string content(std::uint64_t size, char salt) {
    std::string bytes(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 13 + salt + i / 4099);
    return bytes;
}

// Runs `io` until every future is ready (the pool's jobs hold no work on `io` itself).
template <typename T>
void run_until_ready(asio::io_context& io, std::vector<std::future<T>>& futures) {
    const auto ready = [&] {
        return std::all_of(futures.begin(), futures.end(), [](auto& f) {
            return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
    };
    while (!ready()) {
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
}

class SeederTest : public testing::Test {
  protected:
    SeederTest() {
        add("shard-1.gguf", content(2 * mib + mib / 2, 1));
        add("extra.gguf", content(10, 2));
    }
    ~SeederTest() override { fs::remove_all(dir_); }

    void add(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        auto info = varnel::ShardNodeState::create_torrent_file_info(dir_ / name);
        files_[info->info_hash] = *info;
        hashes_[name] = info->info_hash;
    }

    // The seeder's answers to `requests`, all asked at once.
    std::vector<TorrentMessage> ask(std::vector<TorrentMessage> requests) {
        std::vector<std::future<std::optional<TorrentMessage>>> answers;
        for (auto& r : requests) {
            answers.push_back(asio::co_spawn(io_, answer(r), asio::use_future));
        }
        run_until_ready(io_, answers);
        std::vector<TorrentMessage> out;
        for (auto& a : answers) out.push_back(*a.get());
        return out;
    }
    asio::awaitable<std::optional<TorrentMessage>> answer(TorrentMessage request) {
        co_return co_await seeder_.answer(std::move(request), files_);
    }

    static fs::path make_dir() {
        std::string pattern = (fs::temp_directory_path() / "seeder-XXXXXX").string();
        return ::mkdtemp(pattern.data());
    }

    fs::path dir_ = make_dir();
    asio::io_context io_;
    varnel::node::WorkerPool pool_{2, 16};
    ShardSeeder seeder_{pool_, dir_};
    ShardSeeder::Files files_;
    std::map<std::string, std::string> hashes_;
};

TEST_F(SeederTest, ListsMetadataAndPiecesOfEverySeededFile) {
    const std::string hash = hashes_["shard-1.gguf"];
    CaptureStdout();
    // Three metadata requests at once share one computation.
    const auto answers = ask({TorrentMessage{TorrentMessage::ListFiles{}},
                              TorrentMessage{TorrentMessage::RequestMetadata{hash}},
                              TorrentMessage{TorrentMessage::RequestMetadata{hash}},
                              TorrentMessage{TorrentMessage::RequestMetadata{hash}}});
    varnel::console::flush();
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(out, "[TORRENT] ✓ Metadata ready: shard-1.gguf (3 pieces of 1.00 MB, " +
                       out.substr(out.find(", ") + 2));
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);

    const auto& list = std::get<TorrentMessage::FileList>(answers[0].value);
    ASSERT_EQ(list.files.size(), 2u);
    const auto& metadata = std::get<TorrentMessage::Metadata>(answers[1].value).metadata;
    EXPECT_EQ(answers[2], answers[1]);
    EXPECT_EQ(answers[3], answers[1]);
    EXPECT_EQ(metadata.info_hash, hash);
    EXPECT_EQ(metadata.filename, "shard-1.gguf");
    EXPECT_EQ(metadata.file_size, 2 * mib + mib / 2);
    EXPECT_EQ(metadata.piece_size, mib);
    ASSERT_EQ(metadata.pieces.size(), 3u);
    const TorrentFileInfo listed{hash, "shard-1.gguf", metadata.file_size};
    EXPECT_TRUE(varnel::exchange::check_metadata(metadata, listed));

    const std::string file = content(2 * mib + mib / 2, 1);
    const auto pieces = ask({TorrentMessage{TorrentMessage::RequestPiece{hash, 0}},
                             TorrentMessage{TorrentMessage::RequestPiece{hash, 1}},
                             TorrentMessage{TorrentMessage::RequestPiece{hash, 2}}});
    std::string joined;
    for (std::uint64_t i = 0; i < 3; ++i) {
        const auto& piece = std::get<TorrentMessage::PieceData>(pieces[i].value);
        EXPECT_EQ(piece.piece_index, i);
        EXPECT_EQ(varnel::exchange::sha256_hex(piece.data), metadata.pieces[i]);
        joined.append(piece.data.begin(), piece.data.end());
    }
    EXPECT_EQ(joined, file);  // the last piece is the short rest
}

TEST_F(SeederTest, RefusesWhatItCannotServe) {
    const std::string hash = hashes_["shard-1.gguf"];
    const std::string unknown(64, 'e');
    add("gone.gguf", "abc");
    const std::string gone = hashes_["gone.gguf"];
    fs::remove(dir_ / "gone.gguf");
    struct Case {
        TorrentMessage request;
        TorrentMessage::Refused answer;
    };
    const Case cases[] = {
        {{TorrentMessage::RequestMetadata{unknown}},
         {unknown, "unknown info hash eeeeeeeeeeeeeeee"}},
        {{TorrentMessage::RequestPiece{unknown, 0}},
         {unknown, "unknown info hash eeeeeeeeeeeeeeee"}},
        {{TorrentMessage::RequestPiece{hash, 3}}, {hash, "piece index 3 out of range (3 pieces)"}},
        {{TorrentMessage::RequestPiece{hash, ~0ull}},
         {hash, "piece index 18446744073709551615 out of range (3 pieces)"}},
        {{TorrentMessage::PieceData{hash, 0, {1}}}, {"", "not a request"}},
        {{TorrentMessage::Refused{hash, "x"}}, {"", "not a request"}},
        {{TorrentMessage::RequestMetadata{gone}},
         {gone, "metadata not available: Failed to read " + (dir_ / "gone.gguf").string() +
                    ": No such file or directory"}},
    };
    testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        const auto answer = ask({c.request});
        EXPECT_EQ(answer[0], TorrentMessage{c.answer}) << c.answer.reason;
    }
    varnel::console::flush();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[TORRENT] ✗ Cannot seed gone.gguf: "),
              std::string::npos);
}

TEST_F(SeederTest, PiecesComeFromTheFileAsItWasHashed) {
    const std::string hash = hashes_["shard-1.gguf"];
    CaptureStdout();
    const auto first = ask({TorrentMessage{TorrentMessage::RequestMetadata{hash}}});
    varnel::console::flush();
    GetCapturedStdout();
    const auto& metadata = std::get<TorrentMessage::Metadata>(first[0].value).metadata;
    // Another file of the same name and size renamed over it (as a finished download does).
    std::ofstream(dir_ / "new", std::ios::binary) << content(2 * mib + mib / 2, 9);
    fs::rename(dir_ / "new", dir_ / "shard-1.gguf");
    const auto piece = ask({TorrentMessage{TorrentMessage::RequestPiece{hash, 1}}});
    EXPECT_EQ(
        varnel::exchange::sha256_hex(std::get<TorrentMessage::PieceData>(piece[0].value).data),
        metadata.pieces[1]);
}

TEST(SeederBusy, AFullPoolIsRefusedAsBusy) {
    std::string pattern = (fs::temp_directory_path() / "seeder-XXXXXX").string();
    const fs::path dir = ::mkdtemp(pattern.data());
    std::ofstream(dir / "a.gguf") << "abc";
    auto info = *varnel::ShardNodeState::create_torrent_file_info(dir / "a.gguf");
    asio::io_context io;
    varnel::node::WorkerPool pool(1, 1);
    ShardSeeder seeder(pool, dir);
    // A job that holds the pool's only place until the answer is in.
    std::atomic<bool> release{false};
    auto blocker = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::optional<int>> {
            auto job = [&release] {
                while (!release) std::this_thread::yield();
                return 1;
            };
            co_return co_await pool.run(std::move(job));
        },
        asio::use_future);
    io.poll();
    const ShardSeeder::Files files{{info.info_hash, info}};
    auto answer = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::optional<TorrentMessage>> {
            TorrentMessage request{TorrentMessage::RequestMetadata{info.info_hash}};
            co_return co_await seeder.answer(std::move(request), files);
        },
        asio::use_future);
    std::vector<std::future<std::optional<TorrentMessage>>> answers;
    answers.push_back(std::move(answer));
    run_until_ready(io, answers);
    const TorrentMessage expected{
        TorrentMessage::Refused{info.info_hash, std::string(varnel::exchange::refused_busy)}};
    const auto got = *answers[0].get();
    EXPECT_EQ(got, expected) << got.to_json().value_or("?");
    release = true;
    std::vector<std::future<std::optional<int>>> blockers;
    blockers.push_back(std::move(blocker));
    run_until_ready(io, blockers);
    fs::remove_all(dir);
}

}  // namespace
