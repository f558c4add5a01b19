// Test support: build/bin/monitor started on loopback with ports the system picks, and the
// peer id, P2P address and web port it prints at start.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "process.hpp"

namespace varnel::testing {

struct MonitorProcess {
    std::unique_ptr<ChildProcess> process;
    std::string peer;
    std::string address;  // "/ip4/127.0.0.1/udp/{port}/quic-v1"
    std::uint16_t web_port = 0;
};

// Reads standard output until a line starts with `prefix`; the rest of that line, or "".
inline std::string read_after(ChildProcess& child, const std::string& prefix,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto line = child.stdout_line(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!line) break;
        if (line->starts_with(prefix)) return line->substr(prefix.size());
    }
    return {};
}

// Starts the monitor; empty fields when it did not print them in time.
inline MonitorProcess start_monitor(const std::string& bin_dir) {
    MonitorProcess m;
    m.process = std::make_unique<ChildProcess>(
        bin_dir + "/monitor",
        std::vector<std::string>{"--listen-addr", "127.0.0.1", "--port", "0", "--web-port", "0"});
    m.peer = read_after(*m.process, "Local peer id: ");
    const std::string web = read_after(*m.process, "Web interface: http://127.0.0.1:");
    if (!web.empty()) m.web_port = static_cast<std::uint16_t>(std::stoi(web));
    const std::string rest = read_after(*m.process, "[MONITOR] Listening on /ip4/127.0.0.1/udp/");
    if (!rest.empty()) m.address = "/ip4/127.0.0.1/udp/" + rest;
    return m;
}

}  // namespace varnel::testing

#include <filesystem>
#include <fstream>

namespace varnel::testing {

// A small cluster on 127.0.0.1 as a user starts it: the bootstrap node `server`, the monitor,
// and two shard nodes of cluster "monitor-test" (shard 0 and shard 1 of 2, from their shards
// directories) that join through both the server and the monitor. The shard nodes' model name
// is markup, to show that the page never runs what peers send.
struct MonitoredCluster {
    static constexpr const char* cluster = "monitor-test";
    static constexpr const char* hostile_model = "<img src=x onerror=\"window.__injected=true\">";

    std::filesystem::path root;
    std::unique_ptr<ChildProcess> server;
    std::string server_peer;
    MonitorProcess monitor;
    std::vector<std::unique_ptr<ChildProcess>> shard_nodes;
    std::vector<std::string> shard_peers;

    // Empty peer ids tell what did not start.
    explicit MonitoredCluster(const std::string& bin_dir) {
        namespace fs = std::filesystem;
        root = fs::temp_directory_path() / ("monitored-cluster-" + std::to_string(::getpid()));
        fs::remove_all(root);
        server = std::make_unique<ChildProcess>(
            bin_dir + "/server",
            std::vector<std::string>{"--listen-addr", "127.0.0.1", "--port", "0"});
        server_peer = read_after(*server, "Local peer id: ");
        const std::string port = read_after(*server, "[SERVER] Listening on /ip4/127.0.0.1/udp/");
        monitor = start_monitor(bin_dir);
        if (port.empty() || monitor.address.empty()) return;
        const std::string bootstrap = "/ip4/127.0.0.1/udp/" + port + "," + monitor.address;
        for (int shard = 0; shard < 2; ++shard) {
            const fs::path dir = root / ("shards-" + std::to_string(shard));
            fs::create_directories(dir);
            std::ofstream(dir / ("shard-" + std::to_string(shard) + ".gguf")) << "GGUF test shard";
            shard_nodes.push_back(std::make_unique<ChildProcess>(
                bin_dir + "/shard_listener",
                std::vector<std::string>{"--bootstrap", bootstrap, "--cluster", cluster,
                                         "--shard-id", std::to_string(shard), "--total-shards", "2",
                                         "--model-name", hostile_model, "--refresh-interval", "5",
                                         "--shards-dir", dir.string()}));
            shard_peers.push_back(read_after(*shard_nodes.back(), "Local peer id: "));
        }
    }
    ~MonitoredCluster() {
        shard_nodes.clear();
        monitor.process.reset();
        server.reset();
        std::filesystem::remove_all(root);
    }
};

}  // namespace varnel::testing
