// Our node on the dual transport (QUIC and TCP) between js-libp2p peers that share no transport:
// a TCP-only js peer joins it over TCP (identify, Kademlia both ways, a relay reservation), and
// a QUIC-only js peer, which learns the TCP peer's address from our DHT but cannot dial it,
// reaches it through our relay over a /p2p-circuit address.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "dht_relay_harness.hpp"

namespace varnel::interop {
namespace {

// Whether one of our node's kept event texts contains every one of `parts`.
bool has_event_with(const OurNode& ours, std::initializer_list<std::string> parts) {
    const auto events = ours.events();
    return std::ranges::any_of(events, [&](const std::string& e) {
        return std::ranges::all_of(parts, [&](const std::string& p) { return e.contains(p); });
    });
}

TEST(DualTransportInterop, TcpPeerJoinsOverTcpAndQuicPeerReachesItThroughOurRelay) {
    OurNode ours(Transports::Dual);
    ASSERT_FALSE(ours.tcp_address.empty());
    const std::string ours_peer = ours.keypair().peer_id().to_base58();

    // The TCP peer: a DHT server on a TCP address of its own, reserving a slot on our relay
    // through our TCP address.
    JsNode tcp_peer({"--tcp", "--dht-server", "--relay", ours.tcp_address});
    const json circuit = tcp_peer.call({{"cmd", "circuit"}});
    ASSERT_EQ(circuit.at("ok"), true) << circuit.dump();
    ASSERT_FALSE(circuit.at("addrs").empty()) << "no reservation: " << circuit.dump();
    EXPECT_TRUE(ours.wait_for_event("ReservationReqAccepted { src_peer_id: " + tcp_peer.peer));
    EXPECT_TRUE(has_event_with(ours, {"ConnectionEstablished { peer_id: " + tcp_peer.peer,
                                      "endpoint: Listener { local_addr: /ip4/127.0.0.1/tcp/"}))
        << "the TCP peer's connection is not the TCP one";
    ASSERT_TRUE(ours.wait_for_event("RoutingUpdated { peer: " + tcp_peer.peer))
        << "the TCP peer is not in our routing table";
    EXPECT_EQ(tcp_peer.call({{"cmd", "routing"}, {"peer", ours_peer}}).at("found"), true)
        << "we are not in the TCP peer's routing table";

    // The QUIC peer finds the TCP peer's addresses through our DHT: its direct ones are TCP
    // only, which the QUIC peer has no transport for. (Its circuit addresses may name either of
    // our addresses: the relay's own transport is ours to choose.)
    JsNode quic_peer;
    ASSERT_EQ(quic_peer.call({{"cmd", "dial"}, {"addr", ours.address}}).at("ok"), true);
    ASSERT_EQ(quic_peer.call({{"cmd", "routing"}, {"peer", ours_peer}}).at("found"), true);
    const json found = quic_peer.call({{"cmd", "find"}, {"peer", tcp_peer.peer}});
    ASSERT_EQ(found.at("ok"), true) << found.dump();
    std::vector<std::string> direct;
    for (const auto& a : found.at("addrs"))
        if (!a.get<std::string>().contains("/p2p-circuit")) direct.push_back(a.get<std::string>());
    ASSERT_FALSE(direct.empty()) << found.dump();
    EXPECT_TRUE(std::ranges::all_of(direct, [](const std::string& a) {
        return a.contains("/tcp/") && !a.contains("/quic-v1");
    })) << found.dump();

    // Through our relay it reaches the TCP peer: QUIC in, TCP out, both directions intact.
    const std::string through = ours.address + "/p2p-circuit/p2p/" + tcp_peer.peer;
    const json echo = quic_peer.call({{"cmd", "echo"}, {"addr", through}, {"sizes", {20000}}});
    ASSERT_EQ(echo.at("ok"), true) << echo.dump();
    const auto& result = echo.at("results").at(0);
    EXPECT_EQ(result.at("received"), 20000) << echo.dump();
    EXPECT_EQ(result.at("intact"), true) << echo.dump();
    EXPECT_TRUE(result.at("error").is_null()) << echo.dump();
    EXPECT_TRUE(ours.wait_for_event("CircuitReqAccepted { src_peer_id: " + quic_peer.peer +
                                    ", dst_peer_id: " + tcp_peer.peer + " }"));
}

}  // namespace
}  // namespace varnel::interop
