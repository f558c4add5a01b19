// The QUIC transport between two nodes on loopback, each with its own run time.
#include "p2p/transport/quic/quic_transport.hpp"

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include <sys/socket.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "p2p/core/identity.hpp"
#include "p2p/core/multiaddr.hpp"
#include "quic_pair.hpp"
#include "read_to_end.hpp"
#include "transport/quic/address.hpp"
#include "transport/quic/completion.hpp"
#include "transport/quic/connection.hpp"
#include "transport/quic/endpoint.hpp"
#include "transport/quic/endpoint_group.hpp"
#include "transport/quic/muxer.hpp"
#include "transport/quic/quic_error.hpp"
#include "transport/quic/tls.hpp"

namespace p2p::quic {

// What a test needs of a connection's insides.
struct ConnectionProbe {
    static bool holds_tls_session(const Muxer& muxer) {
        auto connection = connection_of(muxer);
        std::lock_guard lock(connection->mutex());
        return connection->session_ != nullptr;
    }
    // Starts a key update; false while ngtcp2 refuses (handshake not yet confirmed, the last
    // update not yet confirmed by the peer).
    static bool update_keys(const Muxer& muxer) {
        auto connection = connection_of(muxer);
        std::lock_guard lock(connection->mutex());
        if (ngtcp2_conn_initiate_key_update(connection->conn_, now_ns()) != 0) return false;
        connection->flush();
        return true;
    }
    // Sends `message` in a CRYPTO frame of the 1-RTT level, as no libp2p peer does.
    static void send_handshake_message(const Muxer& muxer, ByteSpan message) {
        auto connection = connection_of(muxer);
        std::lock_guard lock(connection->mutex());
        ngtcp2_conn_submit_crypto_data(connection->conn_, NGTCP2_CRYPTO_LEVEL_APPLICATION,
                                       message.data(), message.size());
        connection->flush();
    }
};

namespace {

using namespace std::chrono_literals;
using test::connect;
using test::loopback;
using test::Node;
using test::Pair;
using test::sleep_for;

// Accepts one stream and sends back what it read, then ends the stream.
asio::awaitable<Result<void>> echo(Muxer& muxer) {
    auto stream = co_await muxer.accept_stream();
    if (!stream) co_return fail(stream.error());
    auto data = co_await p2p::test::read_to_end(**stream);
    if (!data) co_return fail(data.error());
    if (auto w = co_await (*stream)->write(*data); !w) co_return w;
    co_return co_await (*stream)->close();
}

// Opens a stream, sends `message` and ends the stream; what came back.
asio::awaitable<Result<Bytes>> ask(Muxer& muxer, Bytes message) {
    auto stream = co_await muxer.open_stream();
    if (!stream) co_return fail(stream.error());
    if (auto w = co_await (*stream)->write(message); !w) co_return fail(w.error());
    if (auto c = co_await (*stream)->close(); !c) co_return fail(c.error());
    co_return co_await p2p::test::read_to_end(**stream);
}

TEST(QuicTransport, AcceptsOnlyQuicAddresses) {
    Node node;
    EXPECT_TRUE(node.transport->supports(*Multiaddr::parse("/ip4/1.2.3.4/udp/4001/quic-v1")));
    EXPECT_TRUE(node.transport->supports(*Multiaddr::parse("/ip6/::1/udp/4001/quic-v1")));
    EXPECT_FALSE(node.transport->supports(*Multiaddr::parse("/ip4/1.2.3.4/tcp/4001")));
    EXPECT_FALSE(node.transport->supports(*Multiaddr::parse("/ip4/1.2.3.4/udp/4001")));
    EXPECT_EQ(node.transport->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).error(),
              Errc::unsupported_address);
}

TEST(QuicTransport, ConnectsAuthenticatesAndCarriesStreamsBothWays) {
    Node server, client;
    Pair pair = connect(server, client);
    EXPECT_EQ(pair.client_side.remote_peer, server.identity.peer_id());
    EXPECT_EQ(pair.server_side.remote_peer, client.identity.peer_id());
    EXPECT_EQ(pair.server_side.local_address, pair.address);
    EXPECT_EQ(negotiated_cipher(*pair.client_side.muxer), "AES-128-GCM");
    EXPECT_EQ(negotiated_cipher(*pair.server_side.muxer), "AES-128-GCM");
    // The server let its TLS session go with the handshake; the client keeps its own for the
    // server's tickets. Streams go both ways all the same.
    EXPECT_FALSE(ConnectionProbe::holds_tls_session(*pair.server_side.muxer));
    EXPECT_TRUE(ConnectionProbe::holds_tls_session(*pair.client_side.muxer));

    // Each side opens one stream; the other echoes it after the half-close.
    for (auto [asker, answerer] : {std::pair{&client, &server}, std::pair{&server, &client}}) {
        Muxer& ask_muxer = *(asker == &client ? pair.client_side : pair.server_side).muxer;
        Muxer& echo_muxer = *(asker == &client ? pair.server_side : pair.client_side).muxer;
        auto echoed = std::async([&] { return answerer->run(echo(echo_muxer)); });
        const Bytes message(100'000, 0x42);
        auto answer = asker->run(ask(ask_muxer, message));
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(*answer, message);
        EXPECT_TRUE(echoed.get());
    }
}

TEST(QuicTransport, ConnectsOverIpv6) {
    Node server, client;
    auto listener = server.transport->listen(*Multiaddr::parse("/ip6/::1/udp/0/quic-v1"));
    if (!listener) GTEST_SKIP() << "no IPv6 loopback: " << listener.error().message();
    const auto address = std::get<ListenerNewAddress>(server.run((*listener)->next())).address;
    EXPECT_EQ(address.components().front().protocol, Protocol::Ip6);
    auto dialled = client.run(client.transport->dial(address, server.identity.peer_id()));
    ASSERT_TRUE(dialled) << dialled.error().message();
    EXPECT_EQ(dialled->remote_peer, server.identity.peer_id());
    auto incoming = server.run((*listener)->next());
    ASSERT_TRUE(std::holds_alternative<ListenerIncoming>(incoming));
    EXPECT_EQ(std::get<ListenerIncoming>(incoming).connection.remote_peer,
              client.identity.peer_id());
}

TEST(QuicTransport, DialToAnotherPeerIdFails) {
    Node server, client;
    auto listener = *server.transport->listen(loopback());
    const auto address = std::get<ListenerNewAddress>(server.run(listener->next())).address;
    const auto dialled =
        client.run(client.transport->dial(address.with_peer_id(PeerId::random()), std::nullopt));
    ASSERT_FALSE(dialled);
    EXPECT_EQ(dialled.error(), Errc::peer_id_mismatch);
    const auto refused = server.run(listener->next());
    ASSERT_TRUE(std::holds_alternative<ListenerIncomingError>(refused));
}

TEST(QuicTransport, SlowReaderHoldsTheWriterBackAndGetsEveryByte) {
    Node server, client;
    Pair pair = connect(server, client);
    Bytes data(40'000'000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + i / 65536);
    auto stream = *client.run(pair.client_side.muxer->open_stream());
    auto written = asio::co_spawn(client.io, stream->write(data), asio::use_future);
    // Nobody reads: far more than the windows and the send buffer can hold stays with the writer.
    EXPECT_EQ(written.wait_for(1s), std::future_status::timeout);
    auto accepted = *server.run(pair.server_side.muxer->accept_stream());
    auto reading = std::async([&] { return server.run(p2p::test::read_to_end(*accepted), 60s); });
    ASSERT_EQ(written.wait_for(60s), std::future_status::ready);
    ASSERT_TRUE(written.get());
    ASSERT_TRUE(client.run(stream->close()));
    auto received = reading.get();
    ASSERT_TRUE(received);
    EXPECT_TRUE(*received == data);
}

TEST(QuicTransport, HalfCloseKeepsTheOtherDirectionAndResetEndsBoth) {
    Node server, client;
    Pair pair = connect(server, client);
    auto ours = *client.run(pair.client_side.muxer->open_stream());
    ASSERT_TRUE(client.run(ours->write(as_bytes("hi"))));
    ASSERT_TRUE(client.run(ours->close()));
    EXPECT_EQ(client.run(ours->write(as_bytes("more"))).error(), Errc::stream_closed);
    auto theirs = *server.run(pair.server_side.muxer->accept_stream());
    EXPECT_EQ(*server.run(p2p::test::read_to_end(*theirs)),
              Bytes(as_bytes("hi").begin(), as_bytes("hi").end()));
    ASSERT_TRUE(server.run(theirs->write(as_bytes("still open"))));
    std::uint8_t buffer[64];
    auto n = client.run(ours->read_some(buffer));
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), *n), "still open");

    theirs->reset();
    EXPECT_EQ(client.run(ours->read_some(buffer)).error(), Errc::stream_reset);
    EXPECT_EQ(server.run(theirs->write(as_bytes("x"))).error(), Errc::stream_reset);
}

TEST(QuicTransport, StreamLimitIsReplenishedAsStreamsClose) {
    Config small;
    small.max_concurrent_streams = 4;
    Node server(small), client;
    Pair pair = connect(server, client);
    // Sequential streams, far past the limit, each answered and closed by the server.
    auto serve = std::async([&] {
        return server.run(
            [](Muxer& muxer) -> asio::awaitable<int> {
                int served = 0;
                for (;;) {
                    auto stream = co_await muxer.accept_stream();
                    if (!stream) co_return served;
                    auto data = co_await p2p::test::read_to_end(**stream);
                    co_await (*stream)->write(*data);
                    co_await (*stream)->close();
                    ++served;
                }
            }(*pair.server_side.muxer),
            60s);
    });
    for (int i = 0; i < 40; ++i) {
        auto stream = client.run(pair.client_side.muxer->open_stream());
        ASSERT_TRUE(stream) << i;
        ASSERT_TRUE(client.run((*stream)->write(as_bytes("ping"))));
        ASSERT_TRUE(client.run((*stream)->close()));
        ASSERT_EQ(client.run(p2p::test::read_to_end(**stream))->size(), 4u) << i;
    }
    // With the limit in use, another open waits until one of those streams closes.
    std::vector<StreamPtr> held;
    for (int i = 0; i < 4; ++i) held.push_back(*client.run(pair.client_side.muxer->open_stream()));
    auto fifth = asio::co_spawn(client.io, pair.client_side.muxer->open_stream(), asio::use_future);
    EXPECT_EQ(fifth.wait_for(300ms), std::future_status::timeout);
    ASSERT_TRUE(client.run(held[0]->close()));
    ASSERT_EQ(fifth.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(fifth.get());
    pair.client_side.muxer->close();
    EXPECT_EQ(serve.get(), 41);
}

TEST(QuicTransport, KeysUpdateFromEitherSideAfterTheServerLetItsTlsSessionGo) {
    Node server, client;
    Pair pair = connect(server, client);
    ASSERT_FALSE(ConnectionProbe::holds_tls_session(*pair.server_side.muxer));
    // A stream each way; packets under the newest keys once an update started.
    const auto exchange = [&](std::uint8_t fill) {
        for (auto [asker, answerer] : {std::pair{&client, &server}, std::pair{&server, &client}}) {
            Muxer& ask_muxer = *(asker == &client ? pair.client_side : pair.server_side).muxer;
            Muxer& echo_muxer = *(asker == &client ? pair.server_side : pair.client_side).muxer;
            auto echoed = std::async([&] { return answerer->run(echo(echo_muxer)); });
            const Bytes message(20'000, fill);
            auto answer = asker->run(ask(ask_muxer, message));
            if (!answer || *answer != message || !echoed.get()) return false;
        }
        return true;
    };
    for (int update = 0; update < 4; ++update) {
        const Muxer& updating = *(update % 2 ? pair.server_side : pair.client_side).muxer;
        // ngtcp2 makes the next keys a while after the last update was confirmed, as packets
        // come and go.
        bool started = false;
        for (int attempt = 0; attempt < 200 && !started; ++attempt) {
            started = ConnectionProbe::update_keys(updating);
            if (!started) {
                ASSERT_TRUE(exchange(0));
            }
        }
        ASSERT_TRUE(started) << update;
        EXPECT_TRUE(exchange(static_cast<std::uint8_t>(update + 1))) << update;
    }
}

TEST(QuicTransport, HandshakeMessageAfterTheServersHandshakeEndsTheConnectionWithACause) {
    Node server, client;
    Pair pair = connect(server, client);
    auto ended =
        asio::co_spawn(server.io, pair.server_side.muxer->accept_stream(), asio::use_future);
    // A TLS KeyUpdate (type 24, length 1, update_not_requested): QUIC forbids it.
    const std::uint8_t key_update[] = {24, 0, 0, 1, 0};
    ConnectionProbe::send_handshake_message(*pair.client_side.muxer, key_update);
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ended.get().error(), Errc::protocol_violation);
    // The client is told with CRYPTO_ERROR and the TLS alert unexpected_message (10).
    const auto told = client.run(pair.client_side.muxer->accept_stream());
    ASSERT_FALSE(told);
    EXPECT_EQ(told.error(), remote_error(0x100 + 10, false)) << told.error().message();
    EXPECT_EQ(server.run(pair.server_side.muxer->open_stream()).error(), Errc::connection_closed);
}

TEST(QuicTransport, CloseIsSeenByTheRemote) {
    Node server, client;
    Pair pair = connect(server, client);
    pair.client_side.muxer->close();
    EXPECT_EQ(server.run(pair.server_side.muxer->accept_stream()).error(), Errc::connection_closed);
    EXPECT_EQ(client.run(pair.client_side.muxer->open_stream()).error(), Errc::connection_closed);
}

// A dial asks whether its connection is established once its first packet is out. On a busy
// machine its thread may get there only after the handshake succeeded and the remote (here a
// server that lets the connection go at once) closed it: the answer is still that it is.
TEST(QuicTransport, AHandshakeThatSucceededCountsAsEstablishedAfterTheRemoteClosed) {
    Node server, client;
    auto listener = *server.transport->listen(loopback());
    const auto address = std::get<ListenerNewAddress>(server.run(listener->next())).address;
    auto tls = TlsContext::create(client.identity);
    ASSERT_TRUE(tls);
    auto endpoint = Endpoint::bind(
        client.io.get_executor(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0),
        *tls, Config{}, std::make_shared<EndpointGroup>(), 0, Endpoint::PortSharing::alone);
    ASSERT_TRUE(endpoint);
    (*endpoint)->start();
    auto dial = [](std::shared_ptr<Endpoint> from, asio::ip::udp::endpoint to,
                   PeerId peer) -> asio::awaitable<Result<std::shared_ptr<Connection>>> {
        co_return Connection::connect(from, to, peer);
    };
    const auto connected =
        client.run(dial(*endpoint, *to_udp_endpoint(address), server.identity.peer_id()));
    ASSERT_TRUE(connected) << connected.error().message();
    const std::shared_ptr<Connection> connection = *connected;

    // The server takes the connection and drops it, which closes it; the client sees the close.
    ASSERT_TRUE(std::holds_alternative<ListenerIncoming>(server.run(listener->next())));
    auto accept = [&](Completion<Result<std::shared_ptr<StreamState>>> done) {
        std::lock_guard lock(connection->mutex());
        connection->accept_stream(std::move(done));
    };
    const auto ended = client.run(suspend<Result<std::shared_ptr<StreamState>>>(accept));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), Errc::connection_closed);

    auto established = [&](Completion<Result<void>> done) {
        std::lock_guard lock(connection->mutex());
        connection->wait_established(std::move(done));
    };
    const auto answer = client.run(suspend<Result<void>>(established));
    EXPECT_TRUE(answer) << answer.error().message();
}

TEST(QuicTransport, KeepAliveHoldsAQuietConnectionAndIdleTimeoutEndsAVanishedOne) {
    Config quick;
    quick.max_idle_timeout = 600ms;
    quick.keep_alive_interval = 200ms;
    Node server(quick), client(quick);
    Pair pair = connect(server, client);
    client.run(sleep_for(2s));
    auto stream = client.run(pair.client_side.muxer->open_stream());
    ASSERT_TRUE(stream) << stream.error().message();
    ASSERT_TRUE(client.run((*stream)->write(as_bytes("alive"))));
    ASSERT_TRUE(server.run(pair.server_side.muxer->accept_stream()));

    auto idle =
        asio::co_spawn(server.io, pair.server_side.muxer->accept_stream(), asio::use_future);
    client.stop();  // the client vanishes without a word
    ASSERT_EQ(idle.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(idle.get().error(), Errc::timeout);
}

// ---- several sockets per listen address ----

Config with_sockets(std::size_t sockets) {
    Config config;
    config.listen_sockets = sockets;
    return config;
}

std::uint16_t port_of(const Multiaddr& address) {
    for (const auto& component : address.components())
        if (component.protocol == Protocol::Udp && component.value.size() == 2)
            return static_cast<std::uint16_t>(component.value[0] << 8 | component.value[1]);
    return 0;
}

// Takes `count` connections from `listener` into `connections`, then echoes one stream on each.
// Fails on any other event: the listen address was reported once, before. The connections stay
// open for the caller: a close could overtake the echoed bytes.
asio::awaitable<Result<void>> accept_and_echo(Listener& listener, int count,
                                              std::vector<p2p::Connection>& connections) {
    for (int i = 0; i < count; ++i) {
        auto event = co_await listener.next();
        if (auto* refused = std::get_if<ListenerIncomingError>(&event))
            co_return fail(refused->error);
        auto* incoming = std::get_if<ListenerIncoming>(&event);
        if (!incoming) co_return fail(Errc::protocol_violation);
        connections.push_back(std::move(incoming->connection));
    }
    for (auto& connection : connections)
        if (auto echoed = co_await echo(*connection.muxer); !echoed) co_return echoed;
    co_return Result<void>{};
}

TEST(QuicListenSockets, EveryClientIsServedWhicheverSocketItsDatagramsReach) {
    constexpr int clients = 24;
    for (const std::size_t sockets : {1, 4}) {
        SCOPED_TRACE(sockets);
        Node server(with_sockets(sockets)), client;
        auto listener = *server.transport->listen(loopback());
        const auto address = std::get<ListenerNewAddress>(server.run(listener->next())).address;
        std::vector<p2p::Connection> accepted;
        auto served = std::async(
            [&] { return server.run(accept_and_echo(*listener, clients, accepted), 60s); });
        // Each client has a transport (and so a port) of its own: the kernel spreads them over
        // the sockets of the address. All dial at once.
        std::vector<TransportHandle> transports;
        std::vector<std::future<Result<Bytes>>> answers;
        for (int i = 0; i < clients; ++i) {
            auto identity = Keypair::generate_ed25519();
            transports.push_back(*create_transport(identity, client.io.get_executor()));
            auto visit = [](Transport& transport, Multiaddr to, PeerId peer,
                            Bytes message) -> asio::awaitable<Result<Bytes>> {
                auto dialled = co_await transport.dial(to, peer);
                if (!dialled) co_return fail(dialled.error());
                co_return co_await ask(*dialled->muxer, std::move(message));
            };
            answers.push_back(
                asio::co_spawn(client.io,
                               visit(*transports.back(), address, server.identity.peer_id(),
                                     Bytes(1000 + i, 0x30 + i)),
                               asio::use_future));
        }
        for (int i = 0; i < clients; ++i) {
            ASSERT_EQ(answers[i].wait_for(60s), std::future_status::ready) << i;
            auto answer = answers[i].get();
            EXPECT_EQ(answer, Bytes(1000 + i, 0x30 + i))
                << i << ": " << (answer ? "" : answer.error().message());
        }
        auto result = served.get();
        EXPECT_TRUE(result) << result.error().message();
        client.run([&]() -> asio::awaitable<void> {
            transports.clear();
            co_return;
        }());
    }
}

TEST(QuicListenSockets, DialsFromAListeningTransportLeaveFromItsAddressAndGetTheirAnswers) {
    Node dialer(with_sockets(4)), target;
    auto own_listener = *dialer.transport->listen(loopback());
    const auto own_address = std::get<ListenerNewAddress>(dialer.run(own_listener->next())).address;
    auto listener = *target.transport->listen(loopback());
    const auto address = std::get<ListenerNewAddress>(target.run(listener->next())).address;
    // The dials take turns over the dialer's four sockets, while the target's answers, all from
    // one address to one address, reach one of them: most answers arrive at a socket that did
    // not send the dial.
    std::vector<p2p::Connection> kept;
    for (int i = 0; i < 8; ++i) {
        auto dialled = dialer.run(dialer.transport->dial(address, target.identity.peer_id()));
        ASSERT_TRUE(dialled) << i << ": " << dialled.error().message();
        auto incoming = target.run(listener->next());
        ASSERT_TRUE(std::holds_alternative<ListenerIncoming>(incoming)) << i;
        p2p::Connection accepted = std::move(std::get<ListenerIncoming>(incoming).connection);
        EXPECT_EQ(accepted.remote_address, own_address) << i;
        EXPECT_EQ(dialled->local_address, own_address) << i;
        auto echoed = std::async([&] { return target.run(echo(*accepted.muxer)); });
        const Bytes message(5000, static_cast<std::uint8_t>(i));
        auto answer = dialer.run(ask(*dialled->muxer, message));
        ASSERT_TRUE(answer) << i << ": " << answer.error().message();
        EXPECT_EQ(*answer, message) << i;
        EXPECT_TRUE(echoed.get()) << i;
        kept.push_back(std::move(*dialled));
        kept.push_back(std::move(accepted));
    }
}

TEST(QuicListenSockets, ClosingTheListenerReleasesEverySocketOfItsAddress) {
    Node server(with_sockets(4));
    auto listener = *server.transport->listen(loopback());
    const auto port = port_of(std::get<ListenerNewAddress>(server.run(listener->next())).address);
    listener->close();
    EXPECT_TRUE(std::holds_alternative<ListenerClosed>(server.run(listener->next())));
    // While any of them is open, a socket that shares nothing cannot have the port.
    asio::io_context io;
    bool bound = false;
    for (int attempt = 0; attempt < 100 && !bound; ++attempt) {
        asio::ip::udp::socket probe(io, asio::ip::udp::v4());
        std::error_code ec;
        probe.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
        bound = !ec;
        if (!bound) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(bound);
}

TEST(QuicListenSockets, APortThatAnotherSocketSharesIsNotJoined) {
    // Someone else's socket, open to sharing its port.
    asio::io_context io;
    asio::ip::udp::socket other(io, asio::ip::udp::v4());
    const int one = 1;
    ASSERT_EQ(::setsockopt(other.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
    other.bind({asio::ip::make_address("127.0.0.1"), 0});
    const auto port = other.local_endpoint().port();
    Node server(with_sockets(4));
    auto listener = server.transport->listen(
        *Multiaddr::parse(fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", port)));
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().value(), EADDRINUSE) << listener.error().message();
}

}  // namespace
}  // namespace p2p::quic
