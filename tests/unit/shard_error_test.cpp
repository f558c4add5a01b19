// The texts of the shard node's errors: each kind with the values it carries, as the node
// prints it, returns it and answers it to peers.
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "varnel/shard_error.hpp"

namespace {

using namespace varnel::shard_errors;
using varnel::ShardError;

// Fixes the exact wording of the ShardError kinds and checks that every way of printing one gives
// the same text. The first test runs a table of errors and expected texts, and marks the variant
// index of each row, so that a kind without a row fails the test. This helper wraps an errno value
// in the system category, whose message comes from the platform: rows built with it expect the GNU
// C library's English wording, such as "Input/output error" for EIO, and would fail where the
// wording differs.
std::error_code system(int error) {
    return {error, std::system_category()};
}

TEST(ShardError, EachKindDisplaysItsText) {
    struct Case {
        ShardError error;
        std::string text;
    };
    // Some kinds have two rows because their text depends on the value. 1048576 bytes read "1.00
    // MB", so a MB is 2^20 bytes here, while 2147483648 are given in both GB and MB. An info hash
    // is cut to its first 16 characters, and a shorter one is shown whole. The byte \xff is not
    // valid UTF-8 and comes out as the replacement character, bytes ef bf bd.
    const std::vector<Case> cases = {
        {ShardFileNotFound{"dir/shard-3.gguf"}, "Shard file not found: dir/shard-3.gguf"},
        {DownloadNotFound{"abc"}, "Download not found: abc"},
        {CorruptedPieces{},
         "Piece verification failed during assembly - corrupted pieces detected"},
        {CreateDirectoryFailed{system(ENOTDIR)}, "Failed to create directory: Not a directory"},
        {WriteFailed{system(ENOSPC)}, "Failed to write file: No space left on device"},
        {OpenFailed{"d/.s.part", system(EACCES)}, "Failed to open d/.s.part: Permission denied"},
        {DownloadRunning{"d/shard-0.gguf"}, "another download of d/shard-0.gguf is running"},
        {ReserveFailed{1048576, "d/.s.part", system(EFBIG)},
         "Failed to reserve 1.00 MB for d/.s.part: File too large"},
        {ReserveFailed{2147483648, "p", system(ENOSPC)},
         "Failed to reserve 2.00 GB (2048.00 MB) for p: No space left on device"},
        {ReadFailed{"shard-1.gguf", "short read"}, "Failed to read shard-1.gguf: short read"},
        {WrongFileSize{"d/x.gguf", 10, 12}, "File d/x.gguf is 10 bytes, not 12"},
        {SystemFailure{system(EIO)}, "Input/output error"},
        {ShortRead{}, "short read"},
        {InfoHashDiffers{}, "info hash differs from the file list"},
        {FileNameDiffers{"shard-2.gguf"}, "file name differs from the file list (shard-2.gguf)"},
        {FileSizeDiffers{5, 6}, "file size 5 differs from the file list (6)"},
        {PieceSizeOutside{100}, "piece size 100 outside 16384-1048576"},
        {TooManyPieces{268435456}, "268435456 pieces, more than 57344"},
        {PieceHashCount{2, 3}, "2 piece hashes for 3 pieces"},
        {PieceHashMalformed{7}, "piece hash 7 is not 64 lowercase hex digits"},
        {TooLargeToSeed{"big.gguf"}, "big.gguf is too large to seed"},
        {SeederBusy{}, "busy: too many requests at once"},
        {UnknownInfoHash{"0123456789abcdef0123"}, "unknown info hash 0123456789abcdef"},
        {UnknownInfoHash{"short"}, "unknown info hash short"},
        {MetadataUnavailable{"Failed to read x: short read"},
         "metadata not available: Failed to read x: short read"},
        {PieceOutOfRange{9, 4}, "piece index 9 out of range (4 pieces)"},
        {PieceReadFailed{"short read"}, "read failed: short read"},
        {NotARequest{}, "not a request"},
        {NoSeeder{"shard-2.gguf", std::chrono::seconds(120)},
         "No seeder of shard-2.gguf found in 120 s"},
        {DownloadAbandoned{}, "the download was abandoned"},
        {NodeStarting{}, "Node is starting: its shard is not settled yet"},
        {NodeBusy{}, "Node is busy: try again later"},
        {MissingParameter{"job_id"}, "Missing job_id parameter"},
        {UnsupportedCommand{"FLY"}, "Unsupported command: \"FLY\""},
        {NotACommand{"line 1: unexpected end"}, "Not a command: line 1: unexpected end"},
        {ResponseNotWritten{"invalid UTF-8"}, "Response not written: invalid UTF-8"},
        {LlamaCliNotFound{}, "llama-cli not found (set LLAMA_CPP_CLI to its path)"},
        {ModelPathOutside{"/etc/passwd"},
         "model_path \"/etc/passwd\" is not a file in the node's shards directory or model "
         "cache"},
        {NoModelFile{"no-such-model"}, "No model file found for model \"no-such-model\""},
        {ModelFileOutside{"/srv/m\xff.gguf"},
         "Model file \"/srv/m\xef\xbf\xbd.gguf\" is not in the node's shards directory or model "
         "cache"},
        {NoShards{}, "The shard count (--total-shards) must be at least 1"},
    };
    // Sized by the variant itself, so adding an alternative to Kind adds a slot that stays false,
    // and the test fails until the table gets a row for it.
    std::vector<bool> seen(std::variant_size_v<ShardError::Kind>, false);
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.text);
        seen[c.error.kind.index()] = true;
    }
    for (std::size_t kind = 0; kind < seen.size(); ++kind) {
        // The number printed is the position of the alternative in the declaration of Kind,
        // counted from 0.
        EXPECT_TRUE(seen[kind]) << "no case for kind " << kind;
    }
}

TEST(ShardError, PrintsItsTextThroughFmtAndStreams) {
    const ShardError error = DownloadRunning{"d/shard-0.gguf"};
    std::ostringstream out;
    out << error;
    EXPECT_EQ(out.str(), error.to_string());
    // The brackets around the placeholder would expose padding or stray characters added by the
    // formatter. The text is compared with to_string, not with a literal, as its wording is
    // already fixed by the table above.
    EXPECT_EQ(fmt::format("[{}]", error), "[" + error.to_string() + "]");
    EXPECT_TRUE(error.is<DownloadRunning>());
    EXPECT_FALSE(error.is<SeederBusy>());
}

}  // namespace
