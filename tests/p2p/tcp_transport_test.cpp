// The TCP transport end to end over loopback, our node on both sides: listening, dialling,
// authentication, streams over Noise and Yamux, and connections refused for a reason.
#include "p2p/transport/tcp.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "p2p/core/sha256.hpp"
#include "read_to_end.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;

// An io_context run by two threads for the whole test, so strands are really exercised.
class TcpTransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    void TearDown() override {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    // Runs `task` on the pool and waits for its result (results without a default value, such
    // as a Connection, travel in an optional).
    template <typename T>
    T run(asio::awaitable<T> task) {
        auto boxed = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
            co_return co_await std::move(t);
        };
        auto future = asio::co_spawn(io_, boxed(std::move(task)), asio::use_future);
        if (future.wait_for(30s) != std::future_status::ready)
            throw std::runtime_error("timed out");
        return std::move(*future.get());
    }

    TransportHandle make_transport(const Keypair& identity, tcp::Config config = {}) {
        return std::move(*tcp::create_transport(io_.get_executor(), identity, config));
    }

    // Listens on a fresh loopback port; returns the listener and its address.
    std::pair<ListenerPtr, Multiaddr> listen(Transport& transport) {
        auto listener = transport.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
        EXPECT_TRUE(listener);
        auto event = run((*listener)->next());
        auto* address = std::get_if<ListenerNewAddress>(&event);
        EXPECT_NE(address, nullptr);
        return {std::move(*listener), address->address};
    }

    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        io_.get_executor()};
    std::vector<std::thread> threads_;
};

// Echoes every inbound stream until the connection ends.
asio::awaitable<void> echo_streams(Muxer& muxer) {
    for (;;) {
        auto stream = co_await muxer.accept_stream();
        if (!stream) co_return;
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [](StreamPtr s) -> asio::awaitable<void> {
                Bytes buffer(65536);
                for (;;) {
                    auto n = co_await s->read_some(buffer);
                    if (!n || *n == 0) break;
                    if (!co_await s->write(ByteSpan(buffer).first(*n))) co_return;
                }
                co_await s->close();
            }(std::move(*stream)),
            asio::detached);
    }
}

Connection take_incoming(ListenerEvent event) {
    auto* incoming = std::get_if<ListenerIncoming>(&event);
    if (!incoming) throw std::runtime_error("expected an inbound connection");
    return std::move(incoming->connection);
}

TEST_F(TcpTransportTest, DialAndListenAuthenticateBothSides) {
    const Keypair a = Keypair::generate_ed25519(), b = Keypair::generate_ed25519();
    auto ta = make_transport(a), tb = make_transport(b);
    auto [listener, address] = listen(*tb);
    EXPECT_TRUE(ta->supports(address));
    EXPECT_TRUE(ta->supports(address.with_peer_id(b.peer_id())));
    EXPECT_FALSE(ta->supports(*Multiaddr::parse("/ip4/127.0.0.1/udp/1/quic-v1")));

    auto dialled = run(ta->dial(address.with_peer_id(b.peer_id()), std::nullopt));
    ASSERT_TRUE(dialled) << dialled.error().message();
    EXPECT_EQ(dialled->remote_peer, b.peer_id());
    Connection accepted = take_incoming(run(listener->next()));
    EXPECT_EQ(accepted.remote_peer, a.peer_id());
    EXPECT_EQ(accepted.remote_address, dialled->local_address);

    // Streams both ways.
    asio::co_spawn(io_, echo_streams(*accepted.muxer), asio::detached);
    auto stream = run(dialled->muxer->open_stream());
    ASSERT_TRUE(stream);
    const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(run((*stream)->write(hello)));
    ASSERT_TRUE(run((*stream)->close()));
    auto echoed = run(test::read_to_end(**stream));
    ASSERT_TRUE(echoed);
    EXPECT_EQ(*echoed, hello);

    // An orderly close reaches the other side as connection_closed.
    dialled->muxer->close();
    auto after = run(accepted.muxer->accept_stream());
    EXPECT_FALSE(after);
}

TEST_F(TcpTransportTest, ManyConcurrentStreamsAndALargeTransferArriveIntact) {
    const Keypair a = Keypair::generate_ed25519(), b = Keypair::generate_ed25519();
    auto ta = make_transport(a), tb = make_transport(b);
    auto [listener, address] = listen(*tb);
    auto dialled = run(ta->dial(address, b.peer_id()));
    ASSERT_TRUE(dialled);
    Connection accepted = take_incoming(run(listener->next()));
    asio::co_spawn(io_, echo_streams(*accepted.muxer), asio::detached);

    // 100 streams at once, each with its own content.
    auto many = [&]() -> asio::awaitable<int> {
        std::vector<std::future<bool>> results;
        for (int i = 0; i < 100; ++i) {
            results.push_back(asio::co_spawn(
                io_,
                [&, i]() -> asio::awaitable<bool> {
                    auto s = co_await dialled->muxer->open_stream();
                    if (!s) co_return false;
                    const Bytes data(1000 + i * 37, static_cast<std::uint8_t>(i));
                    if (!co_await (*s)->write(data) || !co_await (*s)->close()) co_return false;
                    auto back = co_await test::read_to_end(**s);
                    co_return back&&* back == data;
                },
                asio::use_future));
        }
        int good = 0;
        for (auto& r : results) good += r.get() ? 1 : 0;
        co_return good;
    };
    EXPECT_EQ(std::async(std::launch::async, [&] { return run(many()); }).get(), 100);

    // 32 MiB through one stream and back, checked by hash.
    Bytes data(32 << 20);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    auto stream = std::move(*run(dialled->muxer->open_stream()));
    auto reader = asio::co_spawn(io_, test::read_to_end(*stream), asio::use_future);
    ASSERT_TRUE(run(stream->write(data)));
    ASSERT_TRUE(run(stream->close()));
    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
    auto back = reader.get();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), data.size());
    EXPECT_EQ(sha256(*back), sha256(data));
}

TEST_F(TcpTransportTest, DialToTheWrongPeerIdFails) {
    const Keypair a = Keypair::generate_ed25519(), b = Keypair::generate_ed25519();
    auto ta = make_transport(a), tb = make_transport(b);
    auto [listener, address] = listen(*tb);
    auto dialled = run(ta->dial(address.with_peer_id(PeerId::random()), std::nullopt));
    ASSERT_FALSE(dialled);
    EXPECT_EQ(dialled.error(), Errc::peer_id_mismatch);
    auto event = run(listener->next());
    EXPECT_TRUE(std::holds_alternative<ListenerIncomingError>(event));
}

TEST_F(TcpTransportTest, ListenersBindAtOnceAndReportTheirEnd) {
    auto transport = make_transport(Keypair::generate_ed25519());
    auto [listener, address] = listen(*transport);
    // The port is taken now: a second listener on it fails at once.
    auto second = transport->listen(address);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), asio::error::address_in_use);
    EXPECT_EQ(transport->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")).error(),
              Errc::unsupported_address);
    listener->close();
    for (int i = 0; i < 2; ++i) {
        auto event = run(listener->next());
        auto* closed = std::get_if<ListenerClosed>(&event);
        ASSERT_NE(closed, nullptr);
        EXPECT_FALSE(closed->error);
    }
    // Listening on every interface reports one address per interface, loopback among them.
    auto all = transport->listen(*Multiaddr::parse("/ip4/0.0.0.0/tcp/0"));
    ASSERT_TRUE(all);
    auto first = run((*all)->next());
    ASSERT_TRUE(std::holds_alternative<ListenerNewAddress>(first));
    EXPECT_EQ(std::get<ListenerNewAddress>(first).address.to_string().find("/ip4/0.0.0.0"),
              std::string::npos);
}

// A raw socket plays the remote: whatever it sends, the listener reports a failed inbound
// connection with a reason, and keeps listening.
TEST_F(TcpTransportTest, GarbageFromTheRemoteFailsTheUpgrade) {
    auto transport = make_transport(Keypair::generate_ed25519());
    auto [listener, address] = listen(*transport);
    const auto port = static_cast<std::uint16_t>(
        std::stoi(address.to_string().substr(address.to_string().rfind('/') + 1)));
    const Bytes header = {19,  '/', 'm', 'u', 'l', 't', 'i', 's', 't', 'r',
                          'e', 'a', 'm', '/', '1', '.', '0', '.', '0', '\n'};
    const Bytes noise = {7, '/', 'n', 'o', 'i', 's', 'e', '\n'};
    auto concat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        const char* name;
        Bytes sent;
    };
    const Case cases[] = {
        {"garbage instead of multistream-select", Bytes(64, 0xff)},
        {"a Noise message 1 of the wrong size", concat({header, noise, {0, 5, 1, 2, 3, 4, 5}})},
        {"the connection ends inside the handshake", concat({header, noise, {0, 32}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context client;
        asio::ip::tcp::socket socket(client);
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        // The listener may drop the connection before all is written: that is fine.
        std::error_code ignored;
        asio::write(socket, asio::buffer(c.sent), ignored);
        socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        auto event = run(listener->next());
        auto* failed = std::get_if<ListenerIncomingError>(&event);
        ASSERT_NE(failed, nullptr);
        EXPECT_TRUE(failed->error) << failed->error.message();
    }
}

// Silent sockets that take every upgrade place must not shut the listener: each is dropped when
// the handshake time limit passes, and a real peer gets in after them.
TEST_F(TcpTransportTest, SilentInboundPeersAreDroppedAtTheHandshakeTimeLimit) {
    const tcp::Config config{.handshake_timeout = 300ms, .max_pending_upgrades = 4};
    auto transport = make_transport(Keypair::generate_ed25519(), config);
    auto [listener, address] = listen(*transport);
    const auto text = address.to_string();
    const auto port = static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind('/') + 1)));

    asio::io_context client;
    std::vector<asio::ip::tcp::socket> silent;
    for (std::size_t i = 0; i < config.max_pending_upgrades; ++i) {
        silent.emplace_back(client).connect({asio::ip::make_address("127.0.0.1"), port});
    }
    const auto started = std::chrono::steady_clock::now();
    auto dialer = make_transport(Keypair::generate_ed25519());
    auto dialled = asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<bool> {
            co_return (co_await dialer->dial(address, std::nullopt)).has_value();
        },
        asio::use_future);

    std::size_t timed_out = 0;
    std::optional<Connection> admitted;
    while (!admitted) {
        auto event = run(listener->next());
        if (auto* failed = std::get_if<ListenerIncomingError>(&event)) {
            EXPECT_EQ(failed->error, make_error_code(Errc::timeout)) << failed->error.message();
            ++timed_out;
        } else {
            admitted = take_incoming(std::move(event));
        }
    }
    // The real peer gets a place as soon as the first silent one is dropped.
    EXPECT_GE(timed_out, 1u);
    EXPECT_LE(timed_out, config.max_pending_upgrades);
    ASSERT_EQ(dialled.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(dialled.get());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace p2p
