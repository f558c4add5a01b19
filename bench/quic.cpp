// Loopback figures of the QUIC transport next to TCP+Noise+Yamux, measured in one run:
// handshakes per second (dial, first stream, close; one at a time and eight at a time) and the
// throughput of one stream, with the negotiated TLS cipher. Not a test: run build/bin/bench_quic
// [MiB per stream, default 512, at most 65535] (--help).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "varnel/command_line.hpp"

#include "p2p/core/identity.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/transport/quic/quic_transport.hpp"
#include "p2p/transport/tcp.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The most one stream may carry: 64 GiB less one MiB, a few minutes even at loopback speed.
constexpr std::size_t max_megabytes = 65535;
using Factory = std::function<p2p::TransportHandle(const p2p::Keypair&, asio::any_io_executor)>;

struct Side {
    explicit Side(const Factory& make)
        : work(asio::make_work_guard(io)), transport(make(identity, io.get_executor())) {
        thread = std::thread([this] { io.run(); });
    }
    ~Side() {
        asio::co_spawn(
            io,
            [this]() -> asio::awaitable<void> {
                transport.reset();
                co_return;
            },
            asio::use_future)
            .get();
        work.reset();
        io.stop();
        thread.join();
    }
    template <typename T>
    T run(asio::awaitable<T> task) {
        auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
            co_return co_await std::move(inner);
        };
        return std::move(*asio::co_spawn(io, wrapped(std::move(task)), asio::use_future).get());
    }

    p2p::Keypair identity = p2p::Keypair::generate_ed25519();
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    p2p::TransportHandle transport;
    std::thread thread;
};

// The server side: accepts connections and, on each, streams that it drains to the end and
// answers with one byte.
asio::awaitable<void> drain(p2p::StreamPtr stream) {
    std::vector<std::uint8_t> buffer(1 << 20);
    for (;;) {
        auto n = co_await stream->read_some(buffer);
        if (!n || *n == 0) break;
    }
    const std::uint8_t done = 1;
    co_await stream->write({&done, 1});
    co_await stream->close();
}

asio::awaitable<void> serve(std::shared_ptr<p2p::Muxer> muxer) {
    for (;;) {
        auto stream = co_await muxer->accept_stream();
        if (!stream) co_return;
        asio::co_spawn(co_await asio::this_coro::executor, drain(std::move(*stream)),
                       asio::detached);
    }
}

asio::awaitable<void> accept_all(p2p::Listener& listener) {
    for (;;) {
        auto event = co_await listener.next();
        if (std::holds_alternative<p2p::ListenerClosed>(event)) co_return;
        if (auto* incoming = std::get_if<p2p::ListenerIncoming>(&event))
            asio::co_spawn(
                co_await asio::this_coro::executor,
                serve(std::shared_ptr<p2p::Muxer>(std::move(incoming->connection.muxer))),
                asio::detached);
    }
}

// One handshake: dial, one stream with one byte each way, close.
asio::awaitable<bool> handshake(p2p::Transport& transport, p2p::Multiaddr address,
                                p2p::PeerId peer) {
    auto connection = co_await transport.dial(address, peer);
    if (!connection) co_return false;
    auto stream = co_await connection->muxer->open_stream();
    if (!stream) co_return false;
    const std::uint8_t byte = 0;
    co_await (*stream)->write({&byte, 1});
    co_await (*stream)->close();
    std::uint8_t answer[8];
    auto n = co_await (*stream)->read_some(answer);
    connection->muxer->close();
    co_return n&&* n == 1;
}

asio::awaitable<std::optional<double>> send_bulk(p2p::Muxer& muxer, std::size_t megabytes) {
    auto stream = co_await muxer.open_stream();
    if (!stream) co_return std::nullopt;
    const std::vector<std::uint8_t> chunk(1 << 20, 0x5a);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < megabytes; ++i)
        if (!co_await (*stream)->write(chunk)) co_return std::nullopt;
    co_await (*stream)->close();
    std::uint8_t answer[8];
    auto n = co_await (*stream)->read_some(answer);  // the server has everything
    if (!n || *n != 1) co_return std::nullopt;
    co_return std::chrono::duration<double>(Clock::now() - start).count();
}

void measure(const char* name, const Factory& make, const char* listen, std::size_t megabytes) {
    Side server(make), client(make);
    auto listener = *server.transport->listen(*p2p::Multiaddr::parse(listen));
    auto first = server.run(listener->next());
    const auto address = std::get<p2p::ListenerNewAddress>(first).address;
    asio::co_spawn(server.io, accept_all(*listener), asio::detached);
    const p2p::PeerId peer = server.identity.peer_id();

    constexpr int sequential = 300;
    auto start = Clock::now();
    int ok = 0;
    for (int i = 0; i < sequential; ++i)
        ok += client.run(handshake(*client.transport, address, peer));
    const double one_at_a_time =
        sequential / std::chrono::duration<double>(Clock::now() - start).count();

    constexpr int parallel = 8, rounds = 100;
    start = Clock::now();
    int ok_parallel = 0;
    for (int r = 0; r < rounds; ++r) {
        std::vector<std::future<bool>> running;
        for (int i = 0; i < parallel; ++i)
            running.push_back(asio::co_spawn(client.io, handshake(*client.transport, address, peer),
                                             asio::use_future));
        for (auto& f : running) ok_parallel += f.get();
    }
    const double eight_at_a_time =
        parallel * rounds / std::chrono::duration<double>(Clock::now() - start).count();

    auto connection = client.run(client.transport->dial(address, peer));
    if (!connection) {
        fmt::print("{}: dial failed: {}\n", name, connection.error().message());
        return;
    }
    const auto cipher = p2p::quic::negotiated_cipher(*connection->muxer);
    const auto seconds = client.run(send_bulk(*connection->muxer, megabytes));
    fmt::print(
        "{:<18} handshakes/s: {:7.0f} one at a time ({}/{} ok), {:7.0f} eight at a time ({}/{} "
        "ok)\n",
        name, one_at_a_time, ok, sequential, eight_at_a_time, ok_parallel, parallel * rounds);
    if (seconds)
        fmt::print("{:<18} one stream: {} MiB in {:.2f} s = {:.3f} GB/s{}\n", name, megabytes,
                   *seconds, megabytes * 1048576.0 / *seconds / 1e9,
                   cipher ? fmt::format(", cipher {}", *cipher) : "");
    else
        fmt::print("{:<18} one stream: failed\n", name);
    connection->muxer->close();
    listener->close();
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "QUIC next to TCP+Noise+Yamux over loopback: handshakes per second and the throughput of "
        "one stream",
        "bench_quic"};
    std::size_t megabytes = 512;
    app.add_option("MiB", megabytes, "MiB sent on one stream of each transport (default: 512)")
        ->transform(varnel::cli::decimal<std::uint16_t>())  // max_megabytes
        ->check(CLI::Range(std::size_t{1}, max_megabytes));
    if (auto exit = varnel::cli::parse(app, {argv + 1, argv + argc}, std::cout, std::cerr))
        return exit->status;
    measure(
        "QUIC",
        [](const p2p::Keypair& k, asio::any_io_executor e) {
            return *p2p::quic::create_transport(k, e);
        },
        "/ip4/127.0.0.1/udp/0/quic-v1", megabytes);
    measure(
        "TCP+Noise+Yamux",
        [](const p2p::Keypair& k, asio::any_io_executor e) {
            return *p2p::tcp::create_transport(e, k);
        },
        "/ip4/127.0.0.1/tcp/0", megabytes);
}
