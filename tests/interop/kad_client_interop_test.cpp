// Our Kademlia as a client of js-libp2p kad-dht servers: the queries a cluster node runs
// (closest peers, put, get, provide, find providers, and keys nobody has) against two js DHT
// servers that joined through our node, each checked on the js side too.
#include <gtest/gtest.h>

#include <algorithm>

#include "dht_relay_harness.hpp"
#include "p2p/core/sha256.hpp"

namespace varnel::interop {
namespace {

p2p::Bytes bytes(std::string_view s) {
    return p2p::Bytes(s.begin(), s.end());
}

// The provider key js uses for the raw-codec CID of `data`: the CID's sha2-256 multihash.
p2p::Bytes provider_key(std::string_view data) {
    const auto digest = p2p::sha256(p2p::as_bytes(data));
    p2p::Bytes key{0x12, 0x20};
    key.insert(key.end(), digest.begin(), digest.end());
    return key;
}

bool names(const std::vector<p2p::PeerId>& peers, const std::string& peer) {
    return std::any_of(peers.begin(), peers.end(),
                       [&](const p2p::PeerId& p) { return p.to_base58() == peer; });
}

TEST(KadClientInterop, OurQueriesAgainstJsDhtServers) {
    OurNode ours;
    JsNode a({"--dht-server"}), b({"--dht-server"});
    for (JsNode* js : {&a, &b}) {
        ASSERT_EQ(js->call({{"cmd", "dial"}, {"addr", ours.address}}).at("ok"), true);
        ASSERT_TRUE(ours.wait_for_event("RoutingUpdated { peer: " + js->peer)) << js->peer;
        ASSERT_EQ(js->call({{"cmd", "routing"}, {"peer", ours.keypair().peer_id().to_base58()}})
                      .at("found"),
                  true);
    }
    auto run = [&](auto start) { return ours.wait_for_query(ours.on_strand(start)); };

    // Closest peers: both js servers.
    const auto closest = run(
        [](Composed& n) { return n.kademlia.get_closest_peers(p2p::PeerId::random().bytes()); });
    ASSERT_TRUE(closest);
    EXPECT_FALSE(closest->result.error);
    EXPECT_TRUE(names(closest->result.peers, a.peer) && names(closest->result.peers, b.peer))
        << p2p::kad::to_string(p2p::kad::Event(*closest));

    // Put: both store it, and a js get finds it.
    const auto put = run([](Composed& n) {
        return *n.kademlia.put_record(
            p2p::kad::Record(bytes("/varnel/ours"), bytes("from our node")));
    });
    ASSERT_TRUE(put);
    EXPECT_FALSE(put->result.error) << p2p::kad::to_string(p2p::kad::Event(*put));
    EXPECT_TRUE(names(put->result.peers, a.peer) && names(put->result.peers, b.peer));
    const json got_by_js = a.call({{"cmd", "get"}, {"key", "/varnel/ours"}});
    EXPECT_EQ(got_by_js.value("value", ""), "from our node") << got_by_js.dump();

    // Get: a record a js server put, read by us from the network (our own copy removed).
    ASSERT_EQ(b.call({{"cmd", "put"}, {"key", "/varnel/theirs"}, {"value", "from js"}}).at("ok"),
              true);
    ours.on_strand([](Composed& n) { n.kademlia.store().remove(bytes("/varnel/theirs")); });
    const auto got =
        run([](Composed& n) { return n.kademlia.get_record(bytes("/varnel/theirs")); });
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->result.record) << p2p::kad::to_string(p2p::kad::Event(*got));
    EXPECT_EQ(got->result.record->value, bytes("from js"));

    // Providers both ways: we find the js provider; js finds us.
    ASSERT_EQ(a.call({{"cmd", "provide"}, {"data", "shard-7"}}).at("ok"), true);
    const auto found =
        run([](Composed& n) { return n.kademlia.get_providers(provider_key("shard-7")); });
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->result.error);
    EXPECT_TRUE(names(found->result.peers, a.peer)) << p2p::kad::to_string(p2p::kad::Event(*found));
    const auto providing =
        run([](Composed& n) { return *n.kademlia.start_providing(provider_key("shard-8")); });
    ASSERT_TRUE(providing);
    EXPECT_FALSE(providing->result.error);
    const json js_found = b.call({{"cmd", "providers"}, {"data", "shard-8"}});
    ASSERT_EQ(js_found.at("ok"), true) << js_found.dump();
    const auto providers = js_found.at("providers").get<std::vector<std::string>>();
    EXPECT_NE(std::find(providers.begin(), providers.end(), ours.keypair().peer_id().to_base58()),
              providers.end())
        << js_found.dump();

    // Keys nobody has: the queries end with NotFound, after asking the servers.
    const auto missing =
        run([](Composed& n) { return n.kademlia.get_record(bytes("/varnel/nobody")); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->result.error, p2p::kad::QueryError::NotFound);
    EXPECT_GE(missing->stats.successes, 2u);
    const auto no_providers =
        run([](Composed& n) { return n.kademlia.get_providers(provider_key("nobody")); });
    ASSERT_TRUE(no_providers);
    EXPECT_EQ(no_providers->result.error, p2p::kad::QueryError::NotFound);
}

}  // namespace
}  // namespace varnel::interop
