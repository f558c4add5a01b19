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
