// Loopback figures of the QUIC transport next to TCP+Noise+Yamux, measured in one run:
// handshakes per second (dial, first stream, close; one at a time and eight at a time) and the
// throughput of one stream, of four streams on one connection and of four connections at once,
// with the negotiated TLS cipher. Each throughput is printed as a fraction of its bound, the
// one-core rate of the transport's cipher measured in the same run (AES-128-GCM with GnuTLS for
// QUIC, ChaCha20-Poly1305 with OpenSSL for Noise), and the aggregates also as a multiple of one
// stream. Each side runs its transport on a node's runtime of --threads event loops (default 4,
// what a node runs). Not a test: run build/bin/bench_quic [MiB per case, default 512, at
// most 65535] [--threads N] [--only quic|tcp] [--client-listens] [--download] (--help).
#include <algorithm>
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

#include "cipher_rate.hpp"
#include "varnel/command_line.hpp"
#include "varnel/runtime.hpp"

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
    Side(const Factory& make, unsigned threads)
        : runtime(threads), transport(make(identity, runtime.executor())) {}
    ~Side() {
        asio::co_spawn(
            runtime.executor(),
            [this]() -> asio::awaitable<void> {
                transport.reset();
                co_return;
            },
            asio::use_future)
            .get();
    }
    template <typename T>
    T run(asio::awaitable<T> task) {
        auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
            co_return co_await std::move(inner);
        };
        return std::move(
            *asio::co_spawn(runtime.executor(), wrapped(std::move(task)), asio::use_future).get());
    }
    asio::any_io_executor executor() const { return runtime.executor(); }

    p2p::Keypair identity = p2p::Keypair::generate_ed25519();
    varnel::Runtime runtime;
    p2p::TransportHandle transport;
};

// Where a connection's streams are served: its own event loop, as the swarm does, else
// `fallback`.
asio::any_io_executor on_its_loop(const p2p::Muxer& muxer, asio::any_io_executor fallback) {
    auto own = muxer.executor();
    return own ? own : fallback;
}

constexpr std::uint8_t upload_byte = 0x5a;
constexpr std::uint8_t download_request = 'D';

// The server side: accepts connections and, on each, streams. An upload (bytes of upload_byte)
// it drains to the end and answers with one byte; a download request (download_request and the
// MiB wanted, two bytes big-endian) it answers with that many MiB.
asio::awaitable<void> serve_stream(p2p::StreamPtr stream) {
    std::vector<std::uint8_t> buffer(1 << 20, upload_byte);
    auto first = co_await stream->read_some(buffer);
    if (first && *first >= 3 && buffer[0] == download_request) {
        const std::size_t megabytes = std::size_t{buffer[1]} << 8 | buffer[2];
        std::fill(buffer.begin(), buffer.end(), upload_byte);
        for (std::size_t i = 0; i < megabytes; ++i)
            if (!co_await stream->write(buffer)) co_return;
        co_await stream->close();
        co_return;
    }
    for (auto n = first; n && *n > 0;) n = co_await stream->read_some(buffer);
    const std::uint8_t done = 1;
    co_await stream->write({&done, 1});
    co_await stream->close();
}

asio::awaitable<void> serve(std::shared_ptr<p2p::Muxer> muxer) {
    for (;;) {
        auto stream = co_await muxer->accept_stream();
        if (!stream) co_return;
        asio::co_spawn(co_await asio::this_coro::executor, serve_stream(std::move(*stream)),
                       asio::detached);
    }
}

asio::awaitable<void> accept_all(p2p::Listener& listener) {
    for (;;) {
        auto event = co_await listener.next();
        if (std::holds_alternative<p2p::ListenerClosed>(event)) co_return;
        if (auto* incoming = std::get_if<p2p::ListenerIncoming>(&event)) {
            std::shared_ptr<p2p::Muxer> muxer(std::move(incoming->connection.muxer));
            const auto executor = on_its_loop(*muxer, co_await asio::this_coro::executor);
            asio::co_spawn(executor, serve(std::move(muxer)), asio::detached);
        }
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

// Sends `megabytes` MiB on a new stream of `muxer` and waits for the server's answer.
asio::awaitable<bool> send_bulk(p2p::Muxer& muxer, std::size_t megabytes) {
    auto stream = co_await muxer.open_stream();
    if (!stream) co_return false;
    const std::vector<std::uint8_t> chunk(1 << 20, upload_byte);
    for (std::size_t i = 0; i < megabytes; ++i)
        if (!co_await (*stream)->write(chunk)) co_return false;
    co_await (*stream)->close();
    std::uint8_t answer[8];
    auto n = co_await (*stream)->read_some(answer);  // the server has everything
    co_return n&&* n == 1;
}

// Asks for `megabytes` MiB on a new stream of `muxer` and reads them to the end.
asio::awaitable<bool> fetch_bulk(p2p::Muxer& muxer, std::size_t megabytes) {
    auto stream = co_await muxer.open_stream();
    if (!stream) co_return false;
    const std::uint8_t request[] = {download_request, static_cast<std::uint8_t>(megabytes >> 8),
                                    static_cast<std::uint8_t>(megabytes)};
    if (!co_await (*stream)->write(request)) co_return false;
    co_await (*stream)->close();
    std::vector<std::uint8_t> buffer(1 << 20);
    std::size_t received = 0;
    for (;;) {
        auto n = co_await (*stream)->read_some(buffer);
        if (!n) co_return false;
        if (*n == 0) break;
        received += *n;
    }
    co_return received == megabytes << 20;
}

// Runs one send_bulk (or fetch_bulk, with `download`) per entry of `muxers` at once,
// `megabytes` in all split evenly; bytes per second of all of them together, nothing if one
// failed.
std::optional<double> bulk_rate(Side& client, const std::vector<p2p::Muxer*>& muxers,
                                std::size_t megabytes, bool download) {
    const std::size_t each = std::max<std::size_t>(megabytes / muxers.size(), 1);
    const auto start = Clock::now();
    std::vector<std::future<bool>> running;
    for (p2p::Muxer* muxer : muxers)
        running.push_back(asio::co_spawn(
            on_its_loop(*muxer, client.executor()),
            download ? fetch_bulk(*muxer, each) : send_bulk(*muxer, each), asio::use_future));
    bool ok = true;
    for (auto& f : running) ok = f.get() && ok;
    if (!ok) return std::nullopt;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(each * muxers.size()) * 1048576.0 / seconds;
}

struct Bound {
    const char* name;
    double rate;  // bytes per second
};

struct Options {
    std::size_t megabytes;
    bool handshakes;
    unsigned threads;
    bool client_listens;
    bool download;
};

void measure(const char* name, const Factory& make, const char* listen, const Options& options,
             const Bound& bound) {
    Side server(make, options.threads), client(make, options.threads);
    auto listener = *server.transport->listen(*p2p::Multiaddr::parse(listen));
    auto first = server.run(listener->next());
    const auto address = std::get<p2p::ListenerNewAddress>(first).address;
    asio::co_spawn(server.executor(), accept_all(*listener), asio::detached);
    const p2p::PeerId peer = server.identity.peer_id();
    // A node listens: its dials leave from its listening sockets.
    p2p::ListenerPtr client_listener;
    if (options.client_listens)
        client_listener = *client.transport->listen(*p2p::Multiaddr::parse(listen));

    if (options.handshakes) {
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
                running.push_back(asio::co_spawn(client.executor(),
                                                 handshake(*client.transport, address, peer),
                                                 asio::use_future));
            for (auto& f : running) ok_parallel += f.get();
        }
        const double eight_at_a_time =
            parallel * rounds / std::chrono::duration<double>(Clock::now() - start).count();
        fmt::print(
            "{:<18} handshakes/s: {:7.0f} one at a time ({}/{} ok), {:7.0f} eight at a time "
            "({}/{} ok)\n",
            name, one_at_a_time, ok, sequential, eight_at_a_time, ok_parallel, parallel * rounds);
    }

    constexpr std::size_t together = 4;
    std::vector<p2p::Connection> connections;
    for (std::size_t i = 0; i < together; ++i) {
        auto connection = client.run(client.transport->dial(address, peer));
        if (!connection) {
            fmt::print("{}: dial failed: {}\n", name, connection.error().message());
            return;
        }
        connections.push_back(std::move(*connection));
    }
    p2p::Muxer& muxer = *connections.front().muxer;
    const auto cipher = p2p::quic::negotiated_cipher(muxer);
    const auto one = bulk_rate(client, {&muxer}, options.megabytes, options.download);
    const auto streams = bulk_rate(client, std::vector<p2p::Muxer*>(together, &muxer),
                                   options.megabytes, options.download);
    std::vector<p2p::Muxer*> each_connection;
    for (auto& connection : connections) each_connection.push_back(connection.muxer.get());
    const auto spread = bulk_rate(client, each_connection, options.megabytes, options.download);

    const auto line = [&](const char* what, const std::optional<double>& rate) {
        if (!rate) return fmt::print("{:<18} {}: failed\n", name, what);
        fmt::print("{:<18} {:<30} {:.3f} GB/s = {:.2f} of {} on one core{}\n", name, what,
                   *rate / 1e9, *rate / bound.rate, bound.name,
                   one && rate != one ? fmt::format(", {:.2f}x one stream", *rate / *one) : "");
    };
    line("one stream:", one);
    line("4 streams on one connection:", streams);
    line("4 connections:", spread);
    if (cipher) fmt::print("{:<18} cipher {}\n", name, *cipher);
    for (auto& connection : connections) connection.muxer->close();
    listener->close();
    if (client_listener) client_listener->close();
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "QUIC next to TCP+Noise+Yamux over loopback: handshakes per second and the throughput of "
        "one stream, four streams and four connections",
        "bench_quic"};
    Options options{.megabytes = 512,
                    .handshakes = true,
                    .threads = 4,
                    .client_listens = false,
                    .download = false};
    app.add_option("MiB", options.megabytes,
                   "MiB sent in each throughput case of each transport (default: 512)")
        ->transform(varnel::cli::decimal<std::uint16_t>())  // max_megabytes
        ->check(CLI::Range(std::size_t{1}, max_megabytes));
    app.add_option("--threads", options.threads, "event loops of each side's runtime (default: 4)")
        ->check(CLI::Range(1u, 64u));
    bool no_handshakes = false;
    app.add_flag("--no-handshakes", no_handshakes, "measure the throughput only");
    app.add_flag("--client-listens", options.client_listens,
                 "the client listens too, as a node does, and dials from its listening sockets");
    app.add_flag("--download", options.download,
                 "the server sends and the client receives, as a node fetching a shard");
    std::string only;
    app.add_option("--only", only, "measure one transport: quic or tcp")
        ->check(CLI::IsMember({"quic", "tcp"}));
    if (auto exit = varnel::cli::parse(app, {argv + 1, argv + argc}, std::cout, std::cerr))
        return exit->status;
    options.handshakes = !no_handshakes;
    const Bound aes{"AES-128-GCM", bench::aes_128_gcm_rate()};
    const Bound chacha{"ChaCha20-Poly1305", bench::chacha20_poly1305_rate()};
    fmt::print("one core, 16 KiB records: {} {:.2f} GB/s (GnuTLS), {} {:.2f} GB/s (OpenSSL)\n",
               aes.name, aes.rate / 1e9, chacha.name, chacha.rate / 1e9);
    if (only != "tcp")
        measure(
            "QUIC",
            [](const p2p::Keypair& k, asio::any_io_executor e) {
                return *p2p::quic::create_transport(k, e);
            },
            "/ip4/127.0.0.1/udp/0/quic-v1", options, aes);
    if (only != "quic")
        measure(
            "TCP+Noise+Yamux",
            [](const p2p::Keypair& k, asio::any_io_executor e) {
                return *p2p::tcp::create_transport(e, k);
            },
            "/ip4/127.0.0.1/tcp/0", options, chacha);
}
