// Two QUIC nodes on loopback for tests, each with its own run time, and one connection between
// them.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "p2p/core/identity.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/transport/quic/quic_transport.hpp"

namespace p2p::quic::test {

using namespace std::chrono_literals;

struct Node {
    explicit Node(const Config& config = {})
        : identity(Keypair::generate_ed25519()),
          work(asio::make_work_guard(io)),
          transport(*create_transport(identity, io.get_executor(), config)) {
        for (auto& thread : threads) thread = std::thread([this] { io.run(); });
    }
    ~Node() { stop(); }
    void stop() {
        if (stopped) return;
        stopped = true;
        asio::co_spawn(
            io,
            [this]() -> asio::awaitable<void> {
                transport.reset();
                co_return;
            },
            asio::use_future)
            .wait();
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
        if (result.wait_for(limit) != std::future_status::ready)
            throw std::runtime_error("timed out");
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

Multiaddr loopback() {
    return *Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1");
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

}  // namespace p2p::quic::test
