// Throughput of one stream over loopback TCP: a Yamux stream of the TCP transport (TCP + Noise +
// Yamux, as create_tcp_transport builds it) against a plain TCP socket copy measured in the same
// run, and Yamux straight over TCP (no Noise) to show what the multiplexer alone costs. The sending
// side and the receiving side each run on one io_context thread of their own, so each side's figure
// is that of one core; the Yamux benchmark reports its rate as a fraction of the plain copy's
// ("of_plain_tcp").
#include <benchmark/benchmark.h>

#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include <asio/strand.hpp>

#include "transport/tcp/tcp_stream.hpp"
#include "transport/yamux/muxer.hpp"
#include "varnel/quic_transport.hpp"

namespace {

constexpr std::size_t transfer_size = 256 << 20;
constexpr std::size_t chunk_size = 1 << 20;
double plain_tcp_rate = 0;  // bytes per second of the plain copy, for the ratio

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double rate(benchmark::IterationCount iterations, double seconds) {
    return static_cast<double>(iterations) * static_cast<double>(transfer_size) / seconds;
}

// One io_context on one thread for the whole benchmark: one per side.
struct Runner {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
        io.get_executor()};
    std::thread thread{[this] { io.run(); }};

    template <typename T>
    T run(asio::awaitable<T> task) {
        auto boxed = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
            co_return co_await std::move(t);
        };
        return std::move(*asio::co_spawn(io, boxed(std::move(task)), asio::use_future).get());
    }
    ~Runner() {
        work.reset();
        io.stop();
        thread.join();
    }
};

// Writes on the sending side's thread while the receiving side's thread reads.
template <typename Write, typename Read>
bool transfer(Runner& sender, Runner& receiver, Write write, Read read) {
    auto reading = asio::co_spawn(receiver.io, read(), asio::use_future);
    const bool written = sender.run(write());
    return reading.get() && written;
}

// Moves `transfer_size` bytes per iteration in chunks: `send(out)` writes one chunk on the sending
// side's thread (false: the stream failed) while `receive(in)` reads into `in` on the receiving
// side's and yields how many bytes arrived (0: the stream ended). Returns bytes per second.
template <typename Send, typename Receive>
double measure_transfers(benchmark::State& state, Runner& sender, Runner& receiver, Send send,
                         Receive receive) {
    const p2p::Bytes out(chunk_size, 0x5a);
    p2p::Bytes in(chunk_size);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const bool ok = transfer(
            sender, receiver,
            [&]() -> asio::awaitable<bool> {
                for (std::size_t sent = 0; sent < transfer_size; sent += chunk_size)
                    if (!co_await send(out)) co_return false;
                co_return true;
            },
            [&]() -> asio::awaitable<bool> {
                for (std::size_t got = 0; got < transfer_size;) {
                    const std::size_t n = co_await receive(in);
                    if (n == 0) co_return false;
                    got += n;
                }
                co_return true;
            });
        if (!ok) state.SkipWithError("transfer failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * transfer_size));
    return rate(state.iterations(), seconds_since(start));
}

void plain_tcp_socket(benchmark::State& state) {
    Runner runner, remote;
    using asio::ip::tcp;
    tcp::acceptor acceptor(remote.io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(runner.io), server(remote.io);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    plain_tcp_rate = measure_transfers(
        state, runner, remote,
        [&](const p2p::Bytes& out) -> asio::awaitable<bool> {
            co_await asio::async_write(client, asio::buffer(out), asio::use_awaitable);
            co_return true;
        },
        [&](p2p::Bytes& in) -> asio::awaitable<std::size_t> {
            co_return co_await server.async_read_some(asio::buffer(in), asio::use_awaitable);
        });
}

// One stream from `outbound` to `inbound`: writes on `runner`'s thread, reads on `remote`'s.
void stream_throughput(benchmark::State& state, Runner& runner, Runner& remote,
                       p2p::Muxer& outbound, p2p::Muxer& inbound) {
    auto sending = std::move(*runner.run(outbound.open_stream()));
    // The remote learns of a stream with its first frame.
    runner.run(sending->write(p2p::Bytes{1}));
    auto receiving = std::move(*runner.run(inbound.accept_stream()));
    p2p::Bytes first(1);
    runner.run(receiving->read_some(first));

    const double stream_rate = measure_transfers(
        state, runner, remote,
        [&](const p2p::Bytes& out) -> asio::awaitable<bool> {
            co_return static_cast<bool>(co_await sending->write(out));
        },
        [&](p2p::Bytes& in) -> asio::awaitable<std::size_t> {
            auto n = co_await receiving->read_some(in);
            co_return n ? *n : 0;
        });
    if (plain_tcp_rate > 0) state.counters["of_plain_tcp"] = stream_rate / plain_tcp_rate;
    runner.run([&]() -> asio::awaitable<int> {
        sending.reset();
        receiving.reset();
        co_return 0;
    }());
}

void yamux_stream(benchmark::State& state) {
    Runner runner, remote;
    auto dialler = std::move(
        *varnel::create_tcp_transport(p2p::Keypair::generate_ed25519(), runner.io.get_executor()));
    auto listener_side = std::move(
        *varnel::create_tcp_transport(p2p::Keypair::generate_ed25519(), remote.io.get_executor()));
    auto listener =
        std::move(*listener_side->listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
    const auto address = std::get<p2p::ListenerNewAddress>(runner.run(listener->next())).address;
    auto outbound = runner.run(dialler->dial(address, std::nullopt));
    auto inbound = std::get<p2p::ListenerIncoming>(runner.run(listener->next()));
    stream_throughput(state, runner, remote, *outbound->muxer, *inbound.connection.muxer);
    runner.run([&]() -> asio::awaitable<int> {
        outbound->muxer.reset();
        inbound.connection.muxer.reset();
        listener.reset();
        co_return 0;
    }());
}

void yamux_without_noise(benchmark::State& state) {
    Runner runner, remote;
    using asio::ip::tcp;
    auto client_strand = asio::make_strand(runner.io);
    auto server_strand = asio::make_strand(remote.io);
    tcp::acceptor acceptor(remote.io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(client_strand), server(server_strand);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    auto outbound =
        p2p::yamux::start_muxer(std::make_unique<p2p::tcp::TcpStream>(std::move(client)),
                                client_strand, p2p::yamux::Role::Client);
    auto inbound = p2p::yamux::start_muxer(std::make_unique<p2p::tcp::TcpStream>(std::move(server)),
                                           server_strand, p2p::yamux::Role::Server);
    stream_throughput(state, runner, remote, *outbound, *inbound);
    runner.run([&]() -> asio::awaitable<int> {
        outbound.reset();
        inbound.reset();
        co_return 0;
    }());
}

}  // namespace

BENCHMARK(plain_tcp_socket)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(yamux_stream)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(yamux_without_noise)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
