// Our QUIC transport against js-libp2p's (@chainsafe/libp2p-quic 2.1.6, Node 22), both ways: ping
// and identify with the right PeerIds, a refused /p2p/ id, many connections and streams, bulk data
// and a peer that vanishes.
#include <gtest/gtest.h>

#include "p2p/transport/quic/quic_transport.hpp"
#include "quic_peers.hpp"

namespace varnel::interop {
namespace {

// Runs one connection for the ping and asks for identify in a second command, with js as the
// dialler both times. The peer id is checked from both ends: js reports whom it reached, and our
// inbound record says who came in.
TEST(QuicInterop, JsDialsUsPingsAndIdentifiesWithTheRightPeerIds) {
    RawNode ours;
    const auto address = ours.listen();
    JsPeer js;
    const json answer = js.call({{"cmd", "ping"}, {"addr", address.to_string()}});
    ASSERT_TRUE(answer.at("ok")) << answer.dump();
    EXPECT_EQ(answer.at("peer"), ours.identity().peer_id().to_base58());
    ASSERT_TRUE(ours.wait_for_inbound(1));
    const auto inbound = ours.inbound();
    EXPECT_EQ(inbound.at(0).peer, js.peer());
    EXPECT_EQ(p2p::quic::negotiated_cipher(*inbound.at(0).muxer), "AES-128-GCM");

    const json identified = js.call({{"cmd", "identify"}, {"addr", address.to_string()}});
    ASSERT_TRUE(identified.at("ok")) << identified.dump();
    EXPECT_EQ(identified.at("peer"), ours.identity().peer_id().to_base58());
    // This text and the protocol list checked next are the ones accept_loop puts into its identify
    // Info, so a change there has to be repeated here.
    EXPECT_EQ(identified.at("agent"), "varnel-interop-test");
    EXPECT_NE(std::find(identified.at("protocols").begin(), identified.at("protocols").end(),
                        ping_protocol),
              identified.at("protocols").end());
}

TEST(QuicInterop, WeDialJsPingAndIdentifyIt) {
    RawNode ours;
    JsPeer js;
    auto connection = ours.run(ours.transport().dial(js.address(), std::nullopt));
    ASSERT_TRUE(connection) << connection.error().message();
    EXPECT_EQ(connection->remote_peer, js.peer());
    EXPECT_EQ(p2p::quic::negotiated_cipher(*connection->muxer), "AES-128-GCM");
    // ping opens a fresh stream per call, so three rounds also show that a finished stream leaves
    // the connection usable.
    for (int i = 0; i < 3; ++i) {
        const auto pinged = ours.run(ping(*connection->muxer));
        EXPECT_TRUE(pinged) << pinged.error().message();
    }
    const auto identified = ours.run(identify(*connection->muxer));
    ASSERT_TRUE(identified) << identified.error().message();
    // The key is optional in an identify message, so its presence is asserted before it is
    // dereferenced. The id derived from it must equal the one js printed at its start.
    ASSERT_TRUE(identified->public_key);
    EXPECT_EQ(identified->public_key->to_peer_id(), js.peer());
    EXPECT_NE(std::find(identified->protocols.begin(), identified->protocols.end(), ping_protocol),
              identified->protocols.end());
    const json peers = js.call({{"cmd", "connections"}});
    EXPECT_EQ(peers.at("peers"), json::array({ours.identity().peer_id().to_base58()}));
}

TEST(QuicInterop, DialToAWrongPeerIdFails) {
    RawNode ours;
    JsPeer js;
    // The host and port stay those of the running js peer and just the id is swapped, so the dial
    // gets as far as the identity check instead of failing for want of a listener.
    const auto wrong = js.address().without_peer_id().with_peer_id(p2p::PeerId::random());
    const auto connection = ours.run(ours.transport().dial(wrong, std::nullopt));
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error(), p2p::Errc::peer_id_mismatch);
}

TEST(QuicInterop, FiftyJsConnectionsAtOnceToOneListener) {
    RawNode ours;
    const auto address = ours.listen();
    JsPeer js;
    const json answer =
        js.call({{"cmd", "many"}, {"addr", address.to_string()}, {"count", 50}}, 120s);
    ASSERT_TRUE(answer.at("ok")) << answer.dump();
    ASSERT_EQ(answer.at("peers").size(), 50u);
    for (const auto& peer : answer.at("peers"))
        EXPECT_EQ(peer, ours.identity().peer_id().to_base58());
    // js can report its connections before our accept_loop has recorded the last of them, so the
    // count is waited for.
    EXPECT_TRUE(ours.wait_for_inbound(50));
}

TEST(QuicInterop, ThreeHundredStreamsInSequenceOnOneConnection) {
    RawNode ours;
    const auto address = ours.listen();
    JsPeer js;
    const json answer =
        js.call({{"cmd", "streams"}, {"addr", address.to_string()}, {"count", 300}}, 120s);
    ASSERT_TRUE(answer.at("ok")) << answer.dump();
    EXPECT_EQ(answer.at("done"), 300);
    EXPECT_EQ(answer.at("connections"), 1);
    // No wait is needed here: accept_loop stores a connection before it spawns serve, so once a
    // stream has been answered its connection is in the list.
    EXPECT_EQ(ours.inbound().size(), 1u);
}

TEST(QuicInterop, SixtyFourMebibytesOnOneStreamArriveIntact) {
    RawNode ours;
    const auto address = ours.listen();
    JsPeer js;
    // 64 << 20 is 67108864, so the answer expected below is "y67108864". A changed byte gives "n",
    // and a short transfer gives a smaller count.
    constexpr std::uint64_t size = 64ull << 20;
    const json answer = js.call({{"cmd", "send"},
                                 {"addr", address.to_string()},
                                 {"protocol", sink_protocol},
                                 {"size", size}},
                                180s);
    ASSERT_TRUE(answer.at("ok")) << answer.dump();
    EXPECT_EQ(answer.at("answer"), "y" + std::to_string(size));
}

TEST(QuicInterop, AVanishedJsPeerIsNoticedByTheIdleTimeout) {
    RawNode ours;
    const auto address = ours.listen();
    JsPeer js;
    ASSERT_TRUE(js.call({{"cmd", "dial"}, {"addr", address.to_string()}}).at("ok"));
    ASSERT_TRUE(ours.wait_for_inbound(1));
    // The future is fetched before the kill. serve fulfils it with the error that ended
    // accept_stream.
    auto ended = ours.inbound().at(0).ended_future;
    const auto vanished = std::chrono::steady_clock::now();
    js.kill_now();
    // 20 s is twice the 10 s idle timeout. A killed process sends no close, so silence is all our
    // side has to go on, and the error must be timeout.
    ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(ended.get(), p2p::Errc::timeout);
    // The idle timeout is 10 s; the remote's last keep-alive may have come a little earlier.
    EXPECT_GE(std::chrono::steady_clock::now() - vanished, 4s);
}

}  // namespace
}  // namespace varnel::interop
