// The bootstrap node against js-libp2p peers over QUIC: two js peers (a DHT server and a DHT
// client) connect, identify, ping, query the DHT through it and leave, and the node prints each
// step in order. Only the server enters the node's routing table.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../support/process.hpp"
#include "js_peer.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using varnel::interop::JsPeer;
using varnel::testing::ChildProcess;

// The node's address with its PeerId, read from its start-up lines.
std::string start_node(ChildProcess& server) {
    const auto peer_line = server.wait_for_stdout("Local peer id: ");
    const auto listening = server.wait_for_stdout("[SERVER] Listening on ");
    if (!peer_line || !listening) return {};
    return listening->substr(std::string("[SERVER] Listening on ").size()) + "/p2p/" +
           peer_line->substr(std::string("Local peer id: ").size());
}

// Index of the first line at or after `from` that equals `text`, or npos.
std::size_t find_line(const std::vector<std::string>& lines, const std::string& text,
                      std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i] == text) return i;
    }
    return std::string::npos;
}

std::string quoted(const std::string& text) {
    return json(text).dump();
}

// The js peer's event `name`; fails the test when the step reported an error instead.
json expect_event(JsPeer& peer, const std::string& name, std::chrono::seconds timeout = 20s) {
    json event = peer.wait_for(name, timeout);
    EXPECT_FALSE(event.contains("error")) << name << ": " << event.dump();
    return event;
}

TEST(ServerInterop, JsPeersConnectIdentifyPingQueryTheDhtAndLeave) {
    ChildProcess server(std::string(VARNEL_BIN_DIR) + "/server",
                        {"--listen-addr", "127.0.0.1", "--port", "0"});
    const std::string node_address = start_node(server);
    ASSERT_FALSE(node_address.empty());
    const std::string node_peer = node_address.substr(node_address.rfind('/') + 1);

    JsPeer first("bootstrap_peer.mjs", {"--dht-server"}), second("bootstrap_peer.mjs");
    const json started[2] = {first.wait_for("started"), second.wait_for("started")};

    for (JsPeer* peer : {&first, &second}) {
        peer->send({{"cmd", "connect"}, {"addr", node_address}});
        const json identified = expect_event(*peer, "identified");
        EXPECT_EQ(identified["peer"], node_peer);
        EXPECT_EQ(identified["protocol_version"], "varnel-bootstrap/1.0.0");
        EXPECT_FALSE(identified["agent_version"].get<std::string>().empty());
        const auto protocols = identified["protocols"].get<std::vector<std::string>>();
        for (const char* protocol : {"/ipfs/kad/1.0.0", "/ipfs/id/1.0.0", "/ipfs/ping/1.0.0",
                                     "/libp2p/circuit/relay/0.2.0/hop"}) {
            EXPECT_NE(std::ranges::find(protocols, protocol), protocols.end()) << protocol;
        }
        expect_event(*peer, "routed");
        EXPECT_TRUE(expect_event(*peer, "pinged")["rtt"].is_number());
    }

    // The second peer finds the first through the node, with its address.
    second.send({{"cmd", "closest"}, {"via", node_peer}, {"target", started[0]["peer"]}});
    const json closest = expect_event(second, "closest", 30s);
    const auto closer = closest["closer"];
    const auto found = std::ranges::find_if(
        closer, [&](const json& p) { return p["peer"] == started[0]["peer"]; });
    ASSERT_NE(found, closer.end()) << closest.dump();
    EXPECT_FALSE((*found)["addrs"].empty());
    // The client is named to nobody.
    first.send({{"cmd", "closest"}, {"via", node_peer}, {"target", started[1]["peer"]}});
    const json not_named = expect_event(first, "closest", 30s);
    EXPECT_FALSE(std::ranges::any_of(not_named["closer"], [&](const json& p) {
        return p["peer"] == started[1]["peer"];
    })) << not_named.dump();

    for (JsPeer* peer : {&first, &second}) {
        peer->send({{"cmd", "leave"}, {"peer", node_peer}});
        expect_event(*peer, "left");
    }

    // The node's lines, up to the second peer's closed line.
    std::vector<std::string> lines;
    const std::string closed_second =
        "[SERVER] ✗ Connection closed: peer " + started[1]["peer"].get<std::string>();
    while (auto line = server.stdout_line(20s)) {
        lines.push_back(*line);
        if (line->starts_with(closed_second)) break;
    }

    for (const json& peer : started) {
        const std::string id = peer["peer"];
        const bool server_peer = id == started[0]["peer"];
        SCOPED_TRACE(id);
        const std::size_t established =
            find_line(lines, "[SERVER] ✓ Connection established from peer: " + id);
        ASSERT_NE(established, std::string::npos);
        ASSERT_LT(established + 1, lines.size());
        EXPECT_EQ(lines[established + 1], "[SERVER]   (Inbound connection)");
        const std::size_t identified =
            find_line(lines, "[BOOTSTRAP] [Identify] Received from peer: " + id, established);
        ASSERT_NE(identified, std::string::npos);
        ASSERT_LT(identified + 2, lines.size());
        EXPECT_EQ(lines[identified + 1],
                  "[BOOTSTRAP]   Protocol: " + quoted(peer["protocol_version"]));
        EXPECT_EQ(lines[identified + 2], "[BOOTSTRAP]   Agent: " + quoted(peer["agent_version"]));
        // The server's table change follows its identify lines; after the client's (which comes
        // once the server is in), no change at all.
        const std::size_t routing =
            find_line(lines, "[BOOTSTRAP] DHT routing table updated", identified);
        if (!server_peer) {
            EXPECT_EQ(routing, std::string::npos);
            continue;
        }
        EXPECT_NE(routing, std::string::npos);
        const auto closed = std::ranges::find_if(lines, [&](const std::string& line) {
            return line.starts_with("[SERVER] ✗ Connection closed: peer " + id + ", cause: ");
        });
        ASSERT_NE(closed, lines.end());
        EXPECT_GT(static_cast<std::size_t>(closed - lines.begin()), routing);
    }
}

}  // namespace
