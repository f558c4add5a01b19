// js-libp2p circuit-relay-v2 clients use our node as their relay: a reservation, a circuit that
// carries data intact, a fifth reservation of one peer refused, a circuit that ends at its bytes.
#include <gtest/gtest.h>

#include "dht_relay_harness.hpp"

namespace varnel::interop {
namespace {

constexpr int reservation_refused = 200;
constexpr int ok = 100;

TEST(RelayInterop, JsPeersReserveAndTalkThroughACircuitWithinItsLimits) {
    OurNode ours;
    JsNode target({"--relay", ours.address, "--no-listen"});
    const json circuit = target.call({{"cmd", "circuit"}});
    ASSERT_EQ(circuit.at("ok"), true) << circuit.dump();
    ASSERT_FALSE(circuit.at("addrs").empty()) << "no reservation: " << circuit.dump();
    EXPECT_TRUE(ours.wait_for_event("ReservationReqAccepted { src_peer_id: " + target.peer));
    const std::string through = ours.address + "/p2p-circuit/p2p/" + target.peer;

    // Data crosses the circuit intact; a direction that goes past 131072 bytes (the relayed
    // connection's own, its Noise and Yamux framing included) ends there cleanly: the echo
    // stops short, intact, with the end of the stream rather than a reset.
    JsNode dialer;
    const json echo = dialer.call({{"cmd", "echo"}, {"addr", through}, {"sizes", {20000, 200000}}});
    ASSERT_EQ(echo.at("ok"), true) << echo.dump();
    const auto& results = echo.at("results");
    ASSERT_EQ(results.size(), 2u) << echo.dump();
    EXPECT_EQ(results[0].at("received"), 20000);
    EXPECT_EQ(results[0].at("intact"), true);
    EXPECT_TRUE(results[0].at("error").is_null());
    EXPECT_EQ(results[1].at("error"), "stream ended") << echo.dump();
    EXPECT_LT(results[1].at("received").get<int>(), 131072 - 20000) << echo.dump();
    EXPECT_EQ(results[1].at("intact"), true);
    EXPECT_TRUE(ours.wait_for_event("CircuitClosed { src_peer_id: " + dialer.peer));
    EXPECT_TRUE(ours.wait_for_event("message too large")) << "the cut came from elsewhere";
}

TEST(RelayInterop, FifthReservationOfOnePeerIsRefused) {
    OurNode ours;
    JsNode flooder({"--no-listen"});
    const json answer =
        flooder.call({{"cmd", "reserve_many"}, {"addr", ours.address}, {"count", 5}});
    ASSERT_EQ(answer.at("ok"), true) << answer.dump();
    EXPECT_EQ(answer.at("statuses"), json({ok, ok, ok, ok, reservation_refused}));
    EXPECT_TRUE(ours.wait_for_event("ReservationReqDenied { src_peer_id: " + flooder.peer +
                                    ", status: RESERVATION_REFUSED }"));
}

}  // namespace
}  // namespace varnel::interop
