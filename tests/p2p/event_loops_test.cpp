// EventLoops: the set of loops an executor belongs to; and the TCP and QUIC transports spreading
// their connections over the loops of a set, each connection's work on its own loop.
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>

#include "conformance.hpp"
#include "p2p/core/event_loops.hpp"
#include "read_to_end.hpp"

namespace p2p::conformance {
namespace {

const asio::execution_context* context_of(const asio::any_io_executor& executor) {
    return &asio::query(executor, asio::execution::context);
}

// `count` io_contexts registered as one set, each run by its own thread.
class Loops {
  public:
    explicit Loops(std::size_t count) : contexts_(count) {
        std::vector<asio::io_context*> registered;
        for (auto& context : contexts_) {
            registered.push_back(&context);
            work_.push_back(asio::make_work_guard(context));
        }
        register_event_loops(registered);
        for (auto& context : contexts_) threads_.emplace_back([&context] { context.run(); });
    }
    ~Loops() {
        work_.clear();
        for (auto& context : contexts_) context.stop();
        for (auto& thread : threads_) thread.join();
    }
    asio::any_io_executor operator[](std::size_t index) { return contexts_[index].get_executor(); }
    // Runs `task` on loop 0 and waits for it.
    template <typename T>
    T run(asio::awaitable<T> task) {
        auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
            co_return co_await std::move(inner);
        };
        return std::move(
            *asio::co_spawn(contexts_[0], wrapped(std::move(task)), asio::use_future).get());
    }
    // Drops `transport` on loop 0, where it was made, as a node drops its own.
    void drop(TransportHandle& transport) {
        const auto reset = [](TransportHandle& t) -> asio::awaitable<bool> {
            t.reset();
            co_return true;
        };
        run(reset(transport));
    }

  private:
    std::vector<asio::io_context> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

TEST(EventLoops, AnExecutorOfNoRegisteredSetIsALoopOfItsOwn) {
    asio::io_context io;
    EventLoops loops(io.get_executor());
    ASSERT_EQ(loops.size(), 1u);
    EXPECT_EQ(context_of(loops.next()), &io);
    EXPECT_EQ(context_of(loops.next()), &io);
}

TEST(EventLoops, AnyMemberFindsTheWholeSetItselfFirstAndNextTakesThemInTurn) {
    std::vector<asio::io_context> contexts(3);
    asio::io_context home;
    std::vector<asio::io_context*> registered;
    for (auto& context : contexts) registered.push_back(&context);
    register_event_loops(registered, &home);

    EventLoops from_home(home.get_executor());
    ASSERT_EQ(from_home.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(context_of(from_home[i]), &contexts[i]);

    EventLoops loops(contexts[1].get_executor());
    ASSERT_EQ(loops.size(), 3u);
    EXPECT_EQ(context_of(loops[0]), &contexts[1]);
    std::set<const asio::execution_context*> seen;
    for (int i = 0; i < 3; ++i) seen.insert(context_of(loops.next()));
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(context_of(loops.next()), &contexts[1]);  // round again
}

// The server side: on each connection, on the muxer's own loop, every stream is echoed.
asio::awaitable<void> echo_streams(std::shared_ptr<Muxer> muxer) {
    for (;;) {
        auto stream = co_await muxer->accept_stream();
        if (!stream) co_return;
        auto data = co_await test::read_to_end(**stream);
        if (data) co_await (*stream)->write(*data);
        co_await (*stream)->close();
    }
}

asio::awaitable<void> accept_all(std::shared_ptr<Listener> listener,
                                 std::shared_ptr<std::vector<asio::any_io_executor>> served) {
    for (;;) {
        auto event = co_await listener->next();
        if (std::holds_alternative<ListenerClosed>(event)) co_return;
        if (auto* incoming = std::get_if<ListenerIncoming>(&event)) {
            std::shared_ptr<Muxer> muxer(std::move(incoming->connection.muxer));
            const auto executor = muxer->executor();
            served->push_back(executor);
            asio::co_spawn(executor, echo_streams(std::move(muxer)), asio::detached);
        }
    }
}

asio::awaitable<Result<Bytes>> echo(Muxer& muxer, Bytes message) {
    auto stream = co_await muxer.open_stream();
    if (!stream) co_return fail(stream.error());
    if (auto written = co_await (*stream)->write(message); !written)
        co_return fail(written.error());
    co_await (*stream)->close();
    co_return co_await test::read_to_end(**stream);
}

template <typename K>
class SpreadOverLoops : public ::testing::Test {};

using Kinds = ::testing::Types<TcpKind, QuicKind>;
TYPED_TEST_SUITE(SpreadOverLoops, Kinds, KindName);

TYPED_TEST(SpreadOverLoops, DialsTakeTheLoopsInTurnAndEachConnectionCarriesItsStreams) {
    constexpr std::size_t loop_count = 2, dials = 4;
    Loops server_loops(loop_count), client_loops(loop_count);
    const Keypair server_identity = Keypair::generate_ed25519();
    TransportHandle server = TypeParam::make(server_identity, server_loops[0]);
    TransportHandle client = TypeParam::make(Keypair::generate_ed25519(), client_loops[0]);
    std::shared_ptr<Listener> listener = std::move(*server->listen(TypeParam::listen_address()));
    const auto address = std::get<ListenerNewAddress>(server_loops.run(listener->next())).address;
    auto served = std::make_shared<std::vector<asio::any_io_executor>>();
    asio::co_spawn(server_loops[0], accept_all(listener, served), asio::detached);

    std::vector<Connection> connections;
    for (std::size_t i = 0; i < dials; ++i) {
        auto connection = client_loops.run(client->dial(address, server_identity.peer_id()));
        ASSERT_TRUE(connection) << connection.error().message();
        connections.push_back(std::move(*connection));
    }
    for (std::size_t i = 0; i < dials; ++i) {
        const auto executor = connections[i].muxer->executor();
        ASSERT_TRUE(executor);
        EXPECT_EQ(context_of(executor), context_of(client_loops[i % loop_count])) << "dial " << i;
        const Bytes message(100'000 + i, static_cast<std::uint8_t>(i));
        auto echoed =
            asio::co_spawn(executor, echo(*connections[i].muxer, message), asio::use_future).get();
        ASSERT_TRUE(echoed) << echoed.error().message();
        EXPECT_EQ(*echoed, message) << "dial " << i;
    }
    // The accepted ones spread evenly over the server's loops: TCP's listener hands them out in
    // turn, and QUIC's sockets (two on each loop) take consecutive dials in turn.
    const auto served_count = [](auto served) -> asio::awaitable<std::size_t> {
        co_return served->size();
    };
    EXPECT_EQ(server_loops.run(served_count(served)), dials);
    std::map<const asio::execution_context*, std::size_t> per_loop;
    for (const auto& executor : *served) {
        ASSERT_TRUE(executor);
        ++per_loop[context_of(executor)];
    }
    // (A QUIC listener has fewer sockets than loops on a machine of one hardware thread.)
    if (std::is_same_v<TypeParam, TcpKind> || quic::default_listen_sockets() >= loop_count) {
        EXPECT_EQ(per_loop[context_of(server_loops[0])], dials / loop_count);
        EXPECT_EQ(per_loop[context_of(server_loops[1])], dials / loop_count);
    }

    for (auto& connection : connections) connection.muxer->close();
    connections.clear();
    listener->close();
    server_loops.drop(server);
    client_loops.drop(client);
}

// A socket of a QUIC listener whose handshakes fall behind (here: clients that never finish
// theirs) hands new connections to another socket of the listener, on another loop, where the
// client's id alone would give it every second one.
TEST(QuicListenerLoops, ASocketWithHandshakesHangingHandsNewConnectionsToAnother) {
    Loops server_loops(2), client_loops(1), silent_loops(1);
    quic::Config server_config;
    server_config.listen_sockets = 2;  // socket i on loop i; a client's id picks one by parity
    server_config.handshake_timeout = std::chrono::seconds(20);
    const Keypair server_identity = Keypair::generate_ed25519();
    TransportHandle server =
        std::move(*quic::create_transport(server_identity, server_loops[0], server_config));
    std::shared_ptr<Listener> listener =
        std::move(*server->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")));
    const auto address = std::get<ListenerNewAddress>(server_loops.run(listener->next())).address;
    auto served = std::make_shared<std::vector<asio::any_io_executor>>();
    asio::co_spawn(server_loops[0], accept_all(listener, served), asio::detached);
    const asio::ip::udp::endpoint server_socket{asio::ip::make_address("127.0.0.1"),
                                                port_of(address)};

    // Clients whose first Initial, caught on its way, names socket 1 (an odd first byte of its
    // destination id) have it passed on, and fall silent once the listener has answered. Two:
    // the lead by which a socket hands over (a third would already go to socket 0).
    constexpr std::size_t hanging = 2;
    std::vector<TransportHandle> silent_clients;
    std::vector<std::unique_ptr<asio::ip::udp::socket>> forwarders;
    quic::Config client_config;
    client_config.handshake_timeout = std::chrono::milliseconds(300);
    const auto receive = [](asio::ip::udp::socket& socket, std::vector<std::uint8_t>& buffer) {
        pollfd waiting{socket.native_handle(), POLLIN, 0};
        if (::poll(&waiting, 1, 2000) != 1) return std::size_t{0};
        asio::ip::udp::endpoint from;
        return socket.receive_from(asio::buffer(buffer), from);
    };
    std::vector<std::uint8_t> buffer(65536);
    for (int attempt = 0; attempt < 20 && forwarders.size() < hanging; ++attempt) {
        auto forwarder = std::make_unique<asio::ip::udp::socket>(
            silent_loops[0], asio::ip::udp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
        auto client = std::move(
            *quic::create_transport(Keypair::generate_ed25519(), silent_loops[0], client_config));
        const auto via =
            *Multiaddr::parse("/ip4/127.0.0.1/udp/" +
                              std::to_string(forwarder->local_endpoint().port()) + "/quic-v1");
        asio::co_spawn(
            silent_loops[0],
            [&client = *client, via]() -> asio::awaitable<void> {
                (void)co_await client.dial(via, std::nullopt);
            },
            asio::detached);
        silent_clients.push_back(std::move(client));
        const std::size_t n = receive(*forwarder, buffer);
        ASSERT_GT(n, 6u);
        if (buffer[6] % 2 == 0) continue;
        forwarder->send_to(asio::buffer(buffer.data(), n), server_socket);
        ASSERT_GT(receive(*forwarder, buffer), 0u) << "the listener never answered";
        forwarders.push_back(std::move(forwarder));
    }
    ASSERT_EQ(forwarders.size(), hanging);

    TransportHandle client = QuicKind::make(Keypair::generate_ed25519(), client_loops[0]);
    const auto served_on = [](auto served) -> asio::awaitable<std::vector<asio::any_io_executor>> {
        co_return *served;
    };
    // Each dial once the listener took the one before (it counts a connection once the client's
    // last handshake message arrived, which may be after the client's dial returned): socket 0
    // then has no handshake under way when the next one comes.
    const auto accepted_after = [&](std::size_t count) {
        auto accepted = server_loops.run(served_on(served));
        for (int wait = 0; wait < 200 && accepted.size() < count; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            accepted = server_loops.run(served_on(served));
        }
        return accepted;
    };
    constexpr std::size_t dials = 4;
    std::vector<Connection> connections;
    std::vector<asio::any_io_executor> accepted;
    for (std::size_t i = 0; i < dials; ++i) {
        auto connection = client_loops.run(client->dial(address, server_identity.peer_id()));
        ASSERT_TRUE(connection) << connection.error().message();
        connections.push_back(std::move(*connection));
        accepted = accepted_after(i + 1);
        ASSERT_EQ(accepted.size(), i + 1);
    }
    for (const auto& executor : accepted)
        EXPECT_EQ(context_of(executor), context_of(server_loops[0]));

    for (auto& connection : connections) connection.muxer->close();
    connections.clear();
    listener->close();
    server_loops.drop(server);
    client_loops.drop(client);
    const auto drop_silent = [&]() -> asio::awaitable<bool> {
        silent_clients.clear();
        forwarders.clear();
        co_return true;
    };
    silent_loops.run(drop_silent());
}

}  // namespace
}  // namespace p2p::conformance
