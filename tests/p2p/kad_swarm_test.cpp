// Two Kademlia nodes over the memory transport: the listening one is a server, the other asks it.
#include <gtest/gtest.h>

#include "p2p/protocols/kad/behaviour.hpp"
#include "swarm_harness.hpp"

namespace p2p::kad {
namespace {

Bytes b(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

Behaviour make(const Keypair& key) {
    return Behaviour(key.peer_id(), MemoryStore(key.peer_id()),
                     Config{.periodic_bootstrap_interval = {}});
}

template <typename T>
std::vector<T> kad_events(const test::Node<Behaviour>& node) {
    std::vector<T> out;
    for (const auto& e : node.behaviour_events()) {
        if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
}

std::optional<OutboundQueryProgressed> finished(const test::Node<Behaviour>& node, QueryId id) {
    for (const auto& e : kad_events<OutboundQueryProgressed>(node)) {
        if (e.id == id) return e;
    }
    return std::nullopt;
}

TEST(KadSwarm, ClientFindsPeersAndStoresAndReadsRecordsAtTheServer) {
    test::SwarmPair<Behaviour> pair([](const Keypair& key, int) { return make(key); });
    auto& server = pair.a();
    auto& client = pair.b();
    ASSERT_TRUE(pair.drive_until([&] { return !kad_events<ModeChanged>(server).empty(); }));
    EXPECT_EQ(server.swarm->behaviour().mode(), Mode::Server);
    EXPECT_EQ(client.swarm->behaviour().mode(), Mode::Client);

    // The server is told of a third peer it never reached: it names it to nobody before a check,
    // and the check (a dial to an address no transport here serves) evicts it.
    const PeerId third = PeerId::random();
    const Multiaddr third_address = *Multiaddr::parse("/ip4/10.1.2.3/udp/4001/quic-v1");
    server.swarm->behaviour().add_address(third, third_address);
    client.swarm->behaviour().add_address(server.peer_id(), pair.a_address());
    ASSERT_TRUE(pair.connect());

    auto& kc = client.swarm->behaviour();
    const QueryId find = kc.get_closest_peers(third.bytes());
    ASSERT_TRUE(pair.drive_until([&] { return finished(client, find).has_value(); }));
    auto found = *finished(client, find);
    EXPECT_FALSE(found.result.error);
    EXPECT_EQ(found.result.peers, std::vector<PeerId>{server.peer_id()});
    EXPECT_EQ(found.result.addresses.at(server.peer_id()), server.swarm->listen_addresses());
    ASSERT_FALSE(kad_events<InboundRequest>(server).empty());
    EXPECT_EQ(kad_events<InboundRequest>(server)[0].type, MessageType::FindNode);
    EXPECT_EQ(kad_events<InboundRequest>(server)[0].num_closer_peers, 0u);
    ASSERT_TRUE(pair.drive_until(
        [&] { return server.swarm->behaviour().routing_table().find(third) == nullptr; }));

    // PUT_VALUE stores at the server; a GET_VALUE (our own copy removed) reads it back.
    auto put = kc.put_record(Record(b("/varnel/key"), b("value")));
    ASSERT_TRUE(put);
    ASSERT_TRUE(pair.drive_until([&] { return finished(client, *put).has_value(); }));
    auto stored = *finished(client, *put);
    EXPECT_FALSE(stored.result.error) << to_string(Event(stored));
    EXPECT_EQ(stored.result.peers, std::vector<PeerId>{server.peer_id()});
    auto at_server =
        server.swarm->behaviour().store().get(b("/varnel/key"), std::chrono::steady_clock::now());
    ASSERT_TRUE(at_server);
    EXPECT_EQ(at_server->value, b("value"));
    ASSERT_TRUE(at_server->expires);  // records stored for others expire

    kc.store().remove(b("/varnel/key"));
    const QueryId get = kc.get_record(b("/varnel/key"));
    ASSERT_TRUE(pair.drive_until([&] { return finished(client, get).has_value(); }));
    auto got = *finished(client, get);
    ASSERT_TRUE(got.result.record) << to_string(Event(got));
    EXPECT_EQ(got.result.record->value, b("value"));

    // The client announces itself as a provider; the server keeps it and names it when asked.
    auto providing = kc.start_providing(b("/cid/shard-0"));
    ASSERT_TRUE(providing);
    ASSERT_TRUE(pair.drive_until([&] { return finished(client, *providing).has_value(); }));
    EXPECT_EQ(finished(client, *providing)->result.peers, std::vector<PeerId>{server.peer_id()});
    auto at_server_providers = server.swarm->behaviour().store().providers(
        b("/cid/shard-0"), std::chrono::steady_clock::now());
    ASSERT_TRUE(pair.drive_until([&] {
        at_server_providers = server.swarm->behaviour().store().providers(
            b("/cid/shard-0"), std::chrono::steady_clock::now());
        return !at_server_providers.empty();
    }));
    EXPECT_EQ(at_server_providers[0].provider, client.peer_id());

    kc.store().remove_provider(b("/cid/shard-0"), client.peer_id());
    const QueryId providers = kc.get_providers(b("/cid/shard-0"));
    ASSERT_TRUE(pair.drive_until([&] { return finished(client, providers).has_value(); }));
    auto named = *finished(client, providers);
    EXPECT_FALSE(named.result.error) << to_string(Event(named));
    EXPECT_EQ(named.result.peers, std::vector<PeerId>{client.peer_id()});

    // A provider that listens is named with its addresses, so the asker can dial it after the
    // query has ended.
    auto server_providing = server.swarm->behaviour().start_providing(b("/cid/shard-1"));
    ASSERT_TRUE(server_providing);
    const QueryId server_providers = kc.get_providers(b("/cid/shard-1"));
    ASSERT_TRUE(pair.drive_until([&] { return finished(client, server_providers).has_value(); }));
    auto listed = *finished(client, server_providers);
    EXPECT_EQ(listed.result.peers, std::vector<PeerId>{server.peer_id()});
    ASSERT_TRUE(listed.result.addresses.contains(server.peer_id())) << to_string(Event(listed));
    EXPECT_EQ(listed.result.addresses.at(server.peer_id()), server.swarm->listen_addresses());
}

}  // namespace
}  // namespace p2p::kad
