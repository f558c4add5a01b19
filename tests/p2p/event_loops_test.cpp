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
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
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
    // Each transport goes on its own first loop, as a node's does.
    const auto drop = [](TransportHandle& transport) -> asio::awaitable<bool> {
        transport.reset();
        co_return true;
    };
    server_loops.run(drop(server));
    client_loops.run(drop(client));
}

}  // namespace
}  // namespace p2p::conformance
