// What the transport and muxer conformance suites run against: one kind per transport (memory,
// TCP with Noise and Yamux, QUIC), each able to build a transport, name a listen address and,
// where the transport has a handshake, play a peer that connects and then stays silent.
// A Bench holds two transports on one io_context run by two threads (so strands are really
// exercised) and a connection between them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "p2p/core/identity.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/transport.hpp"
#include "p2p/transport/memory/memory_transport.hpp"
#include "p2p/transport/quic/quic_transport.hpp"
#include "p2p/transport/tcp.hpp"

namespace p2p::conformance {

using namespace std::chrono_literals;

// The handshake time limit the suites give every transport that has one.
inline constexpr std::chrono::milliseconds handshake_limit = 600ms;

inline std::uint16_t port_of(const Multiaddr& address) {
    const std::string text = address.to_string();
    const auto tcp = text.find("/tcp/");
    const auto udp = text.find("/udp/");
    const auto at = (tcp != std::string::npos ? tcp : udp) + 5;
    return static_cast<std::uint16_t>(std::stoi(text.substr(at)));
}

// A peer that opens a connection and says nothing more; destroying it ends it.
struct SilentPeer {
    virtual ~SilentPeer() = default;
};

struct MemoryKind {
    static constexpr const char* name = "memory";
    static TransportHandle make(const Keypair& identity, asio::any_io_executor executor) {
        return make_memory_transport(identity.peer_id(), executor);
    }
    static Multiaddr listen_address() { return memory_address(0); }
    // No handshake: a memory connection is established at once, so no peer can stall one.
    static std::unique_ptr<SilentPeer> silent_peer(const Multiaddr&) { return nullptr; }
};

struct TcpKind {
    static constexpr const char* name = "TCP";
    static TransportHandle make(const Keypair& identity, asio::any_io_executor executor) {
        return std::move(*tcp::create_transport(executor, identity,
                                                tcp::Config{.handshake_timeout = handshake_limit}));
    }
    static Multiaddr listen_address() { return *Multiaddr::parse("/ip4/127.0.0.1/tcp/0"); }
    // A TCP connection that never starts multistream-select.
    struct Socket : SilentPeer {
        asio::io_context io;
        asio::ip::tcp::socket socket{io};
    };
    static std::unique_ptr<SilentPeer> silent_peer(const Multiaddr& target) {
        auto peer = std::make_unique<Socket>();
        peer->socket.connect({asio::ip::make_address("127.0.0.1"), port_of(target)});
        return peer;
    }
};

struct QuicKind {
    static constexpr const char* name = "QUIC";
    static TransportHandle make(const Keypair& identity, asio::any_io_executor executor) {
        quic::Config config;
        config.handshake_timeout = handshake_limit;
        return std::move(*quic::create_transport(identity, executor, config));
    }
    static Multiaddr listen_address() { return *Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"); }
    // A real client's first flight (its Initial with the ClientHello), after which it falls
    // silent: the listener has a handshake in progress that nobody finishes. The client is our
    // own transport dialling through a one-way forwarder that passes its first datagram on and
    // drops everything else.
    struct Client : SilentPeer {
        asio::io_context io;
        asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
        asio::ip::udp::socket forwarder{io, {asio::ip::make_address("127.0.0.1"), 0}};
        TransportHandle transport;
        std::thread thread;
        ~Client() override {
            asio::co_spawn(
                io,
                [this]() -> asio::awaitable<void> {
                    transport.reset();
                    forwarder.close();
                    co_return;
                },
                asio::use_future)
                .wait();
            work.reset();
            io.stop();
            thread.join();
        }
    };
    static std::unique_ptr<SilentPeer> silent_peer(const Multiaddr& target) {
        auto client = std::make_unique<Client>();
        const asio::ip::udp::endpoint server{asio::ip::make_address("127.0.0.1"), port_of(target)};
        asio::co_spawn(
            client->io,
            [&c = *client, server]() -> asio::awaitable<void> {
                std::vector<std::uint8_t> buffer(65536);
                asio::ip::udp::endpoint from;
                std::error_code ec;
                const std::size_t n = co_await c.forwarder.async_receive_from(
                    asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
                if (!ec) c.forwarder.send_to(asio::buffer(buffer.data(), n), server, 0, ec);
                // Everything later is dropped: keep reading it away.
                while (!ec) {
                    co_await c.forwarder.async_receive_from(
                        asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
                }
            },
            asio::detached);
        client->transport = make(Keypair::generate_ed25519(), client->io.get_executor());
        const auto relay = client->forwarder.local_endpoint();
        const auto via =
            *Multiaddr::parse("/ip4/127.0.0.1/udp/" + std::to_string(relay.port()) + "/quic-v1");
        asio::co_spawn(
            client->io,
            [&c = *client, via]() -> asio::awaitable<void> {
                (void)co_await c.transport->dial(via, std::nullopt);
            },
            asio::detached);
        client->thread = std::thread([&c = *client] { c.io.run(); });
        return client;
    }
};

// Two transports of kind K on one io_context run by two threads.
template <typename K>
class Bench {
  public:
    Bench() : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        listener_side = K::make(listener_identity, io_.get_executor());
        dialer_side = K::make(dialer_identity, io_.get_executor());
        listener = std::move(*listener_side->listen(K::listen_address()));
        auto event = run(listener->next());
        address = std::get<ListenerNewAddress>(event).address;
    }
    ~Bench() {
        asio::co_spawn(
            io_,
            [this]() -> asio::awaitable<void> {
                connections.clear();
                listener.reset();
                listener_side.reset();
                dialer_side.reset();
                co_return;
            },
            asio::use_future)
            .wait();
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    // Runs `task` on the pool and waits at most `limit` for its result.
    template <typename T>
    T run(asio::awaitable<T> task, std::chrono::seconds limit = 20s) {
        auto boxed = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
            co_return co_await std::move(t);
        };
        auto future = asio::co_spawn(io_, boxed(std::move(task)), asio::use_future);
        if (future.wait_for(limit) != std::future_status::ready)
            throw std::runtime_error("timed out");
        return std::move(*future.get());
    }
    // Starts `task` on the pool without waiting.
    template <typename T>
    std::future<std::optional<T>> start(asio::awaitable<T> task) {
        auto boxed = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
            co_return co_await std::move(t);
        };
        return asio::co_spawn(io_, boxed(std::move(task)), asio::use_future);
    }

    // Dials the listener and takes the inbound side: {dialler's connection, listener's}.
    std::pair<Connection*, Connection*> connect() {
        auto dialled = start(dialer_side->dial(address, std::nullopt));
        Connection inbound = take_incoming();
        auto outbound = dialled.get();
        if (!outbound || !*outbound) throw std::runtime_error("dial failed");
        connections.push_back(std::move(**outbound));
        Connection* out = &connections.back();
        connections.push_back(std::move(inbound));
        return {out, &connections.back()};
    }

    Connection take_incoming() {
        for (;;) {
            auto event = run(listener->next());
            if (auto* incoming = std::get_if<ListenerIncoming>(&event))
                return std::move(incoming->connection);
            if (std::holds_alternative<ListenerClosed>(event))
                throw std::runtime_error("listener closed");
        }
    }

    asio::any_io_executor executor() { return io_.get_executor(); }

    Keypair listener_identity = Keypair::generate_ed25519();
    Keypair dialer_identity = Keypair::generate_ed25519();
    TransportHandle listener_side;
    TransportHandle dialer_side;
    ListenerPtr listener;
    Multiaddr address;
    std::deque<Connection> connections;

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

struct KindName {
    template <typename K>
    static std::string GetName(int) {
        return K::name;
    }
};

}  // namespace p2p::conformance
