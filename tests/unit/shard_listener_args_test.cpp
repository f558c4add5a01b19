// The shard node's options: defaults, the command line over the environment over the default,
// number checks from either source, the switch, and the two help forms.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "varnel/shard_listener.hpp"

namespace {

using varnel::shard_listener::Args;
using varnel::shard_listener::ExitWith;
using varnel::testing::ScopedEnv;

const char* const environment_names[] = {"LLAMA_SHARD_ID", "LLAMA_TOTAL_SHARDS",
                                         "LLAMA_TOTAL_LAYERS", "LLAMA_MODEL_NAME",
                                         "LLAMA_SHARDS_DIR"};

struct Parsed {
    std::optional<Args> args;
    int status = -1;
    std::string out;
    std::string err;
};

// Parses with exactly the environment variables of `env` set (the others unset).
Parsed parse(const std::vector<std::string>& arguments,
             const std::map<std::string, std::string>& env = {}) {
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    for (const char* name : environment_names) {
        const auto it = env.find(name);
        scoped.push_back(std::make_unique<ScopedEnv>(
            name, it == env.end() ? std::nullopt : std::optional<std::string>(it->second)));
    }
    std::ostringstream out, err;
    const auto parsed = varnel::shard_listener::parse_args(arguments, out, err);
    Parsed result{std::nullopt, -1, out.str(), err.str()};
    if (const auto* args = std::get_if<Args>(&parsed)) {
        result.args = *args;
    } else {
        result.status = std::get<ExitWith>(parsed).status;
    }
    return result;
}

TEST(ShardListenerArgs, DefaultsWithoutOptionsOrEnvironment) {
    const auto parsed = parse({});
    ASSERT_TRUE(parsed.args) << parsed.err;
    const Args& a = *parsed.args;
    EXPECT_EQ(a.bootstrap, "/ip4/127.0.0.1/udp/51820/quic-v1");
    EXPECT_EQ(a.cluster, "llama-cluster");
    EXPECT_EQ(a.shard_id, std::nullopt);
    EXPECT_EQ(a.total_shards, 4u);
    EXPECT_EQ(a.total_layers, 32u);
    EXPECT_EQ(a.model_name, "llama-8b");
    EXPECT_EQ(a.port, 0);
    EXPECT_EQ(a.refresh_interval, 60);
    EXPECT_EQ(a.shards_dir, "models_cache/shards");
    EXPECT_TRUE(a.enable_torrent);
}

// One field's value after parsing, as text, for the table below.
std::string field(const Args& a, const std::string& name) {
    if (name == "bootstrap") return a.bootstrap;
    if (name == "cluster") return a.cluster;
    if (name == "shard_id") return a.shard_id ? std::to_string(*a.shard_id) : "none";
    if (name == "total_shards") return std::to_string(a.total_shards);
    if (name == "total_layers") return std::to_string(a.total_layers);
    if (name == "model_name") return a.model_name;
    if (name == "port") return std::to_string(a.port);
    if (name == "refresh_interval") return std::to_string(a.refresh_interval);
    if (name == "shards_dir") return a.shards_dir;
    if (name == "enable_torrent") return a.enable_torrent ? "true" : "false";
    return "?";
}

TEST(ShardListenerArgs, ValuesFromTheCommandLineAndTheEnvironment) {
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        std::map<std::string, std::string> env;
        std::string field;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"shard from the environment", {}, {{"LLAMA_SHARD_ID", "2"}}, "shard_id", "2"},
        {"command line over environment",
         {"--shard-id", "3"},
         {{"LLAMA_SHARD_ID", "2"}},
         "shard_id",
         "3"},
        {"shard count from the environment",
         {},
         {{"LLAMA_TOTAL_SHARDS", "8"}},
         "total_shards",
         "8"},
        {"layer count from the environment",
         {},
         {{"LLAMA_TOTAL_LAYERS", "80"}},
         "total_layers",
         "80"},
        {"model from the environment",
         {},
         {{"LLAMA_MODEL_NAME", "llama-70b"}},
         "model_name",
         "llama-70b"},
        {"model on the command line",
         {"--model-name", "m"},
         {{"LLAMA_MODEL_NAME", "e"}},
         "model_name",
         "m"},
        {"shards directory from the environment",
         {},
         {{"LLAMA_SHARDS_DIR", "/srv/shards"}},
         "shards_dir",
         "/srv/shards"},
        {"negative refresh interval", {"--refresh-interval", "-5"}, {}, "refresh_interval", "-5"},
        {"decimal with a leading zero", {"--total-layers", "010"}, {}, "total_layers", "10"},
        {"largest shard number", {"--shard-id", "4294967295"}, {}, "shard_id", "4294967295"},
        {"largest port", {"--port", "65535"}, {}, "port", "65535"},
        {"the switch", {"--enable-torrent"}, {}, "enable_torrent", "true"},
        {"bootstrap list kept as given",
         {"--bootstrap", "/ip4/1.2.3.4/udp/1/quic-v1, x"},
         {},
         "bootstrap",
         "/ip4/1.2.3.4/udp/1/quic-v1, x"},
        {"cluster", {"--cluster", "prod"}, {}, "cluster", "prod"},
        {"a bad variable is not read when its option is given",
         {"--total-shards", "2"},
         {{"LLAMA_TOTAL_SHARDS", "many"}},
         "total_shards",
         "2"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse(c.arguments, c.env);
        ASSERT_TRUE(parsed.args) << c.name << ": " << parsed.err;
        EXPECT_EQ(field(*parsed.args, c.field), c.expected) << c.name;
    }
}

TEST(ShardListenerArgs, BadValuesAreUsageErrors) {
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        std::map<std::string, std::string> env;
    };
    const std::vector<Case> cases = {
        {"shard count variable not a number, option absent", {}, {{"LLAMA_TOTAL_SHARDS", "four"}}},
        {"shard count above what a registry accepts", {"--total-shards", "4097"}, {}},
        {"shard count variable above it", {}, {{"LLAMA_TOTAL_SHARDS", "4294967295"}}},
        {"shard variable negative", {}, {{"LLAMA_SHARD_ID", "-1"}}},
        {"layer variable beyond 32 bits", {}, {{"LLAMA_TOTAL_LAYERS", "4294967296"}}},
        {"hexadecimal shard", {"--shard-id", "0x10"}, {}},
        {"port beyond 16 bits", {"--port", "65536"}, {}},
        {"negative port", {"--port", "-1"}, {}},
        {"refresh interval not a number", {"--refresh-interval", "soon"}, {}},
        {"refresh interval beyond 64 bits", {"--refresh-interval", "9223372036854775808"}, {}},
        {"the switch takes no value", {"--enable-torrent", "false"}, {}},
        {"one-letter option", {"-p", "1"}, {}},
        {"unknown option", {"--listen-addr", "0.0.0.0"}, {}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse(c.arguments, c.env);
        EXPECT_FALSE(parsed.args) << c.name;
        EXPECT_EQ(parsed.status, 2) << c.name;
        EXPECT_TRUE(parsed.err.starts_with("error: ")) << c.name << ": " << parsed.err;
        EXPECT_TRUE(parsed.out.empty()) << c.name;
    }
}

TEST(ShardListenerArgs, ShortAndLongHelp) {
    const std::string about =
        "Kademlia Shard Listener - Announces model shards for distributed Llama inference";
    const std::string paragraph =
        "You can pass multiple bootstrap addrs as a comma-separated list.";
    const auto short_help = parse({"-h"});
    const auto long_help = parse({"--help"});
    for (const auto* help : {&short_help, &long_help}) {
        EXPECT_EQ(help->status, 0);
        EXPECT_TRUE(help->out.starts_with(about)) << help->out;
        for (const std::string line :
             {"--bootstrap BOOTSTRAP       Bootstrap node address (Multiaddr format)",
              "--cluster CLUSTER           Cluster name for shard discovery",
              "--shard-id SHARD_ID         Shard ID for this node (0, 1, 2, ...)",
              "--total-shards TOTAL_SHARDS Total number of shards in cluster",
              "--total-layers TOTAL_LAYERS Total layers in the model",
              "--model-name MODEL_NAME     Model name",
              "--port PORT                 Listen port (0 for random)",
              "--refresh-interval REFRESH_INTERVAL", "Announcement refresh interval in seconds",
              "--shards-dir SHARDS_DIR     Directory containing GGUF shards to seed via torrent",
              "--enable-torrent            Enable torrent server to seed all GGUF files"}) {
            EXPECT_NE(help->out.find(line), std::string::npos) << line;
        }
    }
    EXPECT_EQ(short_help.out.find(paragraph), std::string::npos);
    EXPECT_NE(long_help.out.find(paragraph), std::string::npos);
}

}  // namespace
