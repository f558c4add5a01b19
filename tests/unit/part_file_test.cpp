// Downloads whose pieces are kept in the part file beside the target: the same completion as
// pieces in memory, resume from the pieces an earlier run wrote, and failures that leave the
// target alone.
#include "varnel/part_file.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "varnel/console.hpp"
#include "varnel/shard_exchange.hpp"
#include "varnel/shard_listener.hpp"

namespace {

namespace fs = std::filesystem;
using varnel::DownloadState;
using varnel::PartFile;
using varnel::ShardNodeState;
using varnel::TorrentMetadata;

constexpr std::uint64_t piece_size = 16 * 1024;
const p2p::PeerId local_peer = p2p::PeerId::random();
const p2p::PeerId remote_peer = p2p::PeerId::random();

// i * 31 alone repeats every 256 bytes, which would make all full pieces identical. The i / 977
// term shifts the pattern from piece to piece, so swapped pieces change the file and its hashes.
std::vector<std::uint8_t> make_file(std::uint64_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 977);
    return bytes;
}

// Returns a view, so the file must outlive it. The last piece is cut to what remains: 16284 bytes
// when the file is 100 short of a multiple. The index must lie inside the file, or the subtraction
// wraps.
std::span<const std::uint8_t> piece_of(const std::vector<std::uint8_t>& file, std::uint64_t i) {
    const std::uint64_t off = i * piece_size;
    return {file.data() + off, std::min<std::uint64_t>(piece_size, file.size() - off)};
}

// Describes the file as a seeder would. The info hash is made from name and size alone; the
// contents enter only through the piece hashes, which are listed in piece order.
TorrentMetadata metadata_of(const std::vector<std::uint8_t>& file) {
    TorrentMetadata m;
    m.filename = "shard-0.gguf";
    m.file_size = file.size();
    m.info_hash = varnel::torrent_info_hash(m.filename, m.file_size);
    m.piece_size = piece_size;
    // Comparing the start offset with the size rounds up: 6 pieces and 7 bytes give 7 hashes,
    // while an exact multiple gives no empty extra one.
    for (std::uint64_t i = 0; i * piece_size < file.size(); ++i) {
        m.pieces.push_back(varnel::exchange::sha256_hex(piece_of(file, i)));
    }
    return m;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

struct Output {
    std::string out;
    std::string err;
};

// Runs `fn` with standard output and standard error captured (the console's writes flushed).
Output captured(const std::function<void()>& fn) {
    // googletest allows one capture per stream at a time, so `fn` must not call captured itself.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fn();
    varnel::console::flush();
    Output o;
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

// Binary mode keeps the bytes as they are. A file that can't be opened reads as an empty string,
// so callers compare against text that isn't empty.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test its own temporary directory with two subdirectories, so the same shard name can
// be downloaded twice without the runs touching each other.
class PartFileTest : public testing::Test {
  protected:
    PartFileTest() {
        // mkdtemp writes the chosen name over the X characters, so it needs a string that can be
        // changed.
        std::string pattern = (fs::temp_directory_path() / "part-file-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        fs::create_directories(dir_ / "memory");
        fs::create_directories(dir_ / "disk");
    }
    ~PartFileTest() override { fs::remove_all(dir_); }

    ShardNodeState state_in(const fs::path& dir) {
        // The optional carries the new state out of the lambda, since captured returns only the
        // printed text.
        std::optional<ShardNodeState> state;
        captured([&] { state = ShardNodeState::create(local_peer, 1, 4, 32, "m", "c", dir); });
        return std::move(*state);
    }

    // A download of `file` in `state`, its pieces in `part` (or in memory without one).
    DownloadState& download(ShardNodeState& state, const std::vector<std::uint8_t>& file,
                            PartFile* part) {
        const auto metadata = metadata_of(file);
        std::string hash;
        // start_download creates the record, and the lines below fill it as if every piece had
        // arrived, so no network is involved. The returned hash is the record's key.
        captured([&] { hash = state.start_download(0, remote_peer, metadata.info_hash); });
        DownloadState& d = state.downloads.at(hash);
        d.metadata = metadata;
        d.pieces_received = metadata.pieces.size();
        if (part) {
            d.part_file = part->path();
            // Marks all pieces as held. Completion relies on these marks to tell a written piece
            // from a hole, since the part file has its full length either way.
            d.pieces_on_disk.assign(metadata.pieces.size(), true);
            // In any order, as pieces arrive from several seeders.
            for (std::uint64_t i = metadata.pieces.size(); i-- > 0;) {
                // The last piece may be shorter, yet the full piece size is still passed; the span
                // carries the real length.
                EXPECT_TRUE(part->write_piece(i, piece_size, piece_of(file, i)));
            }
        } else {
            for (std::uint64_t i = 0; i < metadata.pieces.size(); ++i) {
                const auto p = piece_of(file, i);
                d.piece_data[i] = std::vector<std::uint8_t>(p.begin(), p.end());
            }
        }
        // The reference points into state.downloads and is good only as long as that entry exists.
        return d;
    }

    fs::path dir_;
};

// Runs the same download twice, once from memory and once from a part file, and expects equal
// output and equal bytes.
TEST_F(PartFileTest, CompletionReadsTheSameAsPiecesInMemory) {
    // Gives 25 pieces, the last of them 16284 bytes, so the short final piece is covered as well.
    const auto file = make_file(25 * piece_size - 100);
    auto memory = state_in(dir_ / "memory");
    auto disk = state_in(dir_ / "disk");
    const auto metadata = metadata_of(file);
    auto part = PartFile::open(dir_ / "disk" / "shard-0.gguf", metadata);
    ASSERT_TRUE(part) << part.error();
    EXPECT_EQ(part->path(), dir_ / "disk" / ".shard-0.gguf.part");
    download(memory, file, nullptr);
    download(disk, file, &*part);
    std::ofstream(dir_ / "disk" / "shard-0.gguf") << "an older file that is replaced";

    // The outer level tells failure from success and the inner one whether there is a path. Both
    // start as a success without a path, so the assertions below must look at both levels.
    std::expected<std::optional<fs::path>, varnel::ShardError> from_memory, from_disk;
    std::string memory_lines =
        captured([&] { from_memory = memory.check_download_complete(metadata.info_hash); }).out;
    const Output disk_output =
        captured([&] { from_disk = disk.check_download_complete(metadata.info_hash); });
    std::string disk_lines = disk_output.out;
    EXPECT_EQ(disk_output.err, "");

    ASSERT_TRUE(from_memory && *from_memory);
    ASSERT_TRUE(from_disk && *from_disk) << (from_disk ? "" : from_disk.error().to_string());
    const fs::path target = dir_ / "disk" / "shard-0.gguf";
    EXPECT_EQ(**from_disk, target);
    const std::string memory_dir = (dir_ / "memory").string();
    const std::string disk_dir = (dir_ / "disk").string();
    // The printed lines contain the directory, the one difference expected between the runs. Each
    // replacement removes one occurrence and the new text doesn't contain the old, so the loop
    // ends.
    for (auto pos = memory_lines.find(memory_dir); pos != std::string::npos;
         pos = memory_lines.find(memory_dir)) {
        memory_lines.replace(pos, memory_dir.size(), disk_dir);
    }
    EXPECT_EQ(lines(disk_lines), lines(memory_lines));
    // The match with the 25 pieces is a coincidence: thirteen progress lines and twelve others
    // make up the number.
    EXPECT_EQ(lines(disk_lines).size(), 25u);  // with the thirteen assembly progress lines
    EXPECT_EQ(read_all(target), std::string(file.begin(), file.end()));
    EXPECT_TRUE(disk.is_shard_loaded(0));
    EXPECT_FALSE(fs::exists(part->path()));
    // One entry means that only the target is left, with no part file or other temporary beside
    // it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "disk"), fs::directory_iterator()), 1);
}

// Completion must hash the pieces again as it reads them back, because a piece marked as held can
// have changed on disk since.
TEST_F(PartFileTest, APieceSpoiledOnDiskFailsVerificationAndKeepsTheTarget) {
    const auto file = make_file(4 * piece_size);
    auto state = state_in(dir_ / "disk");
    const auto metadata = metadata_of(file);
    auto part = PartFile::open(dir_ / "disk" / "shard-0.gguf", metadata);
    ASSERT_TRUE(part);
    download(state, file, &*part);
    // The replacement has the length of a full piece, so nothing but the hash can give it away.
    std::vector<std::uint8_t> spoiled(piece_size, 0x55);
    ASSERT_TRUE(part->write_piece(2, piece_size, spoiled));
    std::ofstream(dir_ / "disk" / "shard-0.gguf") << "good old file";

    std::expected<std::optional<fs::path>, varnel::ShardError> result;
    const std::string err =
        captured([&] { result = state.check_download_complete(metadata.info_hash); }).err;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "Piece verification failed during assembly - corrupted pieces detected");
    EXPECT_EQ(err, "[TORRENT] ✗ Piece 2 hash mismatch during assembly! Expected: " +
                       metadata.pieces[2].substr(0, 16) +
                       ", Got: " + varnel::exchange::sha256_hex(spoiled).substr(0, 16) + "\n");
    EXPECT_EQ(read_all(dir_ / "disk" / "shard-0.gguf"), "good old file");
    // The record and the part file both survive a failed completion, which is why the check can be
    // run again below.
    EXPECT_TRUE(state.downloads.contains(metadata.info_hash));
    EXPECT_TRUE(fs::exists(part->path()));

    // A piece not marked as held is a hole, not a success.
    state.downloads.at(metadata.info_hash).pieces_on_disk[1] = false;
    // Pieces are checked in order and the first bad one ends the run: piece 1 is reported missing
    // and the spoiled piece 2 is never mentioned.
    EXPECT_EQ(
        captured([&] { EXPECT_FALSE(state.check_download_complete(metadata.info_hash)); }).err,
        "[TORRENT] ✗ Piece 1 missing from download\n");
}

TEST_F(PartFileTest, AReopenedPartFileKeepsTheVerifiedPiecesAndOneDownloadHoldsIt) {
    // Seven pieces, the last only 7 bytes long, so the scan has to hash a short piece correctly
    // too.
    const auto file = make_file(6 * piece_size + 7);
    const auto metadata = metadata_of(file);
    const fs::path target = dir_ / "disk" / "shard-0.gguf";
    {
        // The inner scope ends the first hold on the part file. Without it the second open below
        // would be refused.
        auto part = PartFile::open(target, metadata);
        ASSERT_TRUE(part);
        // The new file already has room for the pieces, but none matches its hash, so all seven
        // count as absent.
        EXPECT_EQ(part->scan(metadata), std::vector<bool>(7, false));
        for (std::uint64_t i : {0, 3, 6})
            ASSERT_TRUE(part->write_piece(i, piece_size, piece_of(file, i)));
        // write_piece accepts bytes that don't match the metadata; it is the scan after reopening
        // that turns piece 4 down.
        const std::vector<std::uint8_t> wrong(piece_size, 1);
        ASSERT_TRUE(part->write_piece(4, piece_size, wrong));
        // While one download holds it, another is refused.
        const auto second = PartFile::open(target, metadata);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().to_string(),
                  "another download of " + target.string() + " is running");
    }
    auto again = PartFile::open(target, metadata);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->scan(metadata),
              (std::vector<bool>{true, false, false, true, false, false, true}));
    // Only three good pieces are present, yet the file has its final length of 98311 bytes, so
    // size says nothing about progress.
    EXPECT_EQ(fs::file_size(again->path()), file.size());
    EXPECT_FALSE(fs::exists(target));
}

// Runs in a child process, because the size limit and the ignored signal apply to a whole process
// and would spoil the tests that follow.
TEST(PartFileDeathTest, AFileSizeLimitFailsBeforeAnyPieceAndLeavesNoFile) {
    std::string pattern = (fs::temp_directory_path() / "part-file-XXXXXX").string();
    const fs::path dir = ::mkdtemp(pattern.data());
    const auto file = make_file(64 * piece_size);
    const auto metadata = metadata_of(file);
    auto limited = [&] {
        // By default this signal kills a process that exceeds the limit. Ignored, it lets the call
        // fail with an error that PartFile can report.
        std::signal(SIGXFSZ, SIG_IGN);
        // The limit is 4096 bytes while the file needs 64 pieces of 16 KiB, which is the 1.00 MB
        // in the expected text.
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const auto part = PartFile::open(dir / "shard-0.gguf", metadata);
        const std::string expected = "Failed to reserve 1.00 MB for " +
                                     (dir / ".shard-0.gguf.part").string() + ": File too large";
        // The order matters: error() is read only once opening is known to have failed. The empty
        // directory shows that the part file was removed again.
        const bool ok = !part && part.error().to_string() == expected && fs::is_empty(dir);
        if (!ok) {
            std::fprintf(stderr, "%s\n", part ? "opened" : part.error().to_string().c_str());
        }
        // Leaves at once, without running the destructors and exit handlers the child inherited
        // from the test program.
        std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(limited(), ::testing::ExitedWithCode(0), "");
    fs::remove_all(dir);
}

}  // namespace
