// A small cluster as a user starts it: build/bin/server and three build/bin/shard_listener
// processes on 127.0.0.1 (shard 0 on one node, shard 1 on two), each with its own shards
// directory of fixture files and the stand-in llama-cli; a client on our stack sends them
// commands.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/json_client.hpp"
#include "../support/process.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varnel::Command;
using varnel::CommandResponse;
using varnel::ResponseStatus;
using varnel::testing::ChildProcess;
using varnel::testing::ScopedEnv;

// The programs under test are run as built executables from this directory, so they must have been
// built before the tests start.
const std::string bin = VARNEL_BIN_DIR;
const std::string fixtures = VARNEL_FIXTURES_DIR;
constexpr const char* stub_answer = "Paris is the capital of France.";

// Parent directories are made first because an ofstream does not create them. The stream is a
// temporary, so the file is closed and complete when the function returns.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Reads standard output until a line starts with `prefix`; the rest of that line.
std::string read_after(ChildProcess& child, const std::string& prefix,
                       std::chrono::milliseconds limit = 10s) {
    // One deadline covers the whole call. Each wait below gets only the time that is left, so a
    // child that keeps printing other lines cannot stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto line = child.stdout_line(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        // Without a line the search ends with an empty string, which callers take as failure.
        if (!line) break;
        // Lines that do not match are dropped for good. Several calls on one child must therefore
        // ask for lines in the order in which the child prints them.
        if (line->starts_with(prefix)) return line->substr(prefix.size());
    }
    return {};
}

// What a test needs to reach one running node: the process itself, the peer id and address to
// dial, and the directory whose files it serves.
struct Node {
    std::unique_ptr<ChildProcess> process;
    std::string peer;
    std::string address;  // its loopback listen address
    fs::path shards;
};

// Starts a shard node and reads its peer id and loopback address.
Node start_node(const std::vector<std::string>& arguments, fs::path shards) {
    Node node;
    node.shards = std::move(shards);
    node.process = std::make_unique<ChildProcess>(bin + "/shard_listener", arguments);
    // The peer id is read before the address because read_after discards what it passes over.
    // Asked for the other way round, the id line would already be gone.
    node.peer = read_after(*node.process, "Local peer id: ");
    node.address = read_after(*node.process, "[SHARD] Listening on /ip4/127.0.0.1/");
    // read_after returns only what follows the prefix, such as "udp/4001/quic-v1", so the front of
    // the address is put back. An empty result stays empty, which lets the suite's set-up notice a
    // node that did not listen.
    if (!node.address.empty()) node.address = "/ip4/127.0.0.1/" + node.address;
    return node;
}

// The processes are started once and shared by all tests of the suite, so their state and their
// unread output carry over from one test to the next. By index, nodes_[0] serves shard 0 from
// directory a, while nodes_[1] and nodes_[2] serve shard 1 from b and c.
class ShardCluster : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The process id in the name keeps test runs going on at the same time apart. Leftovers
        // under the same name are removed before anything is written.
        root_ = fs::temp_directory_path() / ("shard-cluster-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        // The variables are set before any child is started, because a process receives its
        // environment at the start.
        env_.push_back(std::make_unique<ScopedEnv>("LLAMA_CPP_CLI", fixtures + "/llama-cli"));
        env_.push_back(std::make_unique<ScopedEnv>("LLAMA_STUB_MODE", "answer"));
        env_.push_back(std::make_unique<ScopedEnv>("LLAMA_STUB_ANSWER", stub_answer));
        env_.push_back(
            std::make_unique<ScopedEnv>("LLAMA_STUB_PID_FILE", (root_ / "llama.pid").string()));
        // These names are passed without a value so that settings in the shell that runs the tests
        // do not compete with the options given to the nodes below.
        for (const char* name : {"LLAMA_SHARD_ID", "LLAMA_TOTAL_SHARDS", "LLAMA_TOTAL_LAYERS",
                                 "LLAMA_MODEL_NAME", "LLAMA_SHARDS_DIR", "LLAMA_GGUF_PATH"}) {
            env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
        }
        // One copy of shard 0 and two of shard 1 give the "2/2 shards, 3 replicas" that the
        // discovery test waits for. The "outside" directory lies beside the shards directories and
        // serves the test of refused model paths.
        write_file(root_ / "a/shard-0.gguf", "GGUF shard zero");
        write_file(root_ / "b/shard-1.gguf", "GGUF shard one");
        write_file(root_ / "c/shard-1.gguf", "GGUF shard one");
        write_file(root_ / "outside/model.gguf", "GGUF not in a shards directory");

        // Port 0 lets the system choose a free port, so the real one is known only from the
        // server's output.
        server_ = std::make_unique<ChildProcess>(
            bin + "/server", std::vector<std::string>{"--listen-addr", "127.0.0.1", "--port", "0"});
        const std::string port = read_after(*server_, "[SERVER] Listening on /ip4/127.0.0.1/udp/");
        ASSERT_FALSE(port.empty()) << "the bootstrap node did not listen";
        bootstrap_ = "/ip4/127.0.0.1/udp/" + port;  // ".../quic-v1" is part of the rest

        // No --shard-id is given: each node settles on the shard whose file is in its directory.
        // start_node waits for the listen line, so every node is reachable before the next one
        // starts.
        for (const char* name : {"a", "b", "c"}) {
            nodes_.push_back(start_node(
                {"--bootstrap", bootstrap_, "--cluster", "test-cluster", "--total-shards", "2",
                 "--refresh-interval", "2", "--shards-dir", (root_ / name).string()},
                root_ / name));
            ASSERT_FALSE(nodes_.back().address.empty()) << "node " << name << " did not listen";
        }
    }

    static void TearDownTestSuite() {
        // The nodes go before the server they are connected to, and the directory goes last
        // because the processes work with files in it.
        nodes_.clear();
        server_.reset();
        env_.clear();
        fs::remove_all(root_);
    }

    // The fixed sender "test-client" is the name that a node's response must carry in its "to"
    // field.
    static Command command(const std::string& name, const std::string& to) {
        return Command::create(name, "test-client", to);
    }

    static inline fs::path root_;
    static inline std::vector<std::unique_ptr<ScopedEnv>> env_;
    static inline std::unique_ptr<ChildProcess> server_;
    static inline std::string bootstrap_;
    static inline std::vector<Node> nodes_;
};

// Reads each node's output until its summary line reports the full pipeline, then checks that the
// announcements of all three nodes were processed on the way, the node's own included.
TEST_F(ShardCluster, EveryNodeFindsEveryAnnouncement) {
    for (auto& node : nodes_) {
        std::vector<std::string> processed;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        bool complete = false;
        while (!complete && std::chrono::steady_clock::now() < deadline) {
            const auto line = node.process->stdout_line(5s);
            // Five quiet seconds are no failure. The loop asks again until the 30 s deadline, as
            // the announcements of other nodes may still be on their way.
            if (!line) continue;
            if (line->starts_with("[DISCOVERY] Processed shard")) processed.push_back(*line);
            // The flag is set anew for each line and the loop ends at the first exact match. Lines
            // after the summary stay unread, so the "Processed shard" lines must come before it.
            complete = *line ==
                       "[DISCOVERY] Pipeline 'test-cluster': 2/2 shards, 3 replicas, complete: "
                       "true, entry: true, exit: true";
        }
        EXPECT_TRUE(complete) << "node " << node.peer << " never saw the whole pipeline";
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            // Index 0 is the node with shard 0 and the other two hold shard 1. With 32 layers over
            // 2 shards each shard has 16, hence "0-16" and "16-32".
            const std::string shard = i == 0 ? "0" : "1";
            const std::string expected = "[DISCOVERY] Processed shard " + shard + " from " +
                                         nodes_[i].peer + " (layers " +
                                         (i == 0 ? "0-16)" : "16-32)");
            EXPECT_TRUE(std::ranges::find(processed, expected) != processed.end())
                << node.peer << " did not see " << expected;
        }
    }
}

// The node asked serves shard 1 of 2, so its layers run from 16 to 32. The response must also swap
// the two ends of the command: it comes from the node and goes to "test-client".
TEST_F(ShardCluster, GetCapabilitiesAnswersWithTheNodesFigures) {
    varnel::testing::JsonClient client;
    const Node& node = nodes_[1];
    auto response = client.command(node.peer, node.address, command("GET_CAPABILITIES", node.peer));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, ResponseStatus::Success) << response->error.value_or("");
    ASSERT_TRUE(response->result);
    const auto& result = *response->result;
    EXPECT_GT(result.at("cpu_cores").get<std::uint64_t>(), 0u);
    EXPECT_EQ(result.at("shard_id"), 1);
    EXPECT_EQ(result.at("layer_start"), 16);
    EXPECT_EQ(result.at("layer_end"), 32);
    EXPECT_EQ(response->from, node.peer);
    EXPECT_EQ(response->to, "test-client");
}

// Sends the same inference task with three kinds of model path. The stub's answer in "output"
// shows for each that a model run took place.
TEST_F(ShardCluster, InferenceRunsTheModelOfTheShardsDirectory) {
    varnel::testing::JsonClient client;
    const Node& node = nodes_[0];
    // The node's shard file named, no model path (as the gateway asks), and a path the node does
    // not have (the dialer's default): each runs the node's own shard.
    const std::vector<std::optional<std::string>> model_paths = {
        (node.shards / "shard-0.gguf").string(), std::nullopt,
        "models_cache/mistral-7b-instruct-v0.2.Q4_K_M.gguf"};
    for (const auto& model_path : model_paths) {
        Command task = command("EXECUTE_TASK", node.peer)
                           .with_param("task_type", "ai_inference")
                           .with_param("model_name", "llama-8b")
                           .with_param("input_data", "What is the capital of France?")
                           .with_param("timeout_seconds", 30);
        // For the nullopt case the parameter is left out altogether, which is not the same as
        // sending an empty path.
        if (model_path) task.with_param("model_path", *model_path);
        const std::string shown = model_path.value_or("(none)");
        auto response = client.command(node.peer, node.address, task);
        ASSERT_TRUE(response) << shown << ": " << response.error();
        ASSERT_EQ(response->status, ResponseStatus::Success)
            << shown << ": " << response->error.value_or("");
        EXPECT_EQ(response->result->at("output"), stub_answer) << shown;
        EXPECT_EQ(response->result->at("model"), "llama-8b") << shown;
        EXPECT_TRUE(response->result->contains("tokens_used")) << shown;
        EXPECT_TRUE(response->result->contains("latency_ms")) << shown;
        // A new command is built on every pass, so an equal request_id ties the answer to this
        // very task and not to the one before.
        EXPECT_EQ(response->request_id, task.request_id) << shown;
    }
}

TEST_F(ShardCluster, ModelPathOutsideTheNodesDirectoriesIsRefusedAndNothingRuns) {
    varnel::testing::JsonClient client;
    const Node& node = nodes_[0];
    const fs::path outside = root_ / "outside/model.gguf";
    struct Case {
        std::string name;
        std::string model_path;
    };
    // The second path begins with the shards directory as text but resolves to
    // root_/outside/model.gguf, so a comparison of prefixes alone would let it through. The last
    // one lies within the allowed area but is a directory, not a model file.
    const std::vector<Case> cases = {
        {"a file elsewhere", outside.string()},
        {"dot-dot out of the shards directory", (node.shards / "../outside/model.gguf").string()},
        {"a system file", "/etc/hostname"},
        {"the shards directory itself", node.shards.string()},
    };
    for (const auto& c : cases) {
        fs::remove(root_ / "llama.pid");
        const Command task = command("EXECUTE_TASK", node.peer)
                                 .with_param("task_type", "ai_inference")
                                 .with_param("model_name", "llama-8b")
                                 .with_param("model_path", c.model_path)
                                 .with_param("input_data", "hello");
        auto response = client.command(node.peer, node.address, task);
        ASSERT_TRUE(response) << c.name << ": " << response.error();
        EXPECT_EQ(response->status, ResponseStatus::Error) << c.name;
        // Only the start of the error is compared, since the cases are refused for different
        // reasons.
        EXPECT_TRUE(response->error.value_or("").starts_with("model_path "))
            << c.name << ": " << response->error.value_or("");
        EXPECT_FALSE(fs::exists(root_ / "llama.pid")) << c.name << ": llama-cli ran";
    }
}

// Each bad command must still be answered, with status Error and the exact text. A client thus
// learns the reason from the response rather than from a dropped connection.
TEST_F(ShardCluster, BadCommandsGetErrorResponses) {
    varnel::testing::JsonClient client;
    const Node& node = nodes_[2];
    struct Case {
        std::string name;
        Command command;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"shard number out of range", command("LOAD_SHARD", node.peer).with_param("shard_id", 1001),
         "Invalid range for field 'shard_id': shard_id 1001 exceeds maximum 1000"},
        {"unknown task type",
         command("EXECUTE_TASK", node.peer).with_param("task_type", "training"),
         "Invalid value for field 'task_type': Invalid task_type: training. Must be "
         "'llama_fragment' or 'ai_inference'"},
        {"command without a fixed meaning here", command("FIND_NODES", node.peer),
         "Unsupported command: \"FIND_NODES\""},
        {"inference without input",
         command("EXECUTE_TASK", node.peer)
             .with_param("task_type", "ai_inference")
             .with_param("model_name", "llama-8b"),
         "Missing input_data parameter"},
    };
    for (const auto& c : cases) {
        auto response = client.command(node.peer, node.address, c.command);
        ASSERT_TRUE(response) << c.name << ": " << response.error();
        EXPECT_EQ(response->status, ResponseStatus::Error) << c.name;
        EXPECT_EQ(response->error.value_or(""), c.error) << c.name;
    }
    // A plain message that holds no command is answered with a plain message too, so the refusal
    // is found in its text and not in a status field.
    auto not_a_command =
        client.send(node.peer, node.address, varnel::JsonMessage::create("test-client", "hello"));
    ASSERT_TRUE(not_a_command);
    EXPECT_TRUE(not_a_command->message.starts_with("Not a command: ")) << not_a_command->message;
    EXPECT_EQ(not_a_command->from, node.peer);
}

// The path in the answer is the one on the node's side, built from its own --shards-dir. The
// command names only the shard number.
TEST_F(ShardCluster, LoadShardLoadsALocalFile) {
    varnel::testing::JsonClient client;
    const Node& node = nodes_[1];
    auto response = client.command(node.peer, node.address,
                                   command("LOAD_SHARD", node.peer).with_param("shard_id", 1));
    ASSERT_TRUE(response) << response.error();
    ASSERT_EQ(response->status, ResponseStatus::Success) << response->error.value_or("");
    EXPECT_EQ(response->result->at("shard_id"), 1);
    EXPECT_EQ(response->result->at("path"), (node.shards / "shard-1.gguf").string());
}

// Figures are kept per asking peer. This node has served other tests before, yet the new client's
// count begins at zero.
TEST_F(ShardCluster, MetricsCountTheAskersTraffic) {
    varnel::testing::JsonClient client;
    const Node& node = nodes_[2];
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(
            client.command(node.peer, node.address, command("GET_CAPABILITIES", node.peer)));
    }
    auto metrics = client.metrics(node.peer, node.address);
    ASSERT_TRUE(metrics);
    ASSERT_TRUE(metrics->success) << metrics->message;
    ASSERT_TRUE(metrics->metrics);
    EXPECT_EQ(metrics->metrics->peer_id, client.peer_id().to_base58());
    EXPECT_EQ(metrics->metrics->namespace_, "test-cluster");
    EXPECT_EQ(metrics->metrics->messages_received, 4u);  // three commands and this request
    // The answer that carries the figures is not in them yet, so only the three command responses
    // count as sent.
    EXPECT_EQ(metrics->metrics->messages_sent, 3u);
    EXPECT_GT(metrics->metrics->bytes_received, 0u);
    EXPECT_GT(metrics->metrics->bytes_sent, 0u);
}

// Last in the suite: this node's shard 2 enlarges the others' registry.
TEST_F(ShardCluster, WithoutShardIdANodeTakesAShardTheClusterLacks) {
    // Every node has announced its shard (each does so again every 2 s).
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        const std::string shard = i == 0 ? "0" : "1";
        // All of shards 0 and 1 must be known before the new node looks. If one were still
        // unannounced, the new node could find that one missing and choose it instead of 2. The
        // repeated announcements make this wait work even after earlier tests have read the first
        // ones.
        ASSERT_FALSE(
            read_after(*nodes_[i].process, "[DISCOVERY] ✓ Announced shard " + shard, 20s).empty());
    }
    // Directory "d" is never filled, so no local file can decide the choice. With 3 shards
    // expected and 0 and 1 taken, 2 is the lowest one missing.
    ChildProcess node(bin + "/shard_listener",
                      {"--bootstrap", bootstrap_, "--cluster", "test-cluster", "--total-shards",
                       "3", "--shards-dir", (root_ / "d").string()});
    const std::string chosen = read_after(node, "[SHARD] No shard ID given: serving shard ", 30s);
    EXPECT_EQ(chosen, "2 (the lowest shard missing from cluster \"test-cluster\")");
    // 32 layers over 3 shards make 10 each with 2 left over. Shard 2 begins at 20 and takes the
    // remainder, so it ends at 32.
    EXPECT_FALSE(read_after(node, "[DISCOVERY] ✓ Announced shard 2 (layers 20-32)", 20s).empty());

    // A node with a file of its own takes the lowest shard it holds.
    write_file(root_ / "e/shard-1.gguf", "GGUF shard one");
    // Shard 1 already has two replicas in the cluster and is still chosen, because a file at hand
    // goes before what the cluster lacks.
    write_file(root_ / "e/shard-2.gguf", "GGUF shard two");
    ChildProcess local(bin + "/shard_listener",
                       {"--bootstrap", bootstrap_, "--cluster", "test-cluster", "--total-shards",
                        "3", "--shards-dir", (root_ / "e").string()});
    EXPECT_EQ(read_after(local, "[SHARD] No shard ID given: serving shard ", 10s),
              "1 (its file shard-1.gguf is in the shards directory)");
}

// ---- Single nodes: start-up and stopping --------------------------------------------------

TEST(ShardListenerProcess, StopsCleanlyOnSigintAndSigterm) {
    for (const int signal : {SIGINT, SIGTERM}) {
        ChildProcess node(bin + "/shard_listener",
                          {"--bootstrap", "/ip4/127.0.0.1/udp/9/quic-v1", "--shard-id", "0",
                           "--shards-dir", "/nonexistent-shards"});
        // The signal is sent only after the node has printed its shard line, so that it meets a
        // node at work. Layers 0-8 follow from the defaults, as neither the number of shards nor
        // of layers is given.
        ASSERT_FALSE(read_after(node, "[SHARD] Shard 0 (layers 0-8)").empty());
        // Exit status 0 shows that the node ended in an orderly way, as a process killed by the
        // signal itself would have no such status.
        EXPECT_EQ(node.stop(signal), 0) << "signal " << signal;
    }
}

// A bad entry is reported and skipped, and the node gives up only when no usable entry remains. In
// the list " , " both entries are blank and draw no complaint of their own, so the first error
// line is already the final one.
TEST(ShardListenerProcess, BootstrapListProblems) {
    struct Case {
        std::string name;
        std::string bootstrap;
        std::optional<int> exit;   // exits at once with this status
        std::string stderr_start;  // first line on standard error
    };
    const std::vector<Case> cases = {
        {"no usable entry", "nonsense, ,/ip4/1.2.3", 1,
         "[BOOTSTRAP] ✗ Ignoring bootstrap address \"nonsense\""},
        {"empty list", " , ", 1, "Error: No usable bootstrap address in \" , \""},
        {"a bad entry beside a good one", "nonsense,/ip4/127.0.0.1/udp/9/quic-v1", std::nullopt,
         "[BOOTSTRAP] ✗ Ignoring bootstrap address \"nonsense\""},
    };
    for (const auto& c : cases) {
        ChildProcess node(bin + "/shard_listener", {"--bootstrap", c.bootstrap, "--shard-id", "0",
                                                    "--shards-dir", "/nonexistent-shards"});
        const auto first_error = node.stderr_line(5s);
        ASSERT_TRUE(first_error) << c.name;
        EXPECT_TRUE(first_error->starts_with(c.stderr_start)) << c.name << ": " << *first_error;
        // Without an expected status the node must keep running, so it has to be stopped by the
        // test.
        if (c.exit) {
            EXPECT_EQ(node.wait_exit(5s), *c.exit) << c.name;
        } else {
            // The good entry is dialled; nothing listens there, so it is retried.
            EXPECT_FALSE(
                read_after(node,
                           "[BOOTSTRAP] ✗ Bootstrap node /ip4/127.0.0.1/udp/9/quic-v1 unreachable",
                           15s)
                    .empty())
                << c.name;
            EXPECT_EQ(node.stop(SIGINT), 0) << c.name;
        }
    }
}

}  // namespace
