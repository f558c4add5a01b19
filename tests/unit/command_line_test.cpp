#include "varnel/command_line.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "varnel/kademlia_shard_discovery.hpp"

namespace varnel::cli {
namespace {

// A count with a limit of its own, as a shard node's --total-shards against the registry's
// max_total_shards: the limit is taken, one above it is a usage error that names the range.
TEST(DecimalAtMost, TakesUpToTheLimitAndRefusesAbove) {
    const struct {
        std::string text;
        std::optional<std::uint32_t> value;  // nothing: a usage error
    } cases[] = {
        {"1", 1},
        {"0004", 4},
        {std::to_string(max_total_shards), max_total_shards},
        {std::to_string(max_total_shards + 1), std::nullopt},
        {"4294967295", std::nullopt},
        {"-1", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) {
        CLI::App app{"test", "test"};
        std::uint32_t total_shards = 0;
        app.add_option("--total-shards", total_shards, "Shards of the model")
            ->option_text("TOTAL_SHARDS")
            ->transform(decimal_at_most<std::uint32_t>(max_total_shards));
        std::ostringstream out, err;
        const auto exit = parse(app, {"--total-shards", c.text}, out, err);
        if (c.value) {
            EXPECT_FALSE(exit) << c.text << ": " << err.str();
            EXPECT_EQ(total_shards, *c.value) << c.text;
        } else {
            ASSERT_TRUE(exit) << c.text;
            EXPECT_EQ(exit->status, 2) << c.text;
            EXPECT_NE(err.str().find(
                          fmt::format("is not a decimal number from 0 to {}", max_total_shards)),
                      std::string::npos)
                << err.str();
        }
    }
}

}  // namespace
}  // namespace varnel::cli
