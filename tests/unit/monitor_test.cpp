// The monitor role: options, the picture of the network built from events, its JSON form and
// its Prometheus metrics.
#include "varnel/monitor.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "../support/process.hpp"
#include "varnel/json.hpp"
#include "varnel/kademlia_shard_discovery.hpp"

namespace {

using namespace varnel::monitor;
using namespace std::chrono_literals;

// ---- options ----

ParsedArgs parse(std::vector<std::string> arguments, std::string* err_text = nullptr) {
    // Both streams are strings, so nothing reaches the terminal; callers that do not care about
    // the error text pass no pointer.
    std::ostringstream out, err;
    auto parsed = parse_args(arguments, out, err);
    if (err_text) *err_text = err.str();
    return parsed;
}

TEST(MonitorArgs, DefaultsAreTheBootstrapPortAnd8080) {
    // With no arguments each option must come from its default, and the result holds Args, not
    // ExitWith.
    const auto parsed = parse({});
    ASSERT_TRUE(std::holds_alternative<Args>(parsed));
    const auto& args = std::get<Args>(parsed);
    EXPECT_EQ(args.listen_addr, "0.0.0.0");
    EXPECT_EQ(args.port, 51820);
    EXPECT_EQ(args.web_port, 8080);
}

TEST(MonitorArgs, PortsAreDecimalNumbersUpTo65535) {
    // The value 010 is read as decimal 10, not as octal 8, and 0x50 is refused. 65536 is one more
    // than 16 bits hold and must be an error, where a plain conversion would wrap it to 0. The
    // last two rows are an option without its value and an unknown option.
    const struct {
        std::vector<std::string> arguments;
        std::optional<std::uint16_t> port, web_port;  // nothing: a usage error
    } cases[] = {
        {{"--port", "0", "--web-port", "0"}, 0, 0},
        {{"--port", "65535", "--web-port", "010"}, 65535, 10},
        {{"--port", "65536"}, std::nullopt, std::nullopt},
        {{"--web-port", "-1"}, std::nullopt, std::nullopt},
        {{"--web-port", "0x50"}, std::nullopt, std::nullopt},
        {{"--port", "80.5"}, std::nullopt, std::nullopt},
        {{"--web-port"}, std::nullopt, std::nullopt},
        {{"--bootstrap", "/ip4/127.0.0.1/udp/1/quic-v1"}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string err;
        const auto parsed = parse(c.arguments, &err);
        // A missing port marks the rows that must fail; their web_port is not looked at.
        if (!c.port) {
            ASSERT_TRUE(std::holds_alternative<ExitWith>(parsed)) << c.arguments[0];
            // Usage errors end with status 2 and a message on the error stream, while asking for
            // help ends with 0 and writes to the output stream.
            EXPECT_EQ(std::get<ExitWith>(parsed).status, 2);
            EXPECT_TRUE(err.starts_with("error: ")) << err;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Args>(parsed)) << err;
        EXPECT_EQ(std::get<Args>(parsed).port, *c.port);
        EXPECT_EQ(std::get<Args>(parsed).web_port, *c.web_port);
    }
}

TEST(MonitorArgs, HelpShowsTheAboutTextAndEveryOption) {
    for (const char* flag : {"-h", "--help"}) {
        std::ostringstream out, err;
        const auto parsed = parse_args({flag}, out, err);
        ASSERT_TRUE(std::holds_alternative<ExitWith>(parsed));
        EXPECT_EQ(std::get<ExitWith>(parsed).status, 0);
        const std::string help = out.str();
        EXPECT_TRUE(
            help.starts_with("Network Monitor - Web-based monitoring for Kademlia P2P network"));
        for (const char* text :
             {"--listen-addr LISTEN_ADDR", "Listen address for P2P (default: 0.0.0.0)",
              "--port PORT", "Listen port for P2P (default: 51820)", "--web-port WEB_PORT",
              "Web server port (default: 8080)"}) {
            EXPECT_NE(help.find(text), std::string::npos) << flag << ": " << text;
        }
    }
}

// ---- the picture ----

const p2p::Keypair local_key = p2p::Keypair::generate_ed25519();
// Keys are new in every run, so the tests compare against ids derived from them and never against
// fixed text.
const p2p::Keypair peer_a = p2p::Keypair::generate_ed25519();
const p2p::Keypair peer_b = p2p::Keypair::generate_ed25519();

NetworkState fresh_state() {
    return NetworkState::create(local_key.peer_id().to_base58());
}

p2p::Multiaddr addr(const std::string& text) {
    return p2p::Multiaddr::parse(text).value();
}

// The role decides the direction shown: Listener becomes "inbound" with the remote address. The
// local address is the same in every event.
SwarmEvent established(const p2p::PeerId& peer, std::uint64_t id, p2p::Role role,
                       const std::string& remote, std::uint32_t count = 1) {
    return p2p::ConnectionEstablished{
        peer, p2p::ConnectionId{id},
        p2p::Endpoint{role, addr("/ip4/127.0.0.1/udp/51820/quic-v1"), addr(remote)}, count,
        std::chrono::milliseconds(0)};
}

// The endpoint is left empty, so the state has to find the open connection by peer and connection
// id. By default no connections remain, which makes the node disconnected.
SwarmEvent closed(const p2p::PeerId& peer, std::uint64_t id, std::uint32_t remaining = 0) {
    return p2p::ConnectionClosed{peer, p2p::ConnectionId{id}, p2p::Endpoint{}, remaining,
                                 std::nullopt};
}

// The whole key pair is passed because the event carries both the peer id and the public key, and
// the two must belong together.
SwarmEvent identified(const p2p::Keypair& key, std::string agent, std::string protocol,
                      std::vector<std::string> protocols, std::vector<std::string> listen) {
    std::vector<p2p::Multiaddr> addresses;
    for (const auto& a : listen) addresses.push_back(addr(a));
    p2p::identify::Received r{
        p2p::ConnectionId{1}, key.peer_id(),
        p2p::identify::Info{key.public_key(), std::move(protocol), std::move(agent),
                            std::move(addresses), std::move(protocols), std::nullopt}};
    // The alternative is chosen by position, so this index and the one in pinged must follow the
    // order of alternatives in BehaviourEvent.
    return BehaviourEvent(std::in_place_index<1>, p2p::identify::Event(std::move(r)));
}

SwarmEvent pinged(const p2p::PeerId& peer, std::chrono::microseconds rtt) {
    // The round trip is given in microseconds and converted to the unit of the event, so tests can
    // ask for fractions of a millisecond.
    p2p::ping::Event e{peer, p2p::ConnectionId{1}, std::chrono::duration_cast<p2p::ping::Rtt>(rtt)};
    return BehaviourEvent(std::in_place_index<2>, std::move(e));
}

TEST(NetworkState, TwoNewStatesForOnePeerAreEqualAndEmpty) {
    const auto a = fresh_state();
    const auto b = fresh_state();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.local_peer_id, local_key.peer_id().to_base58());
    EXPECT_TRUE(a.events.empty() && a.connections.empty() && a.lookups.empty());
    EXPECT_TRUE(a.nodes.empty() && a.clusters.empty());
    EXPECT_EQ(a.metrics, NetworkMetrics{});
    EXPECT_EQ(a.revision, 0u);
    // Comparing the whole text pins the names, the order and the zero values of all fields at
    // once, so adding or moving a field has to be matched here.
    EXPECT_EQ(a.to_json(),
              "{\"local_peer_id\":\"" + a.local_peer_id +
                  "\",\"events\":[],\"connections\":[],\"lookups\":[],\"nodes\":{},\"clusters\":{},"
                  "\"metrics\":{\"known_nodes\":0,\"connected_nodes\":0,\"open_connections\":0,"
                  "\"connections_opened\":0,\"connections_closed\":0,\"dial_failures\":0,"
                  "\"incoming_failures\":0,\"routing_table_peers\":0,\"clusters\":0,"
                  "\"complete_pipelines\":0,\"shards\":0,\"replicas\":0,\"lookups\":0,"
                  "\"lookup_failures\":0,\"record_reads\":0,\"record_bytes\":0,"
                  "\"dht_requests_answered\":0,\"uptime_secs\":0},\"revision\":0}");
}

TEST(NetworkState, ANodeThroughConnectionIdentifyPingAndClose) {
    auto state = fresh_state();
    const auto a = peer_a.peer_id();
    // The last argument of observe is the time in seconds. The steps use 100, 101 and 102, so each
    // recorded time shows which event set it.
    observe(state, established(a, 7, p2p::Role::Listener, "/ip4/127.0.0.1/udp/4000/quic-v1"), 100);
    observe(state,
            identified(peer_a, "varnel-p2p/0.1.0", "varnel-bootstrap/1.0.0",
                       {"/ipfs/kad/1.0.0", "/ipfs/id/1.0.0"},
                       {"/ip4/10.0.0.1/udp/51820/quic-v1", "/ip4/127.0.0.1/udp/51820/quic-v1"}),
            101);
    observe(state, pinged(a, 1500us), 102);
    // The arguments after the state are the routing table size, the current time and the start
    // time: 110 - 100 gives the uptime of 10 checked below.
    update_metrics(state, 1, 110, 100);

    ASSERT_EQ(state.nodes.size(), 1u);
    const NodeInfo& node = state.nodes.at(a.to_base58());
    EXPECT_TRUE(node.connected);
    EXPECT_EQ(node.connections, 1u);
    EXPECT_EQ(node.agent_version, "varnel-p2p/0.1.0");
    EXPECT_EQ(node.protocol_version, "varnel-bootstrap/1.0.0");
    EXPECT_EQ(node.role, "bootstrap");
    EXPECT_TRUE(node.dht_server);
    EXPECT_EQ(node.addresses, (std::vector<std::string>{"/ip4/10.0.0.1/udp/51820/quic-v1",
                                                        "/ip4/127.0.0.1/udp/51820/quic-v1"}));
    // 1500 microseconds are 1.5 milliseconds.
    EXPECT_DOUBLE_EQ(node.ping_ms, 1.5);
    EXPECT_EQ(node.pings, 1u);
    // The first event fixes first_seen at 100, while the ping moves last_seen on to 102.
    EXPECT_EQ(node.first_seen, 100u);
    EXPECT_EQ(node.last_seen, 102u);
    ASSERT_EQ(state.connections.size(), 1u);
    EXPECT_EQ(state.connections[0], (OpenConnection{7, a.to_base58(), "inbound",
                                                    "/ip4/127.0.0.1/udp/4000/quic-v1", 100}));
    EXPECT_EQ(state.metrics.connected_nodes, 1u);
    EXPECT_EQ(state.metrics.open_connections, 1u);
    EXPECT_EQ(state.metrics.routing_table_peers, 1u);
    EXPECT_EQ(state.metrics.uptime_secs, 10u);

    observe(state, closed(a, 7), 120);
    update_metrics(state, 1, 120, 100);
    // The node stays in the table after its last connection closes; only its connected mark and
    // its entry in the connection list go.
    EXPECT_FALSE(state.nodes.at(a.to_base58()).connected);
    EXPECT_TRUE(state.connections.empty());
    EXPECT_EQ(state.metrics.connections_opened, 1u);
    EXPECT_EQ(state.metrics.connections_closed, 1u);
    EXPECT_EQ(state.metrics.connected_nodes, 0u);
    // Four events were observed but three are listed, because a ping updates the node without
    // adding an entry. The list runs from oldest to newest.
    ASSERT_EQ(state.events.size(), 3u);
    EXPECT_EQ(state.events[0].kind, "connected");
    EXPECT_EQ(state.events[0].detail, "inbound from /ip4/127.0.0.1/udp/4000/quic-v1");
    EXPECT_EQ(state.events[1].kind, "identified");
    EXPECT_EQ(state.events[2].kind, "disconnected");
    EXPECT_EQ(state.events[2].peer, a.to_base58());
    EXPECT_GT(state.revision, 0u);
}

TEST(NetworkState, RolesFollowProtocolVersionsAndProtocols) {
    // The first two rows also speak the Kademlia protocol, yet get their role from the protocol
    // version, so the version is decisive. The list of protocols matters only for the ipfs
    // version, where Kademlia gives "dht" and anything else "peer".
    const struct {
        const char* protocol;
        std::vector<std::string> protocols;
        const char* role;
    } cases[] = {
        {"varnel-bootstrap/1.0.0", {"/ipfs/kad/1.0.0"}, "bootstrap"},
        {"varnel-monitor/1.0.0", {"/ipfs/kad/1.0.0"}, "monitor"},
        {"varnel-shard/1.0.0", {}, "shard"},
        {"ipfs/0.1.0", {"/ipfs/kad/1.0.0"}, "dht"},
        {"ipfs/0.1.0", {"/ipfs/ping/1.0.0"}, "peer"},
    };
    for (const auto& c : cases) {
        auto state = fresh_state();
        observe(state, identified(peer_a, "agent", c.protocol, c.protocols, {}), 1);
        EXPECT_EQ(state.nodes.at(peer_a.peer_id().to_base58()).role, c.role) << c.protocol;
    }
    // A node that has not been identified has no role, which the metrics show as "unknown".
    NodeInfo unknown;
    EXPECT_EQ(node_role(unknown), std::nullopt);
}

TEST(NetworkState, PeerTextsAreKeptAsShortValidUtf8AndJsonStaysWritable) {
    auto state = fresh_state();
    // The bytes ff and fe cannot occur in UTF-8. Each becomes the replacement character, which is
    // the three bytes EF BF BD.
    std::string agent = "evil\xff\xfe<script>alert(1)</script>\"";
    // The padding pushes the text far beyond the 256 bytes kept, so the cut is tested together
    // with the replacement.
    agent += std::string(5000, 'x');
    // In the protocol version, 80 is a continuation byte with nothing before it to continue, so it
    // is replaced too.
    observe(state, identified(peer_a, agent, "p\x80", {}, {}), 1);
    const NodeInfo& node = state.nodes.at(peer_a.peer_id().to_base58());
    ASSERT_TRUE(node.agent_version);
    EXPECT_LE(node.agent_version->size(), 256u);
    EXPECT_TRUE(node.agent_version->starts_with("evil\xEF\xBF\xBD\xEF\xBF\xBD<script>"));
    EXPECT_EQ(node.protocol_version, "p\xEF\xBF\xBD");
    // The whole state still writes, and reads back as JSON holding the text unchanged.
    const auto value = varnel::json::parse(state.to_json());
    ASSERT_TRUE(value) << value.error().to_string();
    // The event's detail quotes what the peer sent, its quote escaped.
    EXPECT_TRUE(state.events.back().detail.starts_with("agent \"evil"))
        << state.events.back().detail;
    EXPECT_NE(state.events.back().detail.find("</script>\\\""), std::string::npos)
        << state.events.back().detail;
}

TEST(NetworkState, TheMonitorsOwnPeerIsNeverANode) {
    auto state = fresh_state();
    observe(state,
            established(local_key.peer_id(), 1, p2p::Role::Dialer, "/ip4/127.0.0.1/udp/1/quic-v1"),
            1);
    // Both paths that could add a node, a connection and a ping, must leave out the monitor's own
    // id.
    observe(state, pinged(local_key.peer_id(), 10us), 1);
    EXPECT_TRUE(state.nodes.empty());
}

TEST(NetworkState, EventsAndNodesAreBounded) {
    auto state = fresh_state();
    // One connected node that must survive, then more nodes than the table holds.
    observe(state,
            established(peer_a.peer_id(), 1, p2p::Role::Dialer, "/ip4/127.0.0.1/udp/1/quic-v1"), 0);
    // Each new peer connects and disconnects at once, so all of them may be dropped. peer_a is the
    // oldest node but still connected, which has to protect it.
    for (std::size_t i = 0; i < NetworkState::max_nodes + 10; ++i) {
        const auto key = p2p::Keypair::generate_ed25519();
        observe(state,
                established(key.peer_id(), 100 + i, p2p::Role::Listener,
                            "/ip4/127.0.0.1/udp/2/quic-v1"),
                1 + i);
        observe(state, closed(key.peer_id(), 100 + i), 1 + i);
    }
    // In total max_nodes + 11 peers were seen, counting peer_a, so 11 disconnected ones must have
    // been dropped.
    EXPECT_EQ(state.nodes.size(), NetworkState::max_nodes);
    EXPECT_TRUE(state.nodes.contains(peer_a.peer_id().to_base58()));
    // Here the newest entries are kept: the last one is the final close of the loop.
    EXPECT_EQ(state.events.size(), NetworkState::max_events);
    EXPECT_EQ(state.events.back().kind, "disconnected");
    // Only the connection of peer_a was never closed.
    EXPECT_EQ(state.connections.size(), 1u);
}

TEST(NetworkState, LookupsCountAndNameTheirPeers) {
    auto state = fresh_state();
    // The rows with i = 0, 5, 10, 15 and 20 time out: 5 failures and 20 successes. The lookups
    // figure counts only the successes.
    for (int i = 0; i < 25; ++i) {
        observe_lookup(
            state,
            DhtLookup{static_cast<std::uint64_t>(i), "ab", 1, 5, i % 5 == 0 ? "timeout" : "ok"},
            {peer_b.peer_id()});
    }
    EXPECT_EQ(state.lookups.size(), NetworkState::max_lookups);
    // The newest lookup, with time 24, is at the back, so the list drops its oldest entries when
    // full.
    EXPECT_EQ(state.lookups.back().time, 24u);
    EXPECT_EQ(state.metrics.lookups, 20u);
    EXPECT_EQ(state.metrics.lookup_failures, 5u);
    const NodeInfo& b = state.nodes.at(peer_b.peer_id().to_base58());
    // Each lookup named peer_b once. Being named creates the node, but it does not make it
    // connected.
    EXPECT_EQ(b.dht_sightings, 25u);
    EXPECT_FALSE(b.connected);
}

TEST(NetworkState, ClusterKeysNameTheirCluster) {
    // The name is the part after the fixed prefix, and what follows it may be absent. The first
    // row uses a cluster named like the prefix, so taking the wrong part would still look right
    // there, but not in the second. An empty name, one of 65 characters and one that is not UTF-8
    // give nothing.
    const struct {
        std::string key;
        std::optional<std::string> cluster;
    } cases[] = {
        {"/llama-cluster/llama-cluster/shard/0", "llama-cluster"},
        {"/llama-cluster/prod/shards", "prod"},
        {"/llama-cluster/prod", "prod"},
        {"/llama-cluster/", std::nullopt},
        {"/llama-cluster//shard/1", std::nullopt},
        {"/other/prod/shard/0", std::nullopt},
        {"/llama-cluster/" + std::string(65, 'n') + "/shard/0", std::nullopt},
        {"/llama-cluster/\xff/shard/0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cluster_from_key(c.key), c.cluster) << c.key;
}

// A cluster of three shards: shard 0 twice (one stale), shard 2 once, shard 1 missing.
TEST(NetworkState, AClusterViewShowsReplicasEntryExitAndWhatIsMissing) {
    const std::uint64_t now = 1'000'000;
    auto registry = varnel::KademliaShardDiscovery::with_expected_shards("prod", 3);
    // The fixed clock decides which announcements are stale, whatever the real time is. The lambda
    // needs no capture because now is a constant integer.
    registry.set_clock([] { return now; });
    // Creation sets the time itself, so it is overwritten afterwards to give each announcement a
    // chosen age.
    auto announce = [&](const p2p::Keypair& key, std::uint32_t shard, std::uint64_t time) {
        auto a =
            varnel::ShardAnnouncement::create(key.peer_id().to_base58(), shard, 3, 30,
                                              "/ip4/127.0.0.1/udp/9/quic-v1", "tiny<b>model</b>")
                .value();
        a.timestamp = time;
        registry.add_shard(a);
    };
    const auto stale_peer = p2p::Keypair::generate_ed25519();
    announce(peer_a, 0, now - 10);
    // At 400 seconds old this one counts as stale, while those of 10 and 5 seconds are fresh.
    announce(stale_peer, 0, now - 400);
    announce(peer_b, 2, now - 5);

    auto state = fresh_state();
    observe(state,
            established(peer_a.peer_id(), 1, p2p::Role::Listener, "/ip4/127.0.0.1/udp/1/quic-v1"),
            now);
    observe(state,
            established(peer_b.peer_id(), 2, p2p::Role::Listener, "/ip4/127.0.0.1/udp/2/quic-v1"),
            now);
    // The registry's contents enter the state here, and the totals are worked out from the state
    // afterwards, so the order of these two calls matters.
    observe_cluster(state, registry, now);
    update_metrics(state, 2, now, now);

    ASSERT_TRUE(state.clusters.contains("prod"));
    const ClusterView& view = state.clusters.at("prod");
    EXPECT_EQ(view.model_name, "tiny<b>model</b>");
    EXPECT_EQ(view.expected_shards, 3u);
    EXPECT_EQ(view.discovered_shards, 2u);
    // One fresh replica of shard 0 and one of shard 2; the stale one is not counted.
    EXPECT_EQ(view.total_replicas, 2u);
    EXPECT_FALSE(view.is_complete);
    // Having both ends does not make a pipeline complete: shard 0 is the entry and shard 2 the
    // exit, but shard 1 between them is missing.
    EXPECT_TRUE(view.has_entry);
    EXPECT_TRUE(view.has_exit);
    EXPECT_EQ(view.missing_shards, std::vector<std::uint32_t>{1});
    // Only shards that were found are listed, so index 1 holds shard 2 here.
    ASSERT_EQ(view.shards.size(), 2u);
    EXPECT_EQ(view.shards[0].shard_id, 0u);
    EXPECT_EQ(view.shards[0].replicas, 1u);
    EXPECT_TRUE(view.shards[0].entry);
    EXPECT_EQ(view.shards[0].best_peer, peer_a.peer_id().to_base58());
    EXPECT_EQ(view.shards[0].peers, std::vector<std::string>{peer_a.peer_id().to_base58()});
    EXPECT_EQ(view.shards[1].shard_id, 2u);
    // Thirty layers over three shards are ten each, so shard 2 covers 20 to 30.
    EXPECT_EQ(view.shards[1].layer_start, 20u);
    EXPECT_EQ(view.shards[1].layer_end, 30u);
    EXPECT_TRUE(view.shards[1].exit);
    EXPECT_EQ(state.nodes.at(peer_a.peer_id().to_base58()).shards_served, 1u);
    // No identify event was observed for this peer; serving a shard is enough to give it the role.
    EXPECT_EQ(state.nodes.at(peer_a.peer_id().to_base58()).role, "shard");
    EXPECT_EQ(state.metrics.clusters, 1u);
    EXPECT_EQ(state.metrics.shards, 2u);
    EXPECT_EQ(state.metrics.replicas, 2u);
    EXPECT_EQ(state.metrics.complete_pipelines, 0u);

    // Shard 1 arrives: the pipeline is complete.
    announce(p2p::Keypair::generate_ed25519(), 1, now);
    // Observing the same registry again replaces the cluster's earlier view, so nothing from the
    // incomplete picture remains.
    observe_cluster(state, registry, now);
    update_metrics(state, 2, now, now);
    EXPECT_TRUE(state.clusters.at("prod").is_complete);
    EXPECT_TRUE(state.clusters.at("prod").missing_shards.empty());
    EXPECT_EQ(state.metrics.complete_pipelines, 1u);
}

// ---- metrics ----

NetworkState sample_state() {
    auto state = fresh_state();
    observe(state,
            established(peer_a.peer_id(), 1, p2p::Role::Listener, "/ip4/127.0.0.1/udp/1/quic-v1"),
            10);
    observe(state, pinged(peer_a.peer_id(), 250us), 10);
    ClusterView cluster;
    // A quote, a backslash and a newline are the three characters that the Prometheus text format
    // requires to be escaped in label values.
    cluster.name = "we\"ird\\name\n";
    cluster.expected_shards = 2;
    cluster.discovered_shards = 1;
    cluster.total_replicas = 1;
    cluster.missing_shards = {1};
    // Only shard 0 has a view, with one replica and the entry mark; shard 1 appears just in
    // missing_shards.
    cluster.shards.push_back(ShardView{0, 0, 16, 1, true, false, "p", {"p"}, {"a"}});
    state.clusters.emplace(cluster.name, cluster);
    // This comes last so that the figures include the node and the cluster set up above; the
    // uptime is 20 - 10 = 10.
    update_metrics(state, 1, 20, 10);
    return state;
}

TEST(MonitorMetrics, ExpositionHoldsTheFiguresAndEscapesLabels) {
    const std::string text = metrics_text(sample_state());
    // Shard 1 has no view but still gets a line with 0 replicas, so its absence shows up as a
    // value. The node was never identified and counts under the role "unknown". The escapes are
    // doubled here because C++ takes one level of them away.
    for (const char* line : {
             "# TYPE varnel_monitor_known_nodes gauge\nvarnel_monitor_known_nodes 1\n",
             "varnel_monitor_connected_nodes 1\n",
             "varnel_monitor_nodes_by_role{role=\"unknown\"} 1\n",
             "# TYPE varnel_monitor_connections_opened_total counter\n",
             "varnel_monitor_pipeline_complete{cluster=\"we\\\"ird\\\\name\\n\"} 0\n",
             "varnel_monitor_shard_replicas{cluster=\"we\\\"ird\\\\name\\n\",shard=\"0\"} 1\n",
             "varnel_monitor_shard_replicas{cluster=\"we\\\"ird\\\\name\\n\",shard=\"1\"} 0\n",
             "varnel_monitor_pipeline_missing_shards{cluster=\"we\\\"ird\\\\name\\n\"} 1\n",
             "varnel_monitor_dht_lookups_total{outcome=\"ok\"} 0\n",
             "varnel_monitor_uptime_seconds 10\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
    }
    // The ping is given in seconds, the base unit Prometheus uses: 250 microseconds are 0.00025.
    const std::string ping =
        "varnel_monitor_peer_ping_seconds{peer=\"" + peer_a.peer_id().to_base58() + "\"} 0.00025\n";
    EXPECT_NE(text.find(ping), std::string::npos) << text;
}

// Prometheus's own parser and linter, when the machine has it (Debian package prometheus).
TEST(MonitorMetrics, PromtoolAcceptsTheExposition) {
    const std::string promtool = "/usr/bin/promtool";
    if (access(promtool.c_str(), X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
    varnel::testing::ChildProcess check(promtool, {"check", "metrics"}, {.stdin_pipe = true});
    ASSERT_TRUE(check.write(metrics_text(sample_state())));
    // promtool judges the text only after the end of its input.
    check.close_stdin();
    std::string output;
    while (auto line = check.stdout_line(5s)) output += *line + "\n";
    while (auto line = check.stderr_line(1s)) output += *line + "\n";
    EXPECT_EQ(check.wait_exit(), 0) << output;
}

// ---- the page ----

TEST(MonitorPage, IsOneSelfContainedDocumentThatDrawsPeerDataAsText) {
    const std::string_view page = page_html();
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
    EXPECT_NE(page.find("api/state"), std::string::npos);
    // No outside assets, and no way for a peer's text to become markup.
    for (const char* banned : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write",
                               "eval(", "http://", "https://", "src=", "<link"}) {
        EXPECT_EQ(page.find(banned), std::string::npos) << banned;
    }
    const std::string policy = page_security_policy();
    // The hash lets a browser run only the inline script with exactly that content, so the policy
    // has to change together with the page's script. Since everything is denied by default,
    // connect-src 'self' is what lets the page fetch api/state.
    EXPECT_TRUE(policy.starts_with("default-src 'none'; script-src 'sha256-")) << policy;
    EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos);
}

}  // namespace

// ---- shard records stored at the monitor ----

TEST(StoredAnnouncements, OnlyASendersOwnAnnouncementUnderItsKeysIsTaken) {
    const std::string a = peer_a.peer_id().to_base58();
    const std::string b = peer_b.peer_id().to_base58();
    // Builds the bytes a node would store for one of two shards; the peer named inside can differ
    // from the sender.
    auto announcement = [](const std::string& peer, std::uint32_t shard) {
        return varnel::ShardAnnouncement::create(peer, shard, 2, 32, "/ip4/127.0.0.1/udp/9/quic-v1",
                                                 "llama-8b")
            .value()
            .to_bytes()
            .value();
    };
    auto key = [](const std::string& text) { return p2p::Bytes(text.begin(), text.end()); };
    // The sender is peer_a in every row. A record is taken only when the announcement names the
    // sender and the key is that of the announced shard, alone or followed by the sender's own
    // provider part. The refused rows mostly change one of these at a time, so each condition is
    // tested separately.
    const struct {
        std::string what;
        std::string key;
        p2p::Bytes value;
        std::optional<std::string> cluster;
    } cases[] = {
        {"its shard key", "/llama-cluster/prod/shard/1", announcement(a, 1), "prod"},
        {"its own provider key", "/llama-cluster/prod/shard/1/provider/" + a, announcement(a, 1),
         "prod"},
        {"another node's provider key", "/llama-cluster/prod/shard/1/provider/" + b,
         announcement(a, 1), std::nullopt},
        {"its provider key of another shard", "/llama-cluster/prod/shard/0/provider/" + a,
         announcement(a, 1), std::nullopt},
        {"another node's announcement", "/llama-cluster/prod/shard/1", announcement(b, 1),
         std::nullopt},
        {"the key of another shard", "/llama-cluster/prod/shard/0", announcement(a, 1),
         std::nullopt},
        {"the cluster's metadata key", "/llama-cluster/prod/metadata", announcement(a, 1),
         std::nullopt},
        {"a key outside the scheme", "/other/prod/shard/1", announcement(a, 1), std::nullopt},
        {"a value that is no announcement", "/llama-cluster/prod/shard/1", key("{\"peer_id\":1}"),
         std::nullopt},
    };
    for (const auto& c : cases) {
        const p2p::kad::Record record(key(c.key), c.value);
        // The result is the cluster named by the key, or nothing when the record is refused.
        EXPECT_EQ(stored_announcement_cluster(peer_a.peer_id(), record), c.cluster) << c.what;
    }
}
