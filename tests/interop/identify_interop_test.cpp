// Our full node (the bootstrap node's behaviour: Kademlia, identify, ping, relay) dialling a
// js-libp2p peer over QUIC, and identify push both ways: js pushes when it starts answering a
// new protocol, we push when we listen on a new address (and our signed record follows).
#include <gtest/gtest.h>

#include <algorithm>

#include "dht_relay_harness.hpp"

namespace varnel::interop {
namespace {

bool contains(const json& list, const std::string& item) {
    return std::any_of(list.begin(), list.end(),
                       [&](const json& e) { return e.get<std::string>().rfind(item, 0) == 0; });
}

TEST(IdentifyInterop, OurFullNodeDialsJsOverQuicAndIdentifyPushGoesBothWays) {
    OurNode ours;
    JsNode js({"--dht-server"});
    const std::string our_peer = ours.keypair().peer_id().to_base58();
    const auto dialled = ours.with_swarm([&](p2p::Swarm<Composed>& swarm) {
        return swarm.dial(*p2p::Multiaddr::parse(js.addrs.at(0))).has_value();
    });
    ASSERT_TRUE(dialled);

    // Identify, ping and Kademlia, over the connection we dialled.
    ASSERT_TRUE(ours.wait_for_event("Identified { peer: " + js.peer + ", certified: true }"));
    EXPECT_TRUE(ours.wait_for_event("Ping Event { peer: " + js.peer));
    EXPECT_TRUE(ours.wait_for_event("RoutingUpdated { peer: " + js.peer));
    ASSERT_EQ(js.call({{"cmd", "routing"}, {"peer", our_peer}}).at("found"), true);

    // js -> us: a new protocol of js reaches us in a push.
    ASSERT_EQ(js.call({{"cmd", "handle"}, {"protocol", "/varnel/pushed/1.0.0"}}).at("ok"), true);
    EXPECT_TRUE(ours.wait_for_event("IdentifiedProtocols { peer: " + js.peer + ", protocols:"))
        << "no identify from js";
    bool pushed = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pushed && std::chrono::steady_clock::now() < deadline) {
        for (const auto& e : ours.events()) {
            if (e.starts_with("IdentifiedProtocols { peer: " + js.peer) &&
                e.find(" /varnel/pushed/1.0.0") != std::string::npos)
                pushed = true;
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(pushed);

    // us -> js: a second listen address, pushed; js keeps it, certified by our new record.
    const auto listening = ours.with_swarm([](p2p::Swarm<Composed>& swarm) {
        return swarm.listen_on(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")).has_value();
    });
    ASSERT_TRUE(listening);
    std::vector<p2p::Multiaddr> ours_now;
    for (int i = 0; i < 100 && ours_now.size() < 2; ++i) {
        std::this_thread::sleep_for(50ms);
        ours_now =
            ours.with_swarm([](p2p::Swarm<Composed>& swarm) { return swarm.listen_addresses(); });
    }
    ASSERT_EQ(ours_now.size(), 2u);
    ours.on_strand([](Composed& node) { node.identify.push_all(); });
    const std::string added = ours_now.back().to_string();
    json seen;
    for (int i = 0; i < 50; ++i) {
        seen = js.call({{"cmd", "certified"}, {"peer", our_peer}});
        if (seen.at("ok") == true && contains(seen.at("addrs"), added)) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(contains(seen.at("addrs"), added)) << seen.dump();
    EXPECT_TRUE(contains(seen.at("certified"), added)) << seen.dump();
}

}  // namespace
}  // namespace varnel::interop
