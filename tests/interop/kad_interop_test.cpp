// js-libp2p kad-dht peers use our node as their DHT entry point: FIND_NODE finds a peer through
// it, PUT_VALUE stores a record at it and another js peer reads the record back with GET_VALUE.
#include <gtest/gtest.h>

#include "dht_relay_harness.hpp"

namespace varnel::interop {
namespace {

TEST(KadInterop, JsPeersFindPeersAndShareRecordsThroughOurNode) {
    OurNode ours;
    // A: a js DHT server that connects to us; identify gives us its listen address.
    JsNode a({"--dht-server"});
    ASSERT_EQ(a.call({{"cmd", "dial"}, {"addr", ours.address}}).at("ok"), true);
    ASSERT_TRUE(ours.wait_for_event("RoutingUpdated { peer: " + a.peer)) << "A not in our table";
    // Both sides' addresses are certified: each sent its signed peer record and the other
    // checked it.
    EXPECT_TRUE(ours.wait_for_event("Identified { peer: " + a.peer + ", certified: true }"));
    const json certified =
        a.call({{"cmd", "certified"}, {"peer", ours.keypair().peer_id().to_base58()}});
    ASSERT_EQ(certified.at("ok"), true) << certified.dump();
    EXPECT_EQ(certified.at("record"), true) << certified.dump();
    EXPECT_FALSE(certified.at("certified").empty()) << certified.dump();
    EXPECT_EQ(certified.at("certified"), certified.at("addrs")) << certified.dump();

    // B: a js DHT client that knows only us finds A's address through our node.
    JsNode b;
    ASSERT_EQ(b.call({{"cmd", "dial"}, {"addr", ours.address}}).at("ok"), true);
    const auto ours_peer = ours.keypair().peer_id().to_base58();
    ASSERT_EQ(b.call({{"cmd", "routing"}, {"peer", ours_peer}}).at("found"), true);
    const json found = b.call({{"cmd", "find"}, {"peer", a.peer}});
    ASSERT_EQ(found.at("ok"), true) << found.dump();
    EXPECT_EQ(found.at("peer"), a.peer);
    // A's own listen address (which it writes with its /p2p part) came back.
    bool address_found = false;
    for (const auto& addr : found.at("addrs"))
        if (a.addrs.at(0).rfind(addr.get<std::string>(), 0) == 0) address_found = true;
    EXPECT_TRUE(address_found) << found.dump();
    EXPECT_TRUE(ours.wait_for_event("InboundRequest { source: " + b.peer + ", type: FIND_NODE"));

    // B stores a record; our node echoes the PUT_VALUE and keeps the record.
    const json put =
        b.call({{"cmd", "put"}, {"key", "/varnel/interop-key"}, {"value", "hello dht"}});
    ASSERT_EQ(put.at("ok"), true) << put.dump();
    EXPECT_NE(std::find(put.at("stored_at").begin(), put.at("stored_at").end(), ours_peer),
              put.at("stored_at").end())
        << put.dump();
    const auto key = p2p::Bytes{'/', 'v', 'a', 'r', 'n', 'e', 'l', '/', 'i', 'n',
                                't', 'e', 'r', 'o', 'p', '-', 'k', 'e', 'y'};
    const bool stored = ours.on_strand([&](Composed& node) {
        auto r = node.kademlia.store().get(key, std::chrono::steady_clock::now());
        return r && std::string(r->value.begin(), r->value.end()) == "hello dht";
    });
    EXPECT_TRUE(stored);

    // C: another js client that knows only us reads it back.
    JsNode c;
    ASSERT_EQ(c.call({{"cmd", "dial"}, {"addr", ours.address}}).at("ok"), true);
    ASSERT_EQ(c.call({{"cmd", "routing"}, {"peer", ours_peer}}).at("found"), true);
    const json got = c.call({{"cmd", "get"}, {"key", "/varnel/interop-key"}});
    ASSERT_EQ(got.at("ok"), true) << got.dump();
    EXPECT_EQ(got.at("value"), "hello dht");
    EXPECT_TRUE(ours.wait_for_event("InboundRequest { source: " + c.peer + ", type: GET_VALUE"));
}

}  // namespace
}  // namespace varnel::interop
