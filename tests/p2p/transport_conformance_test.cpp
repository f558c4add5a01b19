// What every Transport must do, run against each of ours (memory, TCP + Noise + Yamux, QUIC):
// dial and accept with both sides authenticated, a dial to the wrong /p2p/ refused, a closed
// listener, and a silent inbound peer dropped within the handshake time limit.
#include <gtest/gtest.h>

#include "conformance.hpp"

namespace p2p::conformance {
namespace {

template <typename K>
class TransportConformance : public ::testing::Test {};

using Kinds = ::testing::Types<MemoryKind, TcpKind, QuicKind>;
TYPED_TEST_SUITE(TransportConformance, Kinds, KindName);

TYPED_TEST(TransportConformance, DialAndAcceptAuthenticateBothSides) {
    Bench<TypeParam> bench;
    auto [outbound, inbound] = bench.connect();
    EXPECT_EQ(outbound->remote_peer, bench.listener_identity.peer_id());
    EXPECT_EQ(inbound->remote_peer, bench.dialer_identity.peer_id());
    EXPECT_EQ(outbound->remote_address, bench.address);
}

TYPED_TEST(TransportConformance, ADialToTheWrongPeerIdIsRefused) {
    Bench<TypeParam> bench;
    const PeerId stranger = Keypair::generate_ed25519().peer_id();
    auto result = bench.run(bench.dialer_side->dial(bench.address, stranger));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), make_error_code(Errc::peer_id_mismatch)) << result.error().message();
}

TYPED_TEST(TransportConformance, AClosedListenerSaysSoAndTakesNoMoreDials) {
    Bench<TypeParam> bench;
    bench.listener->close();
    for (int i = 0; i < 2; ++i) {  // and again after the first time
        auto event = bench.run(bench.listener->next());
        ASSERT_TRUE(std::holds_alternative<ListenerClosed>(event));
        EXPECT_FALSE(std::get<ListenerClosed>(event).error);
    }
    auto result = bench.run(bench.dialer_side->dial(bench.address, std::nullopt));
    EXPECT_FALSE(result);
}

TYPED_TEST(TransportConformance, ASilentInboundPeerIsDroppedWithinTheHandshakeTimeLimit) {
    Bench<TypeParam> bench;
    const auto started = std::chrono::steady_clock::now();
    auto silent = TypeParam::silent_peer(bench.address);
    if (!silent) GTEST_SKIP() << TypeParam::name << " has no handshake to stall";
    auto event = bench.run(bench.listener->next());
    const auto taken = std::chrono::steady_clock::now() - started;
    auto* failed = std::get_if<ListenerIncomingError>(&event);
    ASSERT_NE(failed, nullptr) << "event " << event.index();
    EXPECT_TRUE(failed->error);
    EXPECT_GE(taken, handshake_limit - 100ms);
    EXPECT_LT(taken, handshake_limit + 3s);
    // The listener goes on taking real peers.
    auto [outbound, inbound] = bench.connect();
    EXPECT_EQ(inbound->remote_peer, bench.dialer_identity.peer_id());
}

}  // namespace
}  // namespace p2p::conformance
