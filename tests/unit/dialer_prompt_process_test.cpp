// A prompt sent into a cluster as a user sends it: build/bin/server, build/bin/shard_listener
// nodes with the stand-in llama-cli, and build/bin/dialer --prompt, all on 127.0.0.1. Without
// --to-peer the dialer reads the default cluster's shard registry and sends the prompt to its
// entry node; the answer is all its standard output.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/process.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varnel::testing::ChildProcess;
using varnel::testing::joined;
using varnel::testing::ScopedEnv;

const std::string bin = VARNEL_BIN_DIR;
const std::string fixtures = VARNEL_FIXTURES_DIR;
constexpr const char* stub_answer = "Paris is the capital of France.";

// Reads standard output until a line starts with `prefix`; the rest of that line.
std::string read_after(ChildProcess& child, const std::string& prefix) {
    auto line = child.wait_for_stdout(prefix, 15s);
    if (!line || !line->starts_with(prefix)) return {};
    return line->substr(prefix.size());
}

struct ShardNode {
    std::unique_ptr<ChildProcess> process;
    std::string peer;
    fs::path shard_file;
};

bool contains_line_with(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// One bootstrap node and two shard nodes: the entry node of the default cluster, whose
// stand-in answers at once, and a node of another cluster whose stand-in never answers.
class PromptIntoCluster : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        root_ = fs::temp_directory_path() / ("dialer-prompt-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        env_.push_back(std::make_unique<ScopedEnv>("LLAMA_CPP_CLI", fixtures + "/llama-cli"));
        env_.push_back(std::make_unique<ScopedEnv>("LLAMA_STUB_ANSWER", stub_answer));
        for (const char* name : {"LLAMA_SHARD_ID", "LLAMA_TOTAL_SHARDS", "LLAMA_TOTAL_LAYERS",
                                 "LLAMA_MODEL_NAME", "LLAMA_SHARDS_DIR", "LLAMA_GGUF_PATH"}) {
            env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
        }
        server_ = std::make_unique<ChildProcess>(
            bin + "/server", std::vector<std::string>{"--listen-addr", "127.0.0.1", "--port", "0"});
        const std::string port = read_after(*server_, "[SERVER] Listening on /ip4/127.0.0.1/udp/");
        ASSERT_FALSE(port.empty()) << "the bootstrap node did not listen";
        bootstrap_ = "/ip4/127.0.0.1/udp/" + port;

        entry_ = start_node("llama-cluster", "answer");
        hanging_ = start_node("hanging-cluster", "hang");
        ASSERT_FALSE(entry_.peer.empty());
        ASSERT_FALSE(hanging_.peer.empty());
    }

    static void TearDownTestSuite() {
        entry_ = {};
        hanging_ = {};
        server_.reset();
        env_.clear();
        fs::remove_all(root_);
    }

    // A node of `cluster` holding shard 0 of 1, its stand-in in `mode`.
    static ShardNode start_node(const std::string& cluster, const std::string& mode) {
        ShardNode node;
        const fs::path shards = root_ / cluster;
        fs::create_directories(shards);
        node.shard_file = shards / "shard-0.gguf";
        std::ofstream(node.shard_file, std::ios::binary) << "GGUF shard zero";
        ScopedEnv stub_mode("LLAMA_STUB_MODE", mode);
        node.process = std::make_unique<ChildProcess>(
            bin + "/shard_listener",
            std::vector<std::string>{"--bootstrap", bootstrap_, "--cluster", cluster, "--shard-id",
                                     "0", "--total-shards", "1", "--refresh-interval", "2",
                                     "--shards-dir", shards.string()});
        node.peer = read_after(*node.process, "Local peer id: ");
        return node;
    }

    static varnel::testing::FinishedRun prompt(std::vector<std::string> more) {
        std::vector<std::string> arguments = {"--bootstrap", bootstrap_, "--prompt",
                                              "What is the capital of France?"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return varnel::testing::run_to_end(bin + "/dialer", arguments, 60s);
    }

    static inline fs::path root_;
    static inline std::vector<std::unique_ptr<ScopedEnv>> env_;
    static inline std::unique_ptr<ChildProcess> server_;
    static inline std::string bootstrap_;
    static inline ShardNode entry_;
    static inline ShardNode hanging_;
};

TEST_F(PromptIntoCluster, WithoutToPeerTheRegistrysEntryNodeAnswers) {
    const auto run = prompt({"--model-path", entry_.shard_file.string()});
    EXPECT_EQ(run.status, 0) << joined(run.err);
    EXPECT_EQ(run.out, std::vector<std::string>{stub_answer}) << joined(run.err);
    EXPECT_TRUE(contains_line_with(run.err, "[DIALER] Target: peer " + entry_.peer))
        << joined(run.err);
    EXPECT_TRUE(contains_line_with(run.err, "entry node of cluster llama-cluster: best of 1"))
        << joined(run.err);
}

TEST_F(PromptIntoCluster, FailuresExitOneWithTheirLineAndNothingOnStandardOutput) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string last_line;  // how standard error's last line starts
    };
    const Case cases[] = {
        // The node refuses a model path outside its directories: an error answer.
        {"error answer",
         {"--model-path", "/etc/passwd"},
         "Error: Peer " + entry_.peer + " gave no answer text: error: "},
        {"stand-in that hangs",
         {"--to-peer", hanging_.peer, "--model-path", hanging_.shard_file.string(),
          "--prompt-timeout-seconds", "3"},
         "Error: No answer from peer " + hanging_.peer + " within 3 s"},
    };
    for (const auto& c : cases) {
        const auto run = prompt(c.arguments);
        EXPECT_EQ(run.status, 1) << c.name << "\n" << joined(run.err);
        EXPECT_TRUE(run.out.empty()) << c.name << ": " << joined(run.out);
        ASSERT_FALSE(run.err.empty()) << c.name;
        EXPECT_TRUE(run.err.back().starts_with(c.last_line)) << c.name << ": " << run.err.back();
    }
}

}  // namespace
