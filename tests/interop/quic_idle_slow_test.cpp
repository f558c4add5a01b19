// A QUIC connection to or from js-libp2p that carries nothing stays open: both sides send
// keep-alives every 5 s, well inside the 10 s idle timeout. Takes 35 s.
#include <gtest/gtest.h>

#include "quic_peers.hpp"

namespace varnel::interop {
namespace {

TEST(QuicInteropSlow, IdleConnectionsStayOpenForThirtySeconds) {
    RawNode ours;
    const auto address = ours.listen();
    // Without js's connection monitor nothing but QUIC's own keep-alives crosses the wire.
    JsPeer dialler({"--no-monitor"});
    JsPeer listener({"--no-monitor"});
    ASSERT_TRUE(dialler.call({{"cmd", "dial"}, {"addr", address.to_string()}}).at("ok"));
    ASSERT_TRUE(ours.wait_for_inbound(1));
    auto outbound = ours.run(ours.transport().dial(listener.address(), std::nullopt));
    ASSERT_TRUE(outbound) << outbound.error().message();

    std::this_thread::sleep_for(35s);

    const auto inbound = ours.inbound().at(0);
    EXPECT_EQ(inbound.ended_future.wait_for(0s), std::future_status::timeout);
    const auto over_inbound = ours.run(ping(*inbound.muxer));
    EXPECT_TRUE(over_inbound) << over_inbound.error().message();
    const auto over_outbound = ours.run(ping(*outbound->muxer));
    EXPECT_TRUE(over_outbound) << over_outbound.error().message();
    const auto ours_text = ours.identity().peer_id().to_base58();
    EXPECT_EQ(dialler.call({{"cmd", "connections"}}).at("peers"), json::array({ours_text}));
    EXPECT_EQ(listener.call({{"cmd", "connections"}}).at("peers"), json::array({ours_text}));
}

}  // namespace
}  // namespace varnel::interop
