// The bootstrap node with a standard output nobody reads (a pipe left full): peers that connect
// still get their identify and ping answers, and the lines that found no room are counted.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "../support/process.hpp"
#include "p2p/core/identity.hpp"
#include "p2p/core/multistream.hpp"
#include "p2p/core/timeout.hpp"
#include "p2p/protocols/identify/wire.hpp"
#include "p2p/protocols/ping/wire.hpp"
#include "p2p/transport/quic/quic_transport.hpp"

namespace {

using namespace std::chrono_literals;
using varnel::testing::ChildProcess;

const std::string server_path = std::string(VARNEL_BIN_DIR) + "/server";
constexpr auto stream_limit = 5s;

// Answers the node's identify (with `info`; `identified` is set once it was sent) and ping streams.
asio::awaitable<void> serve(std::shared_ptr<p2p::Muxer> muxer,
                            std::shared_ptr<const p2p::identify::Info> info,
                            std::shared_ptr<bool> identified) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto stream = co_await muxer->accept_stream();
        if (!stream) co_return;
        asio::co_spawn(
            executor,
            [](p2p::StreamPtr s, std::shared_ptr<const p2p::identify::Info> info,
               std::shared_ptr<bool> identified) -> asio::awaitable<void> {
                std::vector<std::string> protocols;
                protocols.emplace_back(p2p::identify::protocol_name);
                protocols.emplace_back(p2p::ping::protocol_name);
                auto protocol =
                    co_await p2p::within(*s, stream_limit, p2p::multistream::accept(*s, protocols));
                if (!protocol) co_return;
                if (*protocol == p2p::identify::protocol_name) {
                    if (!co_await p2p::within(*s, stream_limit, p2p::identify::send(*s, *info)))
                        co_return;
                    // The node hands its answer on once it has read our end; it then lets the
                    // stream go. Leaving before that could close the connection while the answer
                    // is still on its way, and the node would not print it.
                    std::uint8_t end = 0;
                    (void)co_await p2p::within(*s, stream_limit,
                                               s->read_some(p2p::MutableByteSpan(&end, 1)));
                    *identified = true;
                } else {
                    co_await p2p::ping::echo_pings(*s, stream_limit);
                }
            }(std::move(*stream), info, identified),
            asio::detached);
    }
}

// One peer: connects, lets the node identify it (its long agent text makes the node print a line
// of some 4 KB), pings the node and leaves. The error of the step that failed, if one did.
asio::awaitable<std::string> visit(p2p::Transport& transport, const p2p::Keypair& identity,
                                   const p2p::Multiaddr& node) {
    auto dialled = co_await transport.dial(node, std::nullopt);
    if (!dialled) co_return "dial: " + dialled.error().message();
    std::shared_ptr<p2p::Muxer> muxer = std::move(dialled->muxer);
    // (Named vectors: GCC 12 miscompiles braced lists that live across a co_await.)
    std::vector<std::string> served;
    served.emplace_back(p2p::identify::protocol_name);
    served.emplace_back(p2p::ping::protocol_name);
    auto info =
        std::make_shared<const p2p::identify::Info>(p2p::identify::Info{identity.public_key(),
                                                                        "ipfs/0.1.0",
                                                                        std::string(7000, 'a'),
                                                                        {},
                                                                        std::move(served),
                                                                        std::nullopt});
    auto identified = std::make_shared<bool>(false);
    asio::co_spawn(co_await asio::this_coro::executor, serve(muxer, info, identified),
                   asio::detached);

    auto stream = co_await muxer->open_stream();
    if (!stream) co_return "open: " + stream.error().message();
    p2p::Stream& s = **stream;
    std::vector<std::string> wanted;
    wanted.emplace_back(p2p::ping::protocol_name);
    auto selected =
        co_await p2p::within(s, stream_limit, p2p::multistream::select(s, std::move(wanted)));
    if (!selected) co_return "ping negotiation: " + selected.error().message();
    auto rtt = co_await p2p::within(s, stream_limit, p2p::ping::send_ping(s));
    if (!rtt) co_return "ping: " + rtt.error().message();
    co_await s.close();
    // The node identifies every peer that connects; leave once it has done so with us.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int waited = 0; !*identified; ++waited) {
        if (waited == 500) co_return std::string("the node did not identify us");
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    muxer->close();
    co_return std::string();
}

TEST(ServerBlockedOutput, PeersAreAnsweredWhileNobodyReadsStandardOutput) {
    ChildProcess server(server_path, {"--listen-addr", "127.0.0.1", "--port", "0"});
    const auto listening = server.wait_for_stdout("[SERVER] Listening on ");
    ASSERT_TRUE(listening);
    const auto node =
        p2p::Multiaddr::parse(listening->substr(std::string("[SERVER] Listening on ").size()));
    ASSERT_TRUE(node) << *listening;
    // From here on the test reads nothing of the node's output until the end.

    asio::io_context io(1);
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    // Joined on every way out of the test, a failed assertion's too.
    struct Joined {
        asio::io_context& io;
        std::thread& runner;
        ~Joined() {
            io.stop();
            runner.join();
        }
    } joined{io, runner};
    const auto identity = p2p::Keypair::generate_ed25519();
    auto transport = p2p::quic::create_transport(identity, io.get_executor());
    ASSERT_TRUE(transport);

    // Each visit makes the node print about 4 KB: 500 of them are well over the pipe's 64 KiB
    // and the console queue's 1 MiB.
    constexpr int visits = 500;
    for (int i = 0; i < visits; ++i) {
        auto done = asio::co_spawn(io, visit(**transport, identity, *node), asio::use_future);
        ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "visit " << i << " hung";
        const std::string error = done.get();
        ASSERT_EQ(error, "") << "visit " << i;
    }

    // Reading again: what fitted comes out, then the count of what did not.
    const auto dropped = server.wait_for_stdout(" lines dropped", 20s);
    ASSERT_TRUE(dropped);
    EXPECT_GT(std::stoul(*dropped), 0u) << *dropped;

    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            transport->reset();
            co_return;
        },
        asio::use_future)
        .wait();
    work.reset();
}

}  // namespace
