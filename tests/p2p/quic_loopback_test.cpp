// The QUIC transport between two nodes on loopback, each with its own run time.
#include "p2p/transport/quic/quic_transport.hpp"

#include <chrono>
#include <future>
#include <thread>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "p2p/core/identity.hpp"
#include "p2p/core/multiaddr.hpp"
#include "transport/quic/connection.hpp"
#include "transport/quic/endpoint.hpp"
#include "transport/quic/muxer.hpp"
#include "transport/quic/quic_error.hpp"

namespace p2p::quic {

// What a test needs of a connection's insides.
struct ConnectionProbe {
    static bool holds_tls_session(const Muxer& muxer) {
        auto connection = connection_of(muxer);
        std::lock_guard lock(connection->endpoint()->mutex());
        return connection->session_ != nullptr;
    }
    // Sends `message` in a CRYPTO frame of the 1-RTT level, as no libp2p peer does.
    static void send_handshake_message(const Muxer& muxer, ByteSpan message) {
        auto connection = connection_of(muxer);
        std::lock_guard lock(connection->endpoint()->mutex());
        ngtcp2_conn_submit_crypto_data(connection->conn_, NGTCP2_CRYPTO_LEVEL_APPLICATION, message.data(),
                                       message.size());
        connection->flush();
    }
};

namespace {

using namespace std::chrono_literals;

struct Node {
    explicit Node(const Config& config = {})
        : identity(Keypair::generate_ed25519()),
          work(asio::make_work_guard(io)),
          transport(*create_transport(identity, io.get_executor(), config)) {
        for (auto& thread : threads) thread = std::thread([this] { io.run(); });
    }
    ~Node() {
        stop();
    }
    void stop() {
        if (stopped) return;
        stopped = true;
        asio::co_spawn(io, [this]() -> asio::awaitable<void> { transport.reset(); co_return; }, asio::use_future).wait();
        work.reset();
        io.stop();
        for (auto& thread : threads) thread.join();
    }

    // Runs `task` on this node and waits (at most `limit`) for its result.
    template <typename T>
    T run(asio::awaitable<T> task, std::chrono::seconds limit = 20s) {
        auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
            co_return co_await std::move(inner);
        };
        auto result = asio::co_spawn(io, wrapped(std::move(task)), asio::use_future);
        if (result.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
        return std::move(*result.get());
    }
    void run(asio::awaitable<void> task) {
        asio::co_spawn(io, std::move(task), asio::use_future).get();
    }

    Keypair identity;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    TransportHandle transport;
    std::thread threads[2];
    bool stopped = false;
};

Multiaddr loopback() { return *Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"); }

asio::awaitable<Result<Bytes>> read_all(Stream& stream) {
    Bytes out;
    std::uint8_t buffer[65536];
    for (;;) {
        auto n = co_await stream.read_some(buffer);
        if (!n) co_return fail(n.error());
        if (*n == 0) co_return out;
        out.insert(out.end(), buffer, buffer + *n);
    }
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// A listener on `server`, one connection from `client` to it; both ends' records.
struct Pair {
    ListenerPtr listener;
    Multiaddr address;
    p2p::Connection client_side;
    p2p::Connection server_side;
};

Pair connect(Node& server, Node& client) {
    auto listener = *server.transport->listen(loopback());
    auto address = std::get<ListenerNewAddress>(server.run(listener->next())).address;
    auto dialled = client.run(client.transport->dial(address, server.identity.peer_id()));
    if (!dialled) throw std::runtime_error("dial failed: " + dialled.error().message());
    auto incoming = server.run(listener->next());
    return Pair{std::move(listener), address, std::move(*dialled),
                std::move(std::get<ListenerIncoming>(incoming).connection)};
}

TEST(QuicTransport, AcceptsOnlyQuicAddresses) {
    Node node;
    EXPECT_TRUE(node.transport->supports(*Multiaddr::parse("/ip4/1.2.3.4/udp/4001/quic-v1")));
    EXPECT_TRUE(node.transport->supports(*Multiaddr::parse("/ip6/::1/udp/4001/quic-v1")));
    EXPECT_FALSE(node.transport->supports(*Multiaddr::parse("/ip4/1.2.3.4/tcp/4001")));
    EXPECT_FALSE(node.transport->supports(*Multiaddr::parse("/ip4/1.2.3.4/udp/4001")));
    EXPECT_EQ(node.transport->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).error(), Errc::unsupported_address);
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
    const auto echo = [](Muxer& muxer) -> asio::awaitable<Result<void>> {
        auto stream = co_await muxer.accept_stream();
        if (!stream) co_return fail(stream.error());
        auto data = co_await read_all(**stream);
        if (!data) co_return fail(data.error());
        if (auto w = co_await (*stream)->write(*data); !w) co_return w;
        co_return co_await (*stream)->close();
    };
    const auto ask = [](Muxer& muxer, Bytes message) -> asio::awaitable<Result<Bytes>> {
        auto stream = co_await muxer.open_stream();
        if (!stream) co_return fail(stream.error());
        if (auto w = co_await (*stream)->write(message); !w) co_return fail(w.error());
        if (auto c = co_await (*stream)->close(); !c) co_return fail(c.error());
        co_return co_await read_all(**stream);
    };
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
    EXPECT_EQ(std::get<ListenerIncoming>(incoming).connection.remote_peer, client.identity.peer_id());
}

TEST(QuicTransport, DialToAnotherPeerIdFails) {
    Node server, client;
    auto listener = *server.transport->listen(loopback());
    const auto address = std::get<ListenerNewAddress>(server.run(listener->next())).address;
    const auto dialled = client.run(client.transport->dial(address.with_peer_id(PeerId::random()), std::nullopt));
    ASSERT_FALSE(dialled);
    EXPECT_EQ(dialled.error(), Errc::peer_id_mismatch);
    const auto refused = server.run(listener->next());
    ASSERT_TRUE(std::holds_alternative<ListenerIncomingError>(refused));
}

TEST(QuicTransport, SlowReaderHoldsTheWriterBackAndGetsEveryByte) {
    Node server, client;
    Pair pair = connect(server, client);
    Bytes data(40'000'000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 65536);
    auto stream = *client.run(pair.client_side.muxer->open_stream());
    auto written = asio::co_spawn(client.io, stream->write(data), asio::use_future);
    // Nobody reads: far more than the windows and the send buffer can hold stays with the writer.
    EXPECT_EQ(written.wait_for(1s), std::future_status::timeout);
    auto accepted = *server.run(pair.server_side.muxer->accept_stream());
    auto reading = std::async([&] { return server.run(read_all(*accepted), 60s); });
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
    EXPECT_EQ(*server.run(read_all(*theirs)), Bytes(as_bytes("hi").begin(), as_bytes("hi").end()));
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
        return server.run([](Muxer& muxer) -> asio::awaitable<int> {
            int served = 0;
            for (;;) {
                auto stream = co_await muxer.accept_stream();
                if (!stream) co_return served;
                auto data = co_await read_all(**stream);
                co_await (*stream)->write(*data);
                co_await (*stream)->close();
                ++served;
            }
        }(*pair.server_side.muxer), 60s);
    });
    for (int i = 0; i < 40; ++i) {
        auto stream = client.run(pair.client_side.muxer->open_stream());
        ASSERT_TRUE(stream) << i;
        ASSERT_TRUE(client.run((*stream)->write(as_bytes("ping"))));
        ASSERT_TRUE(client.run((*stream)->close()));
        ASSERT_EQ(client.run(read_all(**stream))->size(), 4u) << i;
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

TEST(QuicTransport, HandshakeMessageAfterTheServersHandshakeEndsTheConnectionWithACause) {
    Node server, client;
    Pair pair = connect(server, client);
    auto ended = asio::co_spawn(server.io, pair.server_side.muxer->accept_stream(), asio::use_future);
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

    auto idle = asio::co_spawn(server.io, pair.server_side.muxer->accept_stream(), asio::use_future);
    client.stop();  // the client vanishes without a word
    ASSERT_EQ(idle.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(idle.get().error(), Errc::timeout);
}

}  // namespace
}  // namespace p2p::quic
