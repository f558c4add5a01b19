// Throughput over loopback TCP: Yamux streams of the TCP transport (TCP + Noise + Yamux, as
// create_tcp_transport builds it) against a plain TCP socket copy measured in the same run, and
// Yamux straight over TCP (no Noise) to show what the multiplexer alone costs.
//
// Each side of the TCP transport runs on a node's runtime (varnel::Runtime) of one connection
// loop (threads:1: the connection's socket and cipher work share one core) or four (threads:4,
// what a node runs: a connection's cipher work is shared with the other loops' threads), and each
// stream's reads and writes run on its connection's loop, as the swarm runs them. The plain
// copy and Yamux without Noise run each side on one thread. One stream is measured against one
// plain socket ("of_plain_tcp"); the aggregates, four streams on one connection and four
// connections with one stream each, against four plain sockets at once ("of_plain_tcp") and
// against one Yamux stream on as many threads ("of_one_stream").
#include <benchmark/benchmark.h>

#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "transport/tcp/tcp_stream.hpp"
#include "transport/yamux/muxer.hpp"
#include "varnel/quic_transport.hpp"
#include "varnel/runtime.hpp"

namespace {

constexpr std::size_t transfer_size = 256 << 20;
constexpr std::size_t chunk_size = 1 << 20;
constexpr std::size_t together = 4;
// Bytes per second of the reference cases, for the ratios.
double plain_tcp_rate = 0;
double plain_tcp_4_rate = 0;
double yamux_rate_by_threads[5] = {};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <typename T>
T run_on(const asio::any_io_executor& executor, asio::awaitable<T> task) {
    auto boxed = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
        co_return co_await std::move(t);
    };
    return std::move(*asio::co_spawn(executor, boxed(std::move(task)), asio::use_future).get());
}

// One io_context per side, run by `threads` threads.
struct Runner {
    explicit Runner(unsigned threads = 1) : io(static_cast<int>(threads)) {
        for (unsigned i = 0; i < threads; ++i) pool.emplace_back([this] { io.run(); });
    }
    ~Runner() {
        work.reset();
        io.stop();
        for (auto& thread : pool) thread.join();
    }

    template <typename T>
    T run(asio::awaitable<T> task) {
        return run_on(io.get_executor(), std::move(task));
    }

    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
        io.get_executor()};
    std::vector<std::thread> pool;
};

// One path of a transfer: `send(out)` writes one chunk, on `send_on` (false: the stream
// failed); `receive(in)` reads into `in`, on `receive_on`, and yields how many bytes arrived
// (0: the stream ended).
struct Lane {
    asio::any_io_executor send_on, receive_on;
    std::function<asio::awaitable<bool>(const p2p::Bytes&)> send;
    std::function<asio::awaitable<std::size_t>(p2p::Bytes&)> receive;
};

asio::awaitable<bool> send_all(Lane& lane, const p2p::Bytes& out, std::size_t size) {
    for (std::size_t sent = 0; sent < size; sent += chunk_size)
        if (!co_await lane.send(out)) co_return false;
    co_return true;
}

asio::awaitable<bool> receive_all(Lane& lane, std::size_t size) {
    p2p::Bytes in(chunk_size);
    for (std::size_t got = 0; got < size;) {
        const std::size_t n = co_await lane.receive(in);
        if (n == 0) co_return false;
        got += n;
    }
    co_return true;
}

// Moves `transfer_size` bytes per iteration, split evenly over `lanes`, all at once: each
// lane's writer on the sending side, its reader on the receiving side. Returns bytes per second.
double measure_transfers(benchmark::State& state, std::vector<Lane>& lanes) {
    const p2p::Bytes out(chunk_size, 0x5a);
    const std::size_t each = transfer_size / lanes.size();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::vector<std::future<bool>> running;
        for (auto& lane : lanes) {
            running.push_back(
                asio::co_spawn(lane.receive_on, receive_all(lane, each), asio::use_future));
            running.push_back(
                asio::co_spawn(lane.send_on, send_all(lane, out, each), asio::use_future));
        }
        bool ok = true;
        for (auto& f : running) ok = f.get() && ok;
        if (!ok) state.SkipWithError("transfer failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * transfer_size));
    return static_cast<double>(state.iterations()) * static_cast<double>(transfer_size) /
           seconds_since(start);
}

// `sockets` plain TCP connections at once, each copying its share.
double plain_copy(benchmark::State& state, std::size_t sockets, unsigned threads) {
    Runner runner(threads), remote(threads);
    using asio::ip::tcp;
    tcp::acceptor acceptor(remote.io, {asio::ip::make_address("127.0.0.1"), 0});
    std::vector<std::unique_ptr<tcp::socket>> clients, servers;
    std::vector<Lane> lanes;
    for (std::size_t i = 0; i < sockets; ++i) {
        clients.push_back(std::make_unique<tcp::socket>(asio::make_strand(runner.io)));
        servers.push_back(std::make_unique<tcp::socket>(asio::make_strand(remote.io)));
        clients.back()->connect(acceptor.local_endpoint());
        acceptor.accept(*servers.back());
        tcp::socket& client = *clients.back();
        tcp::socket& server = *servers.back();
        lanes.push_back(
            {client.get_executor(), server.get_executor(),
             [&client](const p2p::Bytes& out) -> asio::awaitable<bool> {
                 co_await asio::async_write(client, asio::buffer(out), asio::use_awaitable);
                 co_return true;
             },
             [&server](p2p::Bytes& in) -> asio::awaitable<std::size_t> {
                 co_return co_await server.async_read_some(asio::buffer(in), asio::use_awaitable);
             }});
    }
    return measure_transfers(state, lanes);
}

void plain_tcp_socket(benchmark::State& state) {
    plain_tcp_rate = plain_copy(state, 1, 1);
}

void plain_tcp_4_sockets(benchmark::State& state) {
    plain_tcp_4_rate = plain_copy(state, together, together);
}

// A stream from one muxer to the other, its first byte already through (the remote learns of a
// stream with its first frame), with the loops its two ends run on.
struct StreamPair {
    p2p::StreamPtr sending, receiving;
    asio::any_io_executor send_on, receive_on;
};

// Where a connection's stream work runs: its own loop, as the swarm does, else `fallback`.
asio::any_io_executor on_its_loop(const p2p::Muxer& muxer, asio::any_io_executor fallback) {
    auto own = muxer.executor();
    return own ? own : fallback;
}

StreamPair open_pair(const asio::any_io_executor& home, p2p::Muxer& outbound, p2p::Muxer& inbound) {
    StreamPair pair;
    pair.sending = std::move(*run_on(home, outbound.open_stream()));
    run_on(home, pair.sending->write(p2p::Bytes{1}));
    pair.receiving = std::move(*run_on(home, inbound.accept_stream()));
    p2p::Bytes first(1);
    run_on(home, pair.receiving->read_some(first));
    pair.send_on = on_its_loop(outbound, home);
    pair.receive_on = on_its_loop(inbound, home);
    return pair;
}

Lane lane_of(StreamPair& pair) {
    return {pair.send_on, pair.receive_on,
            [&pair](const p2p::Bytes& out) -> asio::awaitable<bool> {
                co_return static_cast<bool>(co_await pair.sending->write(out));
            },
            [&pair](p2p::Bytes& in) -> asio::awaitable<std::size_t> {
                auto n = co_await pair.receiving->read_some(in);
                co_return n ? *n : 0;
            }};
}

double streams_throughput(benchmark::State& state, const asio::any_io_executor& home,
                          std::vector<StreamPair>& pairs) {
    std::vector<Lane> lanes;
    for (auto& pair : pairs) lanes.push_back(lane_of(pair));
    const double rate = measure_transfers(state, lanes);
    run_on(home, [&]() -> asio::awaitable<int> {
        pairs.clear();
        co_return 0;
    }());
    return rate;
}

// TCP+Noise+Yamux connections between two transports, each on a node's runtime.
struct TcpPeers {
    explicit TcpPeers(unsigned threads) : runtime(threads), remote_runtime(threads) {
        dialler = std::move(
            *varnel::create_tcp_transport(p2p::Keypair::generate_ed25519(), runtime.executor()));
        listener_side = std::move(*varnel::create_tcp_transport(p2p::Keypair::generate_ed25519(),
                                                                remote_runtime.executor()));
        listener =
            std::move(*listener_side->listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
        address = std::get<p2p::ListenerNewAddress>(run_on(home(), listener->next())).address;
    }
    ~TcpPeers() {
        run_on(home(), [&]() -> asio::awaitable<int> {
            outbound.clear();
            inbound.clear();
            listener.reset();
            co_return 0;
        }());
    }
    asio::any_io_executor home() const { return runtime.executor(); }
    void connect(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            outbound.push_back(
                std::move(run_on(home(), dialler->dial(address, std::nullopt))->muxer));
            inbound.push_back(
                std::move(std::get<p2p::ListenerIncoming>(run_on(home(), listener->next()))
                              .connection.muxer));
        }
    }
    std::vector<StreamPair> pairs(std::size_t streams) {
        std::vector<StreamPair> pairs;
        for (std::size_t i = 0; i < streams; ++i) {
            const std::size_t c = i % outbound.size();
            pairs.push_back(open_pair(home(), *outbound[c], *inbound[c]));
        }
        return pairs;
    }

    varnel::Runtime runtime, remote_runtime;
    p2p::TransportHandle dialler, listener_side;
    p2p::ListenerPtr listener;
    p2p::Multiaddr address;
    std::vector<p2p::MuxerPtr> outbound, inbound;
};

void yamux_stream(benchmark::State& state) {
    const auto threads = static_cast<unsigned>(state.range(0));
    TcpPeers peers(threads);
    peers.connect(1);
    auto pairs = peers.pairs(1);
    const double rate = streams_throughput(state, peers.home(), pairs);
    yamux_rate_by_threads[threads] = rate;
    if (plain_tcp_rate > 0) state.counters["of_plain_tcp"] = rate / plain_tcp_rate;
}

void report_aggregate(benchmark::State& state, double rate) {
    if (plain_tcp_4_rate > 0) state.counters["of_plain_tcp"] = rate / plain_tcp_4_rate;
    if (yamux_rate_by_threads[together] > 0)
        state.counters["of_one_stream"] = rate / yamux_rate_by_threads[together];
}

void yamux_4_streams(benchmark::State& state) {
    TcpPeers peers(together);
    peers.connect(1);
    auto pairs = peers.pairs(together);
    report_aggregate(state, streams_throughput(state, peers.home(), pairs));
}

void yamux_4_connections(benchmark::State& state) {
    TcpPeers peers(together);
    peers.connect(together);
    auto pairs = peers.pairs(together);
    report_aggregate(state, streams_throughput(state, peers.home(), pairs));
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
    std::vector<StreamPair> pairs;
    pairs.push_back(open_pair(runner.io.get_executor(), *outbound, *inbound));
    const double rate = streams_throughput(state, runner.io.get_executor(), pairs);
    if (plain_tcp_rate > 0) state.counters["of_plain_tcp"] = rate / plain_tcp_rate;
    runner.run([&]() -> asio::awaitable<int> {
        outbound.reset();
        inbound.reset();
        co_return 0;
    }());
}

}  // namespace

BENCHMARK(plain_tcp_socket)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(yamux_stream)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(together)
    ->Iterations(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(yamux_without_noise)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(plain_tcp_4_sockets)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(yamux_4_streams)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(yamux_4_connections)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
