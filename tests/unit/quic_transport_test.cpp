/*
 * Checks the transport factories and the small text helpers around them: error messages, transport
 * type names and listen addresses. The connection tests run an io_context on a second thread,
 * create transports on it, listen on loopback and dial, then compare the peer ids that both ends
 * authenticated. The test thread starts coroutines there and blocks on their futures. Teardown has
 * a fixed order: the transports are destroyed on the io thread while it still runs, then the work
 * guard is released, then the thread is joined.
 */
#include "varnel/quic_transport.hpp"

#include <future>
#include <thread>
#include <variant>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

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
    // Each error is rendered both by to_string() and through fmt, and the two must agree. An empty
    // text still leaves the prefix with its colon and trailing space.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.text);
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
    }
}

// The identity must come from the keypair and not from the transport object, so two transports
// built from one keypair have to appear as one peer id to a third party.
TEST(CreateQuicTransport, TwoTransportsOfOneKeypairAuthenticateAsTheSamePeer) {
    const p2p::Keypair keypair = p2p::Keypair::generate_ed25519();
    const p2p::Keypair dialler_key = p2p::Keypair::generate_ed25519();
    asio::io_context io;
    // io.run() returns as soon as there is nothing to do. The guard keeps it running from the
    // thread's start until the first coroutine arrives, and between coroutines.
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    {
        auto first = create_quic_transport(keypair, io.get_executor());
        auto second = create_quic_transport(keypair, io.get_executor());
        auto dialler = create_quic_transport(dialler_key, io.get_executor());
        ASSERT_TRUE(first && second && dialler);
        EXPECT_FALSE((*first)->supports(*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/4001")));
        for (auto* transport : {&*first, &*second}) {
            // UDP port 0 lets the system choose a free port, so the address to dial is known only
            // from the listener's first event.
            auto listener =
                *(*transport)->listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
            // The coroutine uses locals of this iteration by reference. That holds because
            // peer.get() below waits for it to finish before they go out of scope.
            auto peer = asio::co_spawn(
                io,
                [&]() -> asio::awaitable<std::optional<p2p::PeerId>> {
                    auto event = co_await listener->next();
                    // If the first event is of another kind, std::get throws, and the future
                    // passes the exception on to get().
                    auto address = std::get<p2p::ListenerNewAddress>(event).address;
                    // The dialler names the peer it expects. A failed dial gives nullopt, which
                    // compares unequal to the peer id and fails the check below.
                    auto connection = co_await (*dialler)->dial(address, keypair.peer_id());
                    if (!connection) co_return std::nullopt;
                    co_return connection->remote_peer;
                },
                asio::use_future);
            EXPECT_EQ(peer.get(), keypair.peer_id());
        }
        // The reset runs on the io thread, where the transports' own work runs, and get() waits
        // for it. The outer objects then hold null pointers, so leaving the block destroys nothing
        // more on the test thread.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                first->reset();
                second->reset();
                dialler->reset();
                co_return;
            },
            asio::use_future)
            .get();
    }
    // Without releasing the guard first, run() would not return and join() would wait forever.
    work.reset();
    runner.join();
}

TEST(TransportType, TextsParseInAnyCase) {
    const struct {
        const char* text;
        TransportType type;
    } accepted[] = {
        {"quic", TransportType::Quic},
        {"QUIC", TransportType::Quic},
        {"Quic-Only", TransportType::Quic},
        {"quic-only", TransportType::Quic},
        {"tcp", TransportType::Tcp},
        {"TCP-ONLY", TransportType::Tcp},
        {"dual", TransportType::Dual},
        {"BOTH", TransportType::Dual},
        {"Dual-Stack", TransportType::Dual},
        {"dual-stac\u212a", TransportType::Dual},  // the Kelvin sign lower-cases to k
    };
    // Short names, the "-only" forms and the aliases of dual map to three types whatever their
    // case. The Kelvin sign shows that case folding has to cover more than ASCII.
    for (const auto& c : accepted) {
        EXPECT_EQ(parse_transport_type(c.text), c.type) << c.text;
    }
    // The text to_string() gives for a type must be one that the parser accepts as the same type.
    for (TransportType type : {TransportType::Quic, TransportType::Tcp, TransportType::Dual}) {
        EXPECT_EQ(parse_transport_type(to_string(type)), type);
    }
}

TEST(TransportType, OtherTextsAreRejectedShowingTheInputAsGiven) {
    // Spaces are not trimmed and "dual stack" needs its hyphen. The message quotes the input
    // unchanged, so "UDP" stays in upper case although matching ignores case.
    for (const char* text : {"udp", "UDP", " quic", "quic ", "", "dual stack", "quic-v1"}) {
        const auto parsed = parse_transport_type(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(),
                  fmt::format("Unknown transport type: {}. Use 'quic', 'tcp', or 'dual'", text));
    }
    EXPECT_EQ(parse_transport_type("UDP").error(),
              "Unknown transport type: UDP. Use 'quic', 'tcp', or 'dual'");
}

TEST(ListenAddresses, FollowTheTransportType) {
    EXPECT_EQ(get_listen_address(TransportType::Tcp, 4001), "/ip4/0.0.0.0/tcp/4001");
    EXPECT_EQ(get_listen_address(TransportType::Quic, 4001), "/ip4/0.0.0.0/udp/4001/quic-v1");
    // A single address cannot express both protocols, so Dual yields the QUIC one;
    // get_dual_listen_addresses() returns both, QUIC first.
    EXPECT_EQ(get_listen_address(TransportType::Dual, 4001), "/ip4/0.0.0.0/udp/4001/quic-v1");
    EXPECT_EQ(get_listen_address(TransportType::Tcp, 0), "/ip4/0.0.0.0/tcp/0");
    const auto [quic, tcp] = get_dual_listen_addresses(4001);
    EXPECT_EQ(quic, "/ip4/0.0.0.0/udp/4001/quic-v1");
    EXPECT_EQ(tcp, "/ip4/0.0.0.0/tcp/4001");
    EXPECT_EQ(get_dual_listen_addresses(0).second, "/ip4/0.0.0.0/tcp/0");
    // 65535 is the highest port a 16-bit number can hold, and the address built from it must still
    // parse.
    for (TransportType type : {TransportType::Quic, TransportType::Tcp, TransportType::Dual}) {
        EXPECT_TRUE(p2p::Multiaddr::parse(get_listen_address(type, 65535)));
    }
}

// Dials `address` from `dialler` and returns the PeerId it authenticated, with the listener
// reporting the dialler's own.
std::optional<p2p::PeerId> dial_once(asio::io_context& io, p2p::Transport& dialler,
                                     p2p::Listener& listener, const p2p::Multiaddr& address,
                                     const p2p::PeerId& expected_dialler) {
    // This blocks until the coroutine ends, so it must be called from a thread other than the one
    // running `io`, which would otherwise wait for itself.
    return asio::co_spawn(
               io,
               [&]() -> asio::awaitable<std::optional<p2p::PeerId>> {
                   // No expected peer is given, so the id returned is whatever the handshake
                   // proved, and the caller does the comparing.
                   auto connection = co_await dialler.dial(address, std::nullopt);
                   if (!connection) co_return std::nullopt;
                   // The listener may still report a new address before the incoming connection,
                   // so those events are passed over. Any other kind ends the wait with nullopt.
                   for (;;) {
                       auto event = co_await listener.next();
                       if (auto* in = std::get_if<p2p::ListenerIncoming>(&event)) {
                           // Both ends are checked: the listener must have authenticated the
                           // dialler before the dialler's view of the listener is returned.
                           if (in->connection.remote_peer != expected_dialler)
                               co_return std::nullopt;
                           co_return connection->remote_peer;
                       }
                       if (!std::holds_alternative<p2p::ListenerNewAddress>(event))
                           co_return std::nullopt;
                   }
               },
               asio::use_future)
        .get();
}

p2p::Multiaddr first_address(asio::io_context& io, p2p::Listener& listener) {
    // Takes the address event off the listener, so it is called once per listener and before
    // dial_once(), which needs the address. It blocks like dial_once().
    return asio::co_spawn(
               io,
               [&]() -> asio::awaitable<p2p::Multiaddr> {
                   auto event = co_await listener.next();
                   co_return std::get<p2p::ListenerNewAddress>(event).address;
               },
               asio::use_future)
        .get();
}

TEST(CreateTransport, TcpAndDualTransportsCarryTheNodesIdentity) {
    const p2p::Keypair node = p2p::Keypair::generate_ed25519();
    const p2p::Keypair peer = p2p::Keypair::generate_ed25519();
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    {
        auto tcp = create_transport(node, TransportType::Tcp, io.get_executor());
        auto dual = create_dual_transport(node, io.get_executor());
        auto peer_dual = create_transport(peer, TransportType::Dual, io.get_executor());
        ASSERT_TRUE(tcp && dual && peer_dual);
        const auto tcp_address = *p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/4001");
        const auto quic_address = *p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/4001/quic-v1");
        EXPECT_TRUE((*tcp)->supports(tcp_address));
        EXPECT_FALSE((*tcp)->supports(quic_address));
        EXPECT_TRUE((*dual)->supports(tcp_address) && (*dual)->supports(quic_address));

        // The dual transport listens on QUIC and TCP; the peer's dual transport reaches it over
        // each, and both kinds of connection yield the same PeerId.
        auto quic_listener =
            *(*dual)->listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
        auto tcp_listener = *(*dual)->listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
        const auto quic_at = first_address(io, *quic_listener);
        const auto tcp_at = first_address(io, *tcp_listener);
        // The two addresses must differ in protocol, or the dials below would not prove that both
        // paths work.
        EXPECT_NE(quic_at.to_string().find("/quic-v1"), std::string::npos);
        EXPECT_NE(tcp_at.to_string().find("/tcp/"), std::string::npos);
        EXPECT_EQ(dial_once(io, **peer_dual, *quic_listener, quic_at, peer.peer_id()),
                  node.peer_id());
        EXPECT_EQ(dial_once(io, **peer_dual, *tcp_listener, tcp_at, peer.peer_id()),
                  node.peer_id());

        // The TCP-only transport of the same keypair is the same peer.
        auto listener = *(*tcp)->listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
        const auto at = first_address(io, *listener);
        EXPECT_EQ(dial_once(io, **peer_dual, *listener, at, peer.peer_id()), node.peer_id());

        // Listeners go before the transports that made them, all on the io thread, and get() waits
        // until everything is gone before the guard is released.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                quic_listener.reset();
                tcp_listener.reset();
                listener.reset();
                tcp->reset();
                dual->reset();
                peer_dual->reset();
                co_return;
            },
            asio::use_future)
            .get();
    }
    work.reset();
    runner.join();
}

}  // namespace
}  // namespace varnel
