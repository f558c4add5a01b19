// The gateway as its users meet it: build/bin/server, two build/bin/shard_listener nodes with the
// stand-in llama-cli, and build/bin/gateway on loopback, asked through the official OpenAI SDK
// (npm `openai`, the client nobody here wrote) and plain HTTP: chat, streamed chat, completions,
// the model list, an unknown model, a failing node's request going to the next replica, more
// requests at once than nodes, a long prompt split over both nodes, and no live node left.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/http_get.hpp"
#include "../support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varnel::testing::ChildProcess;
using Json = nlohmann::json;

// The build must define VARNEL_BIN_DIR and VARNEL_INTEROP_DIR, or nothing here compiles. The stub
// is found relative to the interop directory, so moving either directory breaks this path.
const std::string bin = VARNEL_BIN_DIR;
const std::string interop = VARNEL_INTEROP_DIR;
const std::string stub = std::string(VARNEL_INTEROP_DIR) + "/../fixtures/llama-cli";

// Returns the rest of the first stdout line that contains `prefix`; the prefix may stand anywhere
// in the line. Lines before it are consumed and lost, so successive calls on one child must look
// for texts in the order it prints them. An empty string means no match.
std::string read_after(ChildProcess& child, const std::string& prefix,
                       std::chrono::milliseconds limit = 15s) {
    // One deadline covers all lines: each read gets only the time left, so a child that prints a
    // lot cannot stretch the wait beyond `limit`.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto line = child.stdout_line(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!line) break;
        if (auto at = line->find(prefix); at != std::string::npos)
            return line->substr(at + prefix.size());
    }
    return {};
}

// How one node's stand-in llama-cli behaves.
struct Stub {
    std::string mode;
    std::string answer;
    std::string delay;
};
Stub answering(std::string text) {
    return {"answer", std::move(text), "0"};
}
Stub failing() {
    return {"fail", "", "0"};
}
// The delay keeps a node busy long enough for other requests to pile up behind it.
Stub slow(std::string text) {
    return {"slow", std::move(text), "1"};
}

// A cluster of two shard nodes (shard 0 and shard 1 of 2, model llama-8b) and a gateway.
class Cluster {
  public:
    // Starts the processes in order of need: the server first, since the nodes and the gateway are
    // given its printed address, then shard 0 with `first` and shard 1 with `second`, then the
    // gateway. It returns once the gateway serves, which does not mean the nodes are registered,
    // so tests call wait_for_nodes() before sending requests. Throws when the server or the
    // gateway does not print its address in time.
    Cluster(const std::string& name, const Stub& first, const Stub& second,
            std::vector<std::string> gateway_flags = {}) {
        // The test's name and the process id keep clusters of different tests and of parallel runs
        // apart; a leftover directory of an earlier process with the same id is cleared first.
        root_ = fs::temp_directory_path() / ("gateway-" + name + "-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        // Port 0 lets the system pick a free port, so the real one has to be read from the output.
        server_ = std::make_unique<ChildProcess>(
            bin + "/server", std::vector<std::string>{"--listen-addr", "127.0.0.1", "--port", "0"});
        const std::string port = read_after(*server_, "[SERVER] Listening on /ip4/127.0.0.1/udp/");
        if (port.empty()) throw std::runtime_error("the bootstrap node did not listen");
        // read_after() cut the prefix off, so it is put back here; whatever the server prints
        // after the port number stays part of the address.
        bootstrap_ = "/ip4/127.0.0.1/udp/" + port;
        const Stub* stubs[] = {&first, &second};
        for (int shard = 0; shard < 2; ++shard) {
            const fs::path dir = root_ / ("node" + std::to_string(shard));
            fs::create_directories(dir);
            const fs::path model = dir / ("shard-" + std::to_string(shard) + ".gguf");
            // The temporary stream closes at the end of this statement, so the file is complete
            // before the node starts.
            std::ofstream(model) << "GGUF stand-in";
            // The node takes its stub settings from the environment it inherits, so they must be
            // set before it starts. The second round overwrites them, which leaves the first
            // node's own copy as it was.
            setenv("LLAMA_CPP_CLI", stub.c_str(), 1);
            setenv("LLAMA_STUB_MODE", stubs[shard]->mode.c_str(), 1);
            setenv("LLAMA_STUB_ANSWER", stubs[shard]->answer.c_str(), 1);
            setenv("LLAMA_STUB_ERROR", "the stand-in failed on purpose", 1);
            setenv("LLAMA_STUB_DELAY", stubs[shard]->delay.c_str(), 1);
            setenv("LLAMA_GGUF_PATH", model.c_str(), 1);
            nodes_.push_back(std::make_unique<ChildProcess>(
                bin + "/shard_listener",
                std::vector<std::string>{"--bootstrap", bootstrap_, "--cluster", name,
                                         "--total-shards", "2", "--shard-id", std::to_string(shard),
                                         "--refresh-interval", "2", "--shards-dir", dir.string()},
                varnel::testing::ChildStdio{.stderr_pipe = false}));
        }
        // Cleared once both nodes run, so the gateway, the SDK client and later tests do not
        // inherit the last node's settings. Values set before the test run are lost too.
        for (const char* variable : {"LLAMA_CPP_CLI", "LLAMA_STUB_MODE", "LLAMA_STUB_ANSWER",
                                     "LLAMA_STUB_ERROR", "LLAMA_STUB_DELAY", "LLAMA_GGUF_PATH"}) {
            unsetenv(variable);
        }
        std::vector<std::string> flags{"--bootstrap", bootstrap_,    "--cluster",
                                       name,          "--http-port", "0"};
        flags.insert(flags.end(), gateway_flags.begin(), gateway_flags.end());
        gateway_ = std::make_unique<ChildProcess>(
            bin + "/gateway", flags, varnel::testing::ChildStdio{.stderr_pipe = false});
        const std::string api = read_after(*gateway_, "OpenAI-compatible API on http://127.0.0.1:");
        if (api.empty()) throw std::runtime_error("the gateway did not serve");
        // std::stoi reads the leading digits and ignores text after them, and throws if there are
        // none.
        port_ = static_cast<std::uint16_t>(std::stoi(api));
        base_url_ = "http://127.0.0.1:" + std::to_string(port_) + "/v1";
    }
    // Takes the cluster down in the reverse of its start order; the directory goes last because
    // the nodes' model files are in it.
    ~Cluster() {
        gateway_.reset();
        nodes_.clear();
        server_.reset();
        fs::remove_all(root_);
    }

    // Waits until the gateway's registry holds both nodes.
    bool wait_for_nodes(std::chrono::seconds limit = 30s) {
        // The limit is checked between polls only, so a slow last request can overrun it. No
        // response, another status or a count other than 2 leads to another try; a reply without
        // "nodes" counts as 0.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto health = get("/health");
            if (health && health->status == 200 && Json::parse(health->body).value("nodes", 0) == 2)
                return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }

    // `path` is the full path, such as /health or /v1/completions, unlike the SDK's base URL,
    // which already ends in /v1. Callers check the optional before they read the response.
    std::optional<varnel::testing::HttpResponse> get(const std::string& path) {
        return varnel::testing::http_request(port_, "GET", path, "", 10s);
    }
    std::optional<varnel::testing::HttpResponse> post(const std::string& path,
                                                      const std::string& body,
                                                      std::chrono::seconds limit = 30s) {
        return varnel::testing::http_request(port_, "POST", path, body, limit);
    }

    // Runs the OpenAI SDK client with `arguments`; its one JSON line.
    Json sdk(const std::vector<std::string>& arguments) {
        // The script's arguments are the base URL, then the command and its operands, for example
        // `chat llama-8b Hello`.
        std::vector<std::string> all{interop + "/gateway_client.mjs", base_url_};
        all.insert(all.end(), arguments.begin(), arguments.end());
        ChildProcess client(VARNEL_NODE, all);
        auto line = client.stdout_line(60s);
        if (!line) throw std::runtime_error("the SDK client printed nothing");
        return Json::parse(*line);
    }

    // SIGKILL cannot be caught, so the nodes get no chance to announce that they leave.
    void kill_nodes() {
        for (auto& node : nodes_) node->stop(SIGKILL);
    }

  private:
    fs::path root_;
    std::unique_ptr<ChildProcess> server_;
    std::vector<std::unique_ptr<ChildProcess>> nodes_;
    std::unique_ptr<ChildProcess> gateway_;
    std::string bootstrap_;
    std::uint16_t port_ = 0;
    std::string base_url_;
};

// The value on the first line that starts with `name` and a space, or -1 when there is none:
// "varnel_gateway_fragmented_total 1" gives 1. The space rules out longer names and series with
// labels, where a brace follows the name.
double metric(const std::string& text, const std::string& name) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
    }
    return -1;
}

// The two nodes answer differently, so "Paris." also proves that shard 0 answered.
TEST(GatewayInterop, TheOpenAiSdkChatsStreamsCompletesAndListsModels) {
    Cluster cluster("sdk", answering("Paris."), answering("Lyon."));
    ASSERT_TRUE(cluster.wait_for_nodes());
    // A complete pipeline: the entry node (shard 0) takes the request.
    EXPECT_EQ(cluster.sdk({"chat", "llama-8b", "Capital of France?"}),
              (Json{{"content", "Paris."}, {"finish", "stop"}}));
    const Json streamed = cluster.sdk({"stream", "llama-8b", "Capital of France?"});
    EXPECT_EQ(streamed["content"], "Paris.");
    // Two chunks or more show that the text did not arrive in a single piece.
    EXPECT_GE(streamed["chunks"].get<int>(), 2);
    EXPECT_EQ(cluster.sdk({"complete", "llama-8b", "The capital of France is"}),
              (Json{{"text", "Paris."}}));
    EXPECT_EQ(cluster.sdk({"models"}), (Json{{"models", {"llama-8b"}}}));
    const Json unknown = cluster.sdk({"chat", "gpt-nothing", "Hi"});
    EXPECT_EQ(unknown["status"], 404);
    EXPECT_EQ(unknown["code"], "model_not_found");
    auto bad = cluster.post("/v1/chat/completions", R"({"model":"llama-8b","messages":[]})");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(Json::parse(bad->body)["error"]["param"], "messages");
}

// The failing stub is on shard 0, the entry node that takes requests first, so the answer can only
// come from shard 1 after a failed attempt.
TEST(GatewayInterop, AFailingNodeHandsTheRequestToTheNextReplica) {
    Cluster cluster("failover", failing(), answering("From the second node."));
    ASSERT_TRUE(cluster.wait_for_nodes());
    EXPECT_EQ(cluster.sdk({"chat", "llama-8b", "Hello"})["content"], "From the second node.");
    auto metrics = cluster.get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_GE(metric(metrics->body, "varnel_gateway_failovers_total"), 1);
    // This series carries a label, which metric() does not match, so the text is searched instead.
    EXPECT_NE(metrics->body.find("varnel_gateway_node_errors_total{node="), std::string::npos);
}

TEST(GatewayInterop, MoreRequestsThanNodesAreAllAnsweredInTurn) {
    Cluster cluster("queue", slow("one"), slow("two"));
    ASSERT_TRUE(cluster.wait_for_nodes());
    constexpr int requests = 6;
    // Declared after `cluster` and so destroyed before it: a future from std::async waits for its
    // thread, which keeps the captured reference valid even when an assertion leaves the test
    // early.
    std::vector<std::future<std::optional<varnel::testing::HttpResponse>>> answers;
    for (int i = 0; i < requests; ++i) {
        // Without the async policy the calls might be deferred until get() and run one by one, and
        // no queue would form.
        answers.push_back(std::async(std::launch::async, [&cluster] {
            return cluster.post("/v1/completions", R"({"model":"llama-8b","prompt":"count"})", 40s);
        }));
    }
    // Samples the queue for at least two seconds while the requests run and keeps the peak, since
    // the queue is drained by the time the answers are read. A missing metric gives -1 and leaves
    // the peak at 0.
    double most_queued = 0;
    for (int i = 0; i < 20; ++i) {
        if (auto metrics = cluster.get("/metrics")) {
            most_queued =
                std::max(most_queued, metric(metrics->body, "varnel_gateway_request_queue_length"));
        }
        std::this_thread::sleep_for(100ms);
    }
    for (auto& answer : answers) {
        auto response = answer.get();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200) << response->body;
        const std::string text = Json::parse(response->body)["choices"][0]["text"];
        // Either node may serve a given request, so both texts are accepted.
        EXPECT_TRUE(text == "one" || text == "two") << text;
    }
    EXPECT_GE(most_queued, 1) << "the waiting requests never showed in the queue length";
}

// The prompt is 48 bytes long against a fragment size of 16, so it must be split. Finding both
// nodes' texts in one answer shows that each had a part; their order is not checked.
TEST(GatewayInterop, ALongPromptIsSplitOverBothNodesAndTheirTextsMerged) {
    Cluster cluster("fragments", answering("From the first node."),
                    answering("From the second node."), {"--fragment-bytes", "16"});
    ASSERT_TRUE(cluster.wait_for_nodes());
    auto response = cluster.post(
        "/v1/completions",
        R"({"model":"llama-8b","prompt":"A prompt of more than sixteen bytes, cut in two."})");
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 200) << response->body;
    const std::string text = Json::parse(response->body)["choices"][0]["text"];
    EXPECT_NE(text.find("From the first node."), std::string::npos) << text;
    EXPECT_NE(text.find("From the second node."), std::string::npos) << text;
    auto metrics = cluster.get("/metrics");
    ASSERT_TRUE(metrics);
    // The gateway is new and got one completion, so the counter is exactly 1: it counts split
    // requests, not pieces.
    EXPECT_EQ(metric(metrics->body, "varnel_gateway_fragmented_total"), 1);
}

// Both nodes are registered before they are killed, so the gateway has known nodes for the model
// when the request comes. The client's limit of 60 s leaves ample room for the 2 s wait.
TEST(GatewayInterop, NoLiveNodeAnswers503AfterTheStrategysWait) {
    Cluster cluster("gone", answering("a"), answering("b"), {"--wait-seconds", "2"});
    ASSERT_TRUE(cluster.wait_for_nodes());
    cluster.kill_nodes();
    const auto started = std::chrono::steady_clock::now();
    auto response = cluster.post(
        "/v1/chat/completions",
        R"({"model":"llama-8b","messages":[{"role":"user","content":"anyone?"}]})", 60s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 503) << response->body;
    EXPECT_EQ(Json::parse(response->body)["error"]["type"], "server_error");
    // Only the lower bound is checked: an earlier 503 would mean that the gateway gave up without
    // waiting for a node.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
}

}  // namespace
