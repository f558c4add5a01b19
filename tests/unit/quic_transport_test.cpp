#include "varnel/quic_transport.hpp"

#include <future>
#include <thread>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "p2p/core/multiaddr.hpp"

namespace varnel {
namespace {

TEST(TransportError, EachKindShowsItsPrefixAndTheCarriedText) {
    const struct {
        TransportError error;
        const char* text;
    } cases[] = {
        {{TransportError::QuicConfig, "bad certificate"}, "QUIC config error: bad certificate"},
        {{TransportError::TcpConfig, "no socket"}, "TCP config error: no socket"},
        {{TransportError::NoiseConfig, "key rejected"}, "Noise config error: key rejected"},
        {{TransportError::NoiseConfig, ""}, "Noise config error: "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.text);
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
    }
}

TEST(CreateQuicTransport, TwoTransportsOfOneKeypairAuthenticateAsTheSamePeer) {
    const p2p::Keypair keypair = p2p::Keypair::generate_ed25519();
    const p2p::Keypair dialler_key = p2p::Keypair::generate_ed25519();
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    {
        auto first = create_quic_transport(keypair, io.get_executor());
        auto second = create_quic_transport(keypair, io.get_executor());
        auto dialler = create_quic_transport(dialler_key, io.get_executor());
        ASSERT_TRUE(first && second && dialler);
        EXPECT_FALSE((*first)->supports(*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/4001")));
        for (auto* transport : {&*first, &*second}) {
            auto listener = *(*transport)->listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
            auto peer = asio::co_spawn(
                io,
                [&]() -> asio::awaitable<std::optional<p2p::PeerId>> {
                    auto event = co_await listener->next();
                    auto address = std::get<p2p::ListenerNewAddress>(event).address;
                    auto connection = co_await (*dialler)->dial(address, keypair.peer_id());
                    if (!connection) co_return std::nullopt;
                    co_return connection->remote_peer;
                },
                asio::use_future);
            EXPECT_EQ(peer.get(), keypair.peer_id());
        }
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            first->reset();
            second->reset();
            dialler->reset();
            co_return;
        }, asio::use_future).get();
    }
    work.reset();
    runner.join();
}

}  // namespace
}  // namespace varnel
