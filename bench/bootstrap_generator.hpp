// The load of bench_bootstrap_load, on our own stack: visiting peers that dial a node over
// loopback QUIC, read its identify message, ping it once, ask it for the peers closest to random
// keys (Kademlia FIND_NODE, a set number of times: none by default) and leave (or stay).
//
// The generator has one io_context per thread, each run by that thread alone. A peer belongs to
// one thread: its transport (hence its UDP socket), its visit and the streams the node opens to
// it all run there, and the QUIC stack posts each completion to the executor that awaits it, so
// a visit never wakes another thread. Peers are made before the timed part of a phase.
#pragma once

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "bootstrap_node.hpp"
#include "p2p/core/frame_io.hpp"
#include "p2p/core/identity.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/multistream.hpp"
#include "p2p/core/timeout.hpp"
#include "p2p/protocols/identify/wire.hpp"
#include "p2p/protocols/kad/wire.hpp"
#include "p2p/protocols/ping/wire.hpp"
#include "p2p/transport/quic/quic_transport.hpp"

namespace bootstrap_bench {

using Clock = std::chrono::steady_clock;

// The generator's threads, each running its own io_context.
class Generator {
  public:
    explicit Generator(unsigned threads) {
        for (unsigned i = 0; i < std::max(1u, threads); ++i) {
            // One thread runs each context: the hint lets Asio skip the locking a shared one needs.
            contexts_.push_back(std::make_unique<asio::io_context>(1));
            guards_.emplace_back(contexts_.back()->get_executor());
        }
        for (auto& context : contexts_) threads_.emplace_back([io = context.get()] { io->run(); });
    }

    ~Generator() {
        guards_.clear();
        for (auto& context : contexts_) context->stop();
        for (auto& thread : threads_) thread.join();
    }

    Generator(const Generator&) = delete;
    Generator& operator=(const Generator&) = delete;

    unsigned size() const { return static_cast<unsigned>(contexts_.size()); }
    asio::io_context& context(unsigned i) { return *contexts_[i]; }

    // CPU seconds each thread has used so far.
    std::vector<double> cpu_seconds() {
        std::vector<double> out;
        for (auto& thread : threads_) {
            clockid_t clock{};
            timespec used{};
            if (::pthread_getcpuclockid(thread.native_handle(), &clock) != 0 ||
                ::clock_gettime(clock, &used) != 0)
                out.push_back(0);
            else
                out.push_back(static_cast<double>(used.tv_sec) +
                              static_cast<double>(used.tv_nsec) / 1e9);
        }
        return out;
    }

    // Runs job(i) on each thread i and waits for all of them.
    template <typename Job>
    void on_each(Job job) {
        std::vector<std::future<void>> done;
        for (unsigned i = 0; i < size(); ++i)
            done.push_back(asio::post(context(i), asio::use_future([&job, i] { job(i); })));
        for (auto& d : done) d.get();
    }

  private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
};

// CPU seconds this whole process has used so far (generator threads, the node's output reader).
inline double own_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// ---- one visiting peer ----

constexpr auto stream_limit = std::chrono::seconds(10);

// A peer of the load: its own identity and transport (hence its own UDP socket, bound at its dial).
struct Peer {
    p2p::Keypair identity;
    p2p::TransportHandle transport;
};

inline Peer make_peer(asio::any_io_executor executor) {
    auto identity = p2p::Keypair::generate_ed25519();
    auto transport = p2p::quic::create_transport(identity, std::move(executor));
    if (!transport) throw std::runtime_error("QUIC transport: " + transport.error().message());
    return Peer{std::move(identity), std::move(*transport)};
}

// What the node's identify and ping streams to the peer get: identify is answered with the
// peer's key and protocols, pings are echoed.
inline asio::awaitable<void> serve_stream(p2p::StreamPtr stream,
                                          std::shared_ptr<const p2p::identify::Info> info) {
    p2p::Stream& s = *stream;
    std::vector<std::string> protocols{std::string(p2p::identify::protocol_name),
                                       std::string(p2p::ping::protocol_name)};
    auto protocol =
        co_await p2p::within(s, stream_limit, p2p::multistream::accept(s, std::move(protocols)));
    if (!protocol) co_return;
    if (*protocol == p2p::identify::protocol_name)
        co_await p2p::within(s, stream_limit, p2p::identify::send(s, *info));
    else
        co_await p2p::ping::echo_pings(s, std::chrono::seconds(60));
}

// Every coroutine here runs on its peer's thread, which is the only one running that context.
inline asio::awaitable<void> serve_inbound(std::shared_ptr<p2p::Muxer> muxer,
                                           std::shared_ptr<const p2p::identify::Info> info) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto stream = co_await muxer->accept_stream();
        if (!stream) co_return;
        asio::co_spawn(executor, serve_stream(std::move(*stream), info), asio::detached);
    }
}

// Opens a stream of `protocol` on `muxer`.
inline asio::awaitable<p2p::Result<p2p::StreamPtr>> open(p2p::Muxer& muxer,
                                                         std::string_view protocol) {
    auto stream = co_await muxer.open_stream();
    if (!stream) co_return p2p::fail(stream.error());
    p2p::Stream& s = **stream;
    std::vector<std::string> protocols{std::string(protocol)};
    auto selected =
        co_await p2p::within(s, stream_limit, p2p::multistream::select(s, std::move(protocols)));
    if (!selected) co_return p2p::fail(selected.error());
    co_return std::move(*stream);
}

enum class Stage { dial, identify, ping, find_node };
constexpr const char* stage_names[] = {"dial", "identify", "ping", "find_node"};

struct Visit {
    std::optional<Stage> failed_at;  // none: the visit succeeded
    std::string error;
    Clock::duration latency{};               // dial to the last answer (ping or FIND_NODE)
    Clock::duration handshake{};             // dial to established connection
    Clock::duration identified{};            // dial to the node's identify message
    std::shared_ptr<p2p::Muxer> connection;  // kept when the peer stays
};

// Writes `request` and reads the answer.
inline asio::awaitable<p2p::Result<p2p::kad::Message>> ask(p2p::Stream& stream,
                                                           p2p::kad::Message request) {
    if (auto w = co_await p2p::write_frame(stream, p2p::kad::encode(request)); !w)
        co_return p2p::fail(w.error());
    auto frame = co_await p2p::read_frame(stream, p2p::kad::max_message_size);
    if (!frame) co_return p2p::fail(frame.error());
    co_return p2p::kad::decode(*frame);
}

// One FIND_NODE of a random key on a stream of its own.
inline asio::awaitable<p2p::Result<void>> find_node(p2p::Muxer& muxer) {
    auto stream = co_await open(muxer, p2p::kad::protocol_name);
    if (!stream) co_return p2p::fail(stream.error());
    p2p::kad::Message request;
    request.type = p2p::kad::MessageType::FindNode;
    request.key = p2p::PeerId::random().bytes();
    p2p::Stream& s = **stream;
    auto answer = co_await p2p::within(s, stream_limit, ask(s, std::move(request)));
    if (!answer) co_return p2p::fail(answer.error());
    if (answer->type != p2p::kad::MessageType::FindNode)
        co_return p2p::fail(p2p::Errc::protocol_violation);
    co_await s.close();
    co_return p2p::Result<void>{};
}

// Dials `node`, reads its identify message, pings it once, asks `lookups` FIND_NODEs one after
// the other; leaves unless `stay`.
inline asio::awaitable<Visit> visit(Peer& peer, const p2p::Multiaddr& node, bool stay,
                                    std::size_t lookups) {
    const auto start = Clock::now();
    const auto executor = co_await asio::this_coro::executor;
    auto dialled = co_await peer.transport->dial(node, std::nullopt);
    if (!dialled) co_return Visit{Stage::dial, dialled.error().message(), {}, {}, {}, nullptr};
    const auto handshake = Clock::now() - start;
    std::shared_ptr<p2p::Muxer> muxer = std::move(dialled->muxer);
    std::vector<std::string> protocols{std::string(p2p::identify::protocol_name),
                                       std::string(p2p::ping::protocol_name)};
    auto info =
        std::make_shared<const p2p::identify::Info>(p2p::identify::Info{peer.identity.public_key(),
                                                                        "ipfs/0.1.0",
                                                                        "varnel-bench-load/1.0.0",
                                                                        {},
                                                                        std::move(protocols),
                                                                        dialled->remote_address});
    asio::co_spawn(executor, serve_inbound(muxer, info), asio::detached);

    const auto failed = [&](Stage stage, std::error_code ec) {
        muxer->close();
        return Visit{stage, ec.message(), {}, {}, {}, nullptr};
    };
    auto identify_stream = co_await open(*muxer, p2p::identify::protocol_name);
    if (!identify_stream) co_return failed(Stage::identify, identify_stream.error());
    auto identified = co_await p2p::within(**identify_stream, stream_limit,
                                           p2p::identify::receive(**identify_stream));
    if (!identified) co_return failed(Stage::identify, identified.error());
    if (!identified->public_key) co_return failed(Stage::identify, p2p::Errc::invalid_key);

    const auto identified_at = Clock::now() - start;
    auto ping_stream = co_await open(*muxer, p2p::ping::protocol_name);
    if (!ping_stream) co_return failed(Stage::ping, ping_stream.error());
    auto rtt =
        co_await p2p::within(**ping_stream, stream_limit, p2p::ping::send_ping(**ping_stream));
    if (!rtt) co_return failed(Stage::ping, rtt.error());
    co_await (*ping_stream)->close();
    for (std::size_t i = 0; i < lookups; ++i) {
        if (auto found = co_await find_node(*muxer); !found)
            co_return failed(Stage::find_node, found.error());
    }

    Visit done{std::nullopt, {}, Clock::now() - start, handshake, identified_at, nullptr};
    if (stay)
        done.connection = std::move(muxer);
    else
        muxer->close();
    co_return done;
}

// ---- peers and phases ----

// Peers not used yet, by generator thread: each is made on, and only touched from, its thread.
class PeerPool {
  public:
    explicit PeerPool(Generator& generator) : generator_(generator), peers_(generator.size()) {}
    ~PeerPool() { clear(); }

    PeerPool(const PeerPool&) = delete;
    PeerPool& operator=(const PeerPool&) = delete;

    std::size_t size() const {
        std::size_t n = 0;
        for (const auto& peers : peers_) n += peers.size();
        return n;
    }

    // Makes peers until there are `count` on the threads `concurrency` visits at a time use, in
    // proportion to the visits each thread runs (run_phase puts visit w on thread w % threads).
    // All threads make theirs at once.
    void fill(std::size_t count, std::size_t concurrency) {
        const std::size_t threads = peers_.size();
        concurrency = std::max<std::size_t>(1, concurrency);
        generator_.on_each([&](unsigned i) {
            const std::size_t visits = concurrency / threads + (i < concurrency % threads ? 1 : 0);
            const std::size_t share = (count * visits + concurrency - 1) / concurrency;
            auto& mine = peers_[i];
            mine.reserve(share);
            while (mine.size() < share)
                mine.push_back(make_peer(generator_.context(i).get_executor()));
        });
    }

    std::vector<Peer>& of(unsigned thread) { return peers_[thread]; }

    void clear() {
        generator_.on_each([&](unsigned i) { peers_[i].clear(); });
    }

  private:
    Generator& generator_;
    std::vector<std::vector<Peer>> peers_;
};

struct HeldPeer {
    Peer peer;
    std::shared_ptr<p2p::Muxer> connection;
};

struct PhaseResult {
    std::size_t succeeded = 0;
    std::map<std::string, std::size_t> failures;  // "stage: error" -> count
    std::vector<double> latencies_ms;
    std::vector<double> handshakes_ms;  // the dial's share of each
    std::vector<double> identified_ms;  // up to the identify message
    double seconds = 0;
    double node_cpu = 0;                      // seconds of the node's CPU during the phase
    double node_busiest = 0;                  // share of one core its busiest thread used
    double generator_cpu = 0;                 // seconds of this process's CPU
    double generator_busiest = 0;             // share of one core the busiest generator thread used
    double machine_idle = 0;                  // idle CPUs of the machine, on average
    bool out_of_peers = false;                // a thread had no peer left before the phase's end
    std::vector<std::vector<HeldPeer>> held;  // by generator thread, when the peers stayed

    std::size_t failed() const {
        std::size_t n = 0;
        for (const auto& [_, count] : failures) n += count;
        return n;
    }
    std::size_t held_count() const {
        std::size_t n = 0;
        for (const auto& h : held) n += h.size();
        return n;
    }
    double rate() const { return seconds > 0 ? static_cast<double>(succeeded) / seconds : 0; }
    double node_cores() const { return seconds > 0 ? node_cpu / seconds : 0; }
    double generator_cores() const { return seconds > 0 ? generator_cpu / seconds : 0; }
    double percentile(double p) const { return percentile_of(latencies_ms, p); }
    static double percentile_of(std::vector<double> values, double p) {
        if (values.empty()) return 0;
        const auto at = std::min(values.size() - 1,
                                 static_cast<std::size_t>(p * static_cast<double>(values.size())));
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at),
                         values.end());
        return values[at];
    }
};

// Peers from `pool` visit `node`, `concurrency` at a time (spread over the generator's threads,
// each visit on its peer's thread), until `max_visits` have started, `limit` has passed or a
// thread has no peer left; visits under way then finish. With `stay`, the peers and their
// connections are kept in the result. Each visit makes `lookups` FIND_NODEs.
inline PhaseResult run_phase(Generator& generator, PeerPool& pool, const NodeProcess& process,
                             const p2p::Multiaddr& node, std::size_t concurrency,
                             Clock::duration limit, std::size_t max_visits, bool stay,
                             std::size_t lookups) {
    const unsigned threads = generator.size();
    std::vector<PhaseResult> tallies(threads);  // each written by its own thread only
    std::vector<std::vector<HeldPeer>> held(threads);
    std::atomic<std::size_t> started{0};
    std::atomic<bool> out_of_peers{false};
    const auto start = Clock::now();
    const double node_cpu = process.cpu_seconds();
    const ThreadTimes node_threads = process.thread_cpu_seconds();
    const double own_cpu = own_cpu_seconds();
    const std::vector<double> generator_cpu = generator.cpu_seconds();
    const double idle = machine_idle_seconds();

    auto worker = [&](unsigned thread) -> asio::awaitable<void> {
        auto& peers = pool.of(thread);
        auto& tally = tallies[thread];
        for (;;) {
            if (Clock::now() - start >= limit) break;
            if (peers.empty()) {
                out_of_peers = true;
                break;
            }
            if (started.fetch_add(1, std::memory_order_relaxed) >= max_visits) break;
            Peer peer = std::move(peers.back());
            peers.pop_back();
            Visit v = co_await visit(peer, node, stay, lookups);
            if (v.failed_at) {
                ++tally.failures[fmt::format("{}: {}", stage_names[static_cast<int>(*v.failed_at)],
                                             v.error)];
                continue;
            }
            ++tally.succeeded;
            const auto ms = [](Clock::duration d) {
                return std::chrono::duration<double, std::milli>(d).count();
            };
            tally.latencies_ms.push_back(ms(v.latency));
            tally.handshakes_ms.push_back(ms(v.handshake));
            tally.identified_ms.push_back(ms(v.identified));
            if (v.connection)
                held[thread].push_back(HeldPeer{std::move(peer), std::move(v.connection)});
            // Otherwise the peer has left: its transport (and socket) go here.
        }
    };
    std::vector<std::future<void>> running;
    for (std::size_t w = 0; w < concurrency; ++w) {
        const unsigned thread = static_cast<unsigned>(w % threads);
        running.push_back(
            asio::co_spawn(generator.context(thread), worker(thread), asio::use_future));
    }
    for (auto& r : running) r.get();

    PhaseResult result;
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.node_cpu = process.cpu_seconds() - node_cpu;
    result.node_busiest =
        busiest_thread(node_threads, process.thread_cpu_seconds(), result.seconds);
    result.generator_cpu = own_cpu_seconds() - own_cpu;
    const std::vector<double> generator_after = generator.cpu_seconds();
    for (unsigned i = 0; i < threads; ++i)
        result.generator_busiest = std::max(
            result.generator_busiest, (generator_after[i] - generator_cpu[i]) / result.seconds);
    result.machine_idle = (machine_idle_seconds() - idle) / result.seconds;
    result.out_of_peers = out_of_peers;
    result.held = std::move(held);
    for (unsigned i = 0; i < threads; ++i) {
        auto& t = tallies[i];
        result.succeeded += t.succeeded;
        for (const auto& [what, count] : t.failures) result.failures[what] += count;
        result.latencies_ms.insert(result.latencies_ms.end(), t.latencies_ms.begin(),
                                   t.latencies_ms.end());
        result.handshakes_ms.insert(result.handshakes_ms.end(), t.handshakes_ms.begin(),
                                    t.handshakes_ms.end());
        result.identified_ms.insert(result.identified_ms.end(), t.identified_ms.begin(),
                                    t.identified_ms.end());
    }
    return result;
}

// Closes the connections a phase held and drops their peers, each on its own thread, then gives
// both sides a moment to clean up.
inline void leave_all(Generator& generator, PhaseResult& phase) {
    using namespace std::chrono_literals;
    generator.on_each([&](unsigned i) {
        if (i >= phase.held.size()) return;
        for (auto& held : phase.held[i]) held.connection->close();
        phase.held[i].clear();
    });
    std::this_thread::sleep_for(1s);
}

}  // namespace bootstrap_bench
