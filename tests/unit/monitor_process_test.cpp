// The monitor as a user starts it: build/bin/monitor as a child process, its web endpoints read
// over loopback HTTP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../support/http_get.hpp"
#include "../support/monitor_process.hpp"
#include "../support/process.hpp"

namespace {

using namespace std::chrono_literals;
using varnel::testing::ChildProcess;
using varnel::testing::http_get;
using varnel::testing::start_monitor;

// The build has to define VARNEL_BIN_DIR as the directory that holds the built programs.
const std::string bin = VARNEL_BIN_DIR;

// A socket of `type` bound to a loopback port the system picks; closed with the object.
struct HeldPort {
    int fd = -1;
    std::uint16_t port = 0;
    explicit HeldPort(int type) {
        // Close-on-exec keeps the monitor started later from inheriting this socket, so only the
        // test holds the port.
        fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        // The steps run left to right and stop at the first failure. Only a stream socket can
        // listen; a datagram socket occupies its port once it is bound. The port is read back
        // last, when the system has picked it.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            (type == SOCK_STREAM && ::listen(fd, 1) != 0) ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
            throw std::runtime_error("cannot hold a port");
        }
        port = ntohs(a.sin_port);
    }
    ~HeldPort() { ::close(fd); }
};

TEST(MonitorProcess, ServesItsPageStateAndMetricsAndStopsOnSigterm) {
    auto m = start_monitor(bin);
    // The text 12D3KooW begins the base58 form of peer ids made from Ed25519 keys. These three
    // checks are assertions because every request below depends on them.
    ASSERT_TRUE(m.peer.starts_with("12D3KooW")) << m.peer;
    ASSERT_GT(m.web_port, 0);
    ASSERT_FALSE(m.address.empty());

    auto page = http_get(m.web_port, "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->headers["content-type"], "text/html; charset=utf-8");
    EXPECT_TRUE(page->headers["content-security-policy"].starts_with("default-src 'none'"));
    EXPECT_NE(page->body.find("<title>varnel network monitor</title>"), std::string::npos);

    auto state = http_get(m.web_port, "/api/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    EXPECT_EQ(state->headers["content-type"], "application/json");
    const auto json = nlohmann::json::parse(state->body);
    EXPECT_EQ(json["local_peer_id"], m.peer);
    EXPECT_TRUE(json["nodes"].empty());

    auto metrics = http_get(m.web_port, "/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
    // The blank before the zero and the newline after it pin the whole value, so 10 or 0.5 would
    // not match.
    EXPECT_NE(metrics->body.find("varnel_monitor_known_nodes 0\n"), std::string::npos);

    auto missing = http_get(m.web_port, "/api/nothing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);

    // Status 0 means that the monitor handled the signal and left in order; a process killed by
    // SIGTERM has no exit status of its own.
    EXPECT_EQ(m.process->stop(SIGTERM), 0);
}

TEST(MonitorProcess, TakenPortsAreClearErrorsWithExitStatus1) {
    // Both sockets stay open for the whole loop, so the ports are still taken when each monitor
    // starts.
    const HeldPort tcp(SOCK_STREAM);
    const HeldPort udp(SOCK_DGRAM);
    // HTTP runs over TCP and QUIC over UDP, so each of the first two rows meets the holder of its
    // own kind. The port not under test is 0, which lets the system pick a free one. In the last
    // row localhost is no IPv4 literal, and only the start of the message is fixed.
    const struct {
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {{"--listen-addr", "127.0.0.1", "--port", "0", "--web-port", std::to_string(tcp.port)},
         "Error: Cannot serve HTTP on 127.0.0.1:" + std::to_string(tcp.port) +
             ": Address already in use"},
        {{"--listen-addr", "127.0.0.1", "--port", std::to_string(udp.port), "--web-port", "0"},
         "Error: Cannot listen on /ip4/127.0.0.1/udp/" + std::to_string(udp.port) +
             "/quic-v1: Address already in use"},
        {{"--listen-addr", "localhost", "--port", "0", "--web-port", "0"},
         "Error: Cannot listen on /ip4/localhost/udp/0/quic-v1: "},
    };
    for (const auto& c : cases) {
        ChildProcess monitor(bin + "/monitor", c.arguments);
        EXPECT_EQ(monitor.wait_exit(10s), 1) << c.error;
        const auto line = monitor.stderr_line(1s);
        ASSERT_TRUE(line) << c.error;
        EXPECT_TRUE(line->starts_with(c.error)) << *line;
    }
}

// Polls /api/state until `done` holds for it; the last state read.
nlohmann::json wait_for_state(std::uint16_t web_port,
                              const std::function<bool(const nlohmann::json&)>& done,
                              std::chrono::seconds limit = 30s) {
    // Stays null when no reply with status 200 arrives in time; otherwise it holds the newest
    // state even if done never accepted it, so that the caller's failed checks can print it.
    nlohmann::json state;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // A failed request or another status counts as not ready yet and is simply tried again.
        if (auto response = http_get(web_port, "/api/state"); response && response->status == 200) {
            state = nlohmann::json::parse(response->body);
            if (done(state)) break;
        }
        std::this_thread::sleep_for(250ms);
    }
    return state;
}

TEST(MonitorProcess, ShowsTheServerTheShardNodesAndTheirPipeline) {
    varnel::testing::MonitoredCluster c(bin);
    ASSERT_FALSE(c.server_peer.empty());
    ASSERT_GT(c.monitor.web_port, 0);
    ASSERT_EQ(c.shard_peers.size(), 2u);
    for (const auto& peer : c.shard_peers) ASSERT_FALSE(peer.empty());
    const std::string cluster = varnel::testing::MonitoredCluster::cluster;

    // Identification and shard records reach the monitor separately, so the wait asks for both: an
    // agent version for all three peers and a complete cluster.
    const auto state = wait_for_state(c.monitor.web_port, [&](const nlohmann::json& s) {
        const auto& nodes = s["nodes"];
        for (const auto& peer : {c.server_peer, c.shard_peers[0], c.shard_peers[1]}) {
            // Membership is tested first because indexing a constant nlohmann object with a
            // missing key is undefined, not null.
            if (!nodes.contains(peer) || nodes[peer]["agent_version"].is_null()) return false;
        }
        return s["clusters"].contains(cluster) && s["clusters"][cluster]["is_complete"] == true;
    });

    const auto& nodes = state["nodes"];
    // The three are the server and two shard nodes; the monitor does not list itself.
    EXPECT_EQ(nodes.size(), 3u) << state.dump(2);
    ASSERT_TRUE(nodes.contains(c.server_peer)) << state.dump(2);
    EXPECT_EQ(nodes[c.server_peer]["role"], "bootstrap");
    EXPECT_EQ(nodes[c.server_peer]["protocol_version"], "varnel-bootstrap/1.0.0");
    for (const auto& peer : c.shard_peers) {
        ASSERT_TRUE(nodes.contains(peer)) << state.dump(2);
        EXPECT_EQ(nodes[peer]["role"], "shard");
        EXPECT_EQ(nodes[peer]["connected"], true);
        EXPECT_EQ(nodes[peer]["shards_served"], 1);
    }
    ASSERT_TRUE(state["clusters"].contains(cluster)) << state.dump(2);
    const auto& view = state["clusters"][cluster];
    // The name comes from the nodes and has to pass through the monitor and its JSON unchanged.
    EXPECT_EQ(view["model_name"], varnel::testing::MonitoredCluster::hostile_model);
    EXPECT_EQ(view["expected_shards"], 2);
    EXPECT_EQ(view["is_complete"], true);
    EXPECT_TRUE(view["missing_shards"].empty());
    ASSERT_EQ(view["shards"].size(), 2u);
    // The shards are listed by id, so the index equals the id. With one replica each, the best
    // peer can only be the node that serves that shard.
    for (int shard = 0; shard < 2; ++shard) {
        EXPECT_EQ(view["shards"][shard]["shard_id"], shard);
        EXPECT_EQ(view["shards"][shard]["replicas"], 1);
        EXPECT_EQ(view["shards"][shard]["best_peer"], c.shard_peers[shard]);
    }
    EXPECT_EQ(view["shards"][0]["entry"], true);
    EXPECT_EQ(view["shards"][1]["exit"], true);
    // This is a lower bound, since the number of reads made before the picture is complete depends
    // on timing.
    EXPECT_GE(state["metrics"]["record_reads"], 2);

    // The metrics of the same picture, checked by Prometheus's own parser.
    auto metrics = http_get(c.monitor.web_port, "/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("varnel_monitor_pipeline_complete{cluster=\"monitor-test\"} 1\n"),
              std::string::npos)
        << metrics->body;
    EXPECT_NE(metrics->body.find(
                  "varnel_monitor_shard_replicas{cluster=\"monitor-test\",shard=\"1\"} 1\n"),
              std::string::npos)
        << metrics->body;
    const std::string promtool = "/usr/bin/promtool";
    // Skipping comes after the other checks, so a machine without promtool still runs those.
    if (::access(promtool.c_str(), X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
    ChildProcess check(promtool, {"check", "metrics"}, {.stdin_pipe = true});
    ASSERT_TRUE(check.write(metrics->body));
    // promtool reads its input to the end, so without this it would keep waiting and print no
    // verdict.
    check.close_stdin();
    std::string output;
    while (auto line = check.stdout_line(5s)) output += *line + "\n";
    while (auto line = check.stderr_line(1s)) output += *line + "\n";
    // The output was collected beforehand so that a failure shows what promtool objected to.
    EXPECT_EQ(check.wait_exit(), 0) << output;
}

}  // namespace
