#include "p2p/protocols/relay/behaviour.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "p2p/core/frame_io.hpp"
#include "p2p/core/timeout.hpp"
#include "p2p/swarm/compose.hpp"
#include "pipe_stream.hpp"
#include "script_stream.hpp"

namespace p2p::relay {
namespace {

using namespace std::chrono_literals;

static_assert(NetworkBehaviour<Behaviour>);

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run();
    return future.get();
}

Bytes frame_of(const HopMessage& m) {
    return encode_frame(encode(m));
}

TEST(RelayStreams, ReadHopRefusesBadInput) {
    asio::io_context io;
    const struct {
        const char* what;
        Bytes input;
        Errc error;
    } cases[] = {
        {"malformed", encode_frame(Bytes{0x28, 0x64}), Errc::protocol_violation},
        {"oversized", Bytes{0x81, 0x40}, Errc::message_too_large},  // 8193 announced
        {"ended early", Bytes{0x05, 0x08}, Errc::protocol_violation},
    };
    for (const auto& c : cases) {
        test::ScriptStream stream(c.input);
        auto r = run(io, read_hop(stream));
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
    }
    HopMessage reserve;
    reserve.type = HopMessage::Type::Reserve;
    test::ScriptStream ok(frame_of(reserve));
    auto r = run(io, read_hop(ok));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, HopMessage::Type::Reserve);
}

// A circuit between a client and a target: bytes pass intact both ways; a direction that goes
// past its limit delivers exactly the limit and then ends cleanly, while the other goes on.
TEST(RelayStreams, BridgeCarriesDataAndEndsADirectionAtTheByteLimit) {
    asio::io_context io;
    auto [client, relay_a] = test::make_pipe(io.get_executor());
    auto [relay_b, target] = test::make_pipe(io.get_executor());
    std::optional<Result<void>> bridged;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            bridged = co_await bridge(*relay_a, *relay_b, CircuitLimit{120s, 1000});
        },
        asio::detached);

    auto exchange = [&]() -> asio::awaitable<bool> {
        Bytes hello(600);
        for (std::size_t i = 0; i < hello.size(); ++i) hello[i] = std::uint8_t(i * 7);
        if (!co_await client->write(hello)) co_return false;
        Bytes got(600);
        if (!co_await read_exact(*target, got) || got != hello) co_return false;
        const Bytes back{'p', 'o', 'n', 'g'};
        if (!co_await target->write(back)) co_return false;
        Bytes pong(4);
        if (!co_await read_exact(*client, pong) || pong != back) co_return false;
        // 600 + 500 > 1000: of the second write the first 400 bytes arrive, then the end.
        if (!co_await client->write(Bytes(500, 1))) co_return false;
        std::array<std::uint8_t, 1024> sink{};
        std::size_t seen = 0;
        for (;;) {
            auto n = co_await target->read_some(sink);
            if (!n) co_return false;  // a reset would lose bytes within the limit
            if (*n == 0) break;
            seen += *n;
        }
        if (seen != 400) co_return false;
        // The other direction still carries, until its sender ends it.
        if (!co_await target->write(back)) co_return false;
        if (!co_await read_exact(*client, pong) || pong != back) co_return false;
        co_await target->close();
        co_await client->close();
        auto end = co_await client->read_some(sink);
        co_return end&&* end == 0;
    };
    EXPECT_TRUE(run(io, exchange()));
    ASSERT_TRUE(bridged);
    ASSERT_FALSE(*bridged);
    EXPECT_EQ(bridged->error(), Errc::message_too_large);
}

TEST(RelayStreams, BridgeEndsCleanlyWhenBothSidesCloseAndCutsAtTheTimeLimit) {
    asio::io_context io;
    {
        auto [client, relay_a] = test::make_pipe(io.get_executor());
        auto [relay_b, target] = test::make_pipe(io.get_executor());
        auto both = [&]() -> asio::awaitable<Result<void>> {
            co_await client->close();
            co_await target->close();
            co_return co_await bridge(*relay_a, *relay_b, CircuitLimit{120s, 1000});
        };
        EXPECT_TRUE(run(io, both()));
    }
    {
        auto [client, relay_a] = test::make_pipe(io.get_executor());
        auto [relay_b, target] = test::make_pipe(io.get_executor());
        auto r = run(io, bridge(*relay_a, *relay_b, CircuitLimit{20ms, 1000}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Errc::timeout);
    }
}

// The handler answers what it cannot take with a status of its own, before any decision of the
// behaviour, and tells the behaviour so.
TEST(RelayHandler, AnswersBadHopRequestsWithTheirStatus) {
    HopMessage status_only;
    status_only.type = HopMessage::Type::Status;
    HopMessage connect_without_peer;
    connect_without_peer.type = HopMessage::Type::Connect;
    const struct {
        const char* what;
        Bytes input;
        Status status;
    } cases[] = {
        {"malformed protobuf", encode_frame(Bytes{0x12, 0x09, 0x01}), Status::MalformedMessage},
        {"oversized message", Bytes{0xff, 0xff, 0x03}, Status::MalformedMessage},
        {"a STATUS sent to the relay", frame_of(status_only), Status::UnexpectedMessage},
        {"CONNECT without a peer", frame_of(connect_without_peer), Status::MalformedMessage},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        Handler handler(ConnectionInfo{PeerId::random(), ConnectionId{1}, Endpoint{},
                                       io.get_executor(), Waker(), io.get_executor()},
                        HandlerConfig{});
        auto [remote, ours] = test::make_pipe(io.get_executor());
        handler.on_inbound_stream(
            std::string(hop_protocol),
            std::make_unique<NegotiatedStream>(std::move(ours), std::string(hop_protocol),
                                               std::make_shared<StreamCounter>()));
        auto exchange = [&]() -> asio::awaitable<Result<HopMessage>> {
            co_await remote->write(c.input);
            auto answer = co_await within(*remote, 5s, read_hop(*remote));
            co_await remote->close();
            co_return answer;
        };
        auto answer = run(io, exchange());
        ASSERT_TRUE(answer) << c.what << ": " << answer.error().message();
        EXPECT_EQ(answer->type, HopMessage::Type::Status) << c.what;
        EXPECT_EQ(answer->status, c.status) << c.what;
        auto action = handler.poll();
        ASSERT_TRUE(action) << c.what;
        auto& event = std::get<NotifyBehaviour<Handler::ToBehaviour>>(*action).event;
        ASSERT_TRUE(std::holds_alternative<HopRefused>(event)) << c.what;
        EXPECT_EQ(std::get<HopRefused>(event).status, c.status) << c.what;
    }
}

// The behaviour's decisions, driven without a swarm: notifications in, instructions out.
class RelayBehaviourTest : public ::testing::Test {
  protected:
    using Out = ToSwarm<Event, Handler::FromBehaviour>;

    ConnectionId connect(const PeerId& peer,
                         const std::string& remote = "/ip4/10.0.0.1/udp/1/quic-v1") {
        const ConnectionId id{next_++};
        const Endpoint endpoint{Role::Listener, *Multiaddr::parse("/ip4/0.0.0.0/udp/9/quic-v1"),
                                *Multiaddr::parse(remote)};
        behaviour.on_swarm_event(ConnectionEstablished{peer, id, endpoint, 1, {}});
        return id;
    }

    std::vector<Out> drain() {
        std::vector<Out> out;
        PollContext cx{io.get_executor(), Waker(), std::chrono::steady_clock::now()};
        while (auto o = behaviour.poll(cx)) out.push_back(std::move(*o));
        return out;
    }

    // The AnswerHop instructions among `out`, in order.
    static std::vector<AnswerHop> answers(std::vector<Out>& out) {
        std::vector<AnswerHop> a;
        for (auto& o : out) {
            if (auto* n = std::get_if<NotifyHandler<Handler::FromBehaviour>>(&o)) {
                if (auto* h = std::get_if<AnswerHop>(&n->event)) a.push_back(std::move(*h));
            }
        }
        return a;
    }

    static std::size_t notified_stops(std::vector<Out>& out) {
        std::size_t n = 0;
        for (auto& o : out) {
            if (auto* h = std::get_if<NotifyHandler<Handler::FromBehaviour>>(&o)) {
                n += std::holds_alternative<OpenStop>(h->event);
            }
        }
        return n;
    }

    Status reserve(const PeerId& peer, ConnectionId c) {
        behaviour.on_connection_handler_event(peer, c, ReserveRequested{HopId{c.value}});
        auto out = drain();
        auto a = answers(out);
        EXPECT_EQ(a.size(), 1u);
        return a.empty() ? Status::MalformedMessage : *a[0].answer.status;
    }

    asio::io_context io;
    Keypair key = Keypair::generate_ed25519();
    Behaviour behaviour{key};
    std::uint64_t next_ = 1;
};

TEST_F(RelayBehaviourTest, ReservationCarriesExpiryVoucherAddressesAndLimits) {
    behaviour.on_swarm_event(
        NewListenAddr{ListenerId{1}, *Multiaddr::parse("/ip4/127.0.0.1/udp/4001/quic-v1")});
    const PeerId peer = PeerId::random();
    const ConnectionId c = connect(peer);
    behaviour.on_connection_handler_event(peer, c, ReserveRequested{HopId{7}});
    auto out = drain();
    auto a = answers(out);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].id, HopId{7});
    const HopMessage& m = a[0].answer;
    EXPECT_EQ(m.type, HopMessage::Type::Status);
    EXPECT_EQ(m.status, Status::Ok);
    ASSERT_TRUE(m.reservation && m.reservation->expire && m.reservation->voucher);
    const auto now_unix = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    EXPECT_NEAR(double(*m.reservation->expire), double(now_unix + 3600), 5.0);  // absolute
    auto voucher = open_voucher(*m.reservation->voucher);
    ASSERT_TRUE(voucher);
    EXPECT_EQ(voucher->relay, key.peer_id());
    EXPECT_EQ(voucher->peer, peer);
    EXPECT_EQ(voucher->expiration, *m.reservation->expire);
    ASSERT_EQ(m.reservation->addrs.size(), 1u);
    EXPECT_EQ(m.reservation->addrs[0].to_string(),
              "/ip4/127.0.0.1/udp/4001/quic-v1/p2p/" + key.peer_id().to_base58());
    EXPECT_EQ(m.limit, (Limit{120, 131072}));
    EXPECT_EQ(behaviour.reservation_count(), 1u);
}

TEST_F(RelayBehaviourTest, RefusalsAnswerWithTheirStatus) {
    // A fifth reservation of one peer (on a fifth connection) is refused.
    const PeerId flooder = PeerId::random();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(reserve(flooder, connect(flooder)), Status::Ok);
    EXPECT_EQ(reserve(flooder, connect(flooder)), Status::ReservationRefused);

    // No reservations through a relayed connection.
    const PeerId relayed = PeerId::random();
    const ConnectionId rc = connect(relayed, "/ip4/10.0.0.9/udp/1/quic-v1/p2p/" +
                                                 PeerId::random().to_base58() + "/p2p-circuit");
    EXPECT_EQ(reserve(relayed, rc), Status::PermissionDenied);

    // CONNECT without a reservation of the target, and to ourselves.
    const PeerId source = PeerId::random();
    const ConnectionId sc = connect(source);
    const struct {
        PeerId target;
        Status status;
    } cases[] = {{PeerId::random(), Status::NoReservation},
                 {key.peer_id(), Status::PermissionDenied},
                 {source, Status::PermissionDenied}};
    for (const auto& c : cases) {
        behaviour.on_connection_handler_event(source, sc, ConnectRequested{HopId{1}, c.target});
        auto out = drain();
        auto a = answers(out);
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].answer.status, c.status);
        EXPECT_FALSE(a[0].answer.reservation);
    }
}

TEST_F(RelayBehaviourTest, ConnectOpensTheStopStreamOnTheReservingConnection) {
    const PeerId target = PeerId::random();
    const ConnectionId tc = connect(target);
    ASSERT_EQ(reserve(target, tc), Status::Ok);
    const PeerId source = PeerId::random();
    const ConnectionId sc = connect(source);

    behaviour.on_connection_handler_event(source, sc, ConnectRequested{HopId{3}, target});
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    auto* notify = std::get_if<NotifyHandler<Handler::FromBehaviour>>(&out[0]);
    ASSERT_NE(notify, nullptr);
    EXPECT_EQ(notify->peer, target);
    EXPECT_EQ(notify->connection, tc);
    auto* open = std::get_if<OpenStop>(&notify->event);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->source, source);
    EXPECT_EQ(behaviour.circuit_count(), 1u);

    // The target refuses: the source hears CONNECTION_FAILED and the circuit's slot is free.
    behaviour.on_connection_handler_event(
        target, tc, StopFinished{open->circuit, fail(Errc::connection_refused)});
    out = drain();
    auto a = answers(out);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].id, HopId{3});
    EXPECT_EQ(a[0].answer.status, Status::ConnectionFailed);
    EXPECT_EQ(behaviour.circuit_count(), 0u);

    // The target's connection closes while a circuit waits for its stop answer: the source hears
    // CONNECTION_FAILED, and the reservation is gone with the connection.
    behaviour.on_connection_handler_event(source, sc, ConnectRequested{HopId{5}, target});
    out = drain();
    ASSERT_EQ(notified_stops(out), 1u);
    behaviour.on_swarm_event(ConnectionClosed{target, tc, {}, 0, std::nullopt});
    out = drain();
    a = answers(out);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].id, HopId{5});
    EXPECT_EQ(a[0].answer.status, Status::ConnectionFailed);
    EXPECT_EQ(behaviour.circuit_count(), 0u);
    behaviour.on_connection_handler_event(source, sc, ConnectRequested{HopId{4}, target});
    out = drain();
    a = answers(out);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].answer.status, Status::NoReservation);
}

}  // namespace
}  // namespace p2p::relay
