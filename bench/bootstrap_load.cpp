// Our bootstrap node (build/bin/server) next to a js-libp2p node offering the same protocols
// (bench/js_bootstrap_node.mjs: QUIC, Kademlia server mode, identify, ping, circuit relay v2
// server), under the same load, in one run. Not a test.
//
//     scripts/build -j6 server bench_bootstrap_load
//     build/bin/bench_bootstrap_load [--rounds 3] [--threads 6] [--concurrency 16]
//                                    [--churn 6000] [--churn-seconds 8] [--held 1000]
//                                    [--only ours|js] [--server PATH]
//
// The load comes from this process, on our own stack: every visiting peer has its own Ed25519
// identity, QUIC transport and UDP socket, dials the node over loopback, identifies it (reads its
// identify message), pings it once and, in the churn phases, leaves (closes the connection).
// While connected it answers the node's own identify and ping streams, as a real peer would.
// Per round and node, in this order, each node freshly started:
//   warm-up   a few visits, not counted;
//   single    visits one at a time: latency without queueing;
//   held      `--held` peers connect and stay; the node's VmRSS (/proc/PID/status) before and
//             after, divided by the connections held, is its memory per held connection;
//   churn     `--concurrency` peers at a time visit and leave, until `--churn` visits or
//             `--churn-seconds` have passed: connections per second and latency p50/p99 of one
//             visit (dial to ping answer).
// Rounds alternate between the two nodes; the summary gives each figure's median over the rounds
// and its ratio to the js node. The node's and this generator's CPU time during churn show which
// side is the bottleneck (the generator must not be). Failed visits are counted by stage and
// error: no dial may be refused. The js node refuses part of the handshakes (QUIC
// CONNECTION_REFUSED from its QUIC stack, whatever its connection-manager limits) once about 32
// are under way at once, hence the default of 16.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "p2p/core/identity.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/multistream.hpp"
#include "p2p/core/timeout.hpp"
#include "p2p/protocols/identify/wire.hpp"
#include "p2p/protocols/ping/wire.hpp"
#include "p2p/transport/quic/quic_transport.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- the node under measurement, as a child process ----

// A node program started with its standard output and error on one pipe, which a thread drains
// for as long as it runs (our node prints lines for every connection). Ready once it printed a
// QUIC listen address and its PeerId.
class NodeProcess {
  public:
    NodeProcess(const std::string& program, const std::vector<std::string>& args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            throw std::runtime_error(fmt::format("cannot start {}: {}", program, std::strerror(rc)));
        }
        fd_ = fds[0];
        reader_ = std::thread([this] { drain(); });
    }

    ~NodeProcess() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 30 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        reader_.join();
        ::close(fd_);
    }

    // The address to dial, /p2p/ included; throws when the node did not get ready in time.
    p2p::Multiaddr wait_ready(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, limit, [this] { return (address_ && peer_) || ended_; }) || !address_ || !peer_)
            throw std::runtime_error("the node did not start; its output:\n" + tail_);
        return address_->with_peer_id(*peer_);
    }

    pid_t pid() const { return pid_; }

    // VmRSS in KiB.
    long rss_kib() const {
        std::ifstream status(fmt::format("/proc/{}/status", pid_));
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
        return 0;
    }

    // User and system CPU time so far, in seconds.
    double cpu_seconds() const {
        std::ifstream stat(fmt::format("/proc/{}/stat", pid_));
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; fields >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) {
                stime = std::stol(field);
                break;
            }
        }
        return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

    std::string tail() const {
        std::lock_guard lock(mutex_);
        return tail_;
    }

  private:
    void drain() {
        char buffer[65536];
        std::string line;
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            std::lock_guard lock(mutex_);
            tail_.append(buffer, static_cast<std::size_t>(n));
            if (tail_.size() > 8192) tail_.erase(0, tail_.size() - 4096);
            if (address_ && peer_) continue;
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] != '\n') {
                    line.push_back(buffer[i]);
                    continue;
                }
                parse(line);
                line.clear();
            }
            if (address_ && peer_) ready_.notify_all();
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        ready_.notify_all();
    }

    // "… Listening on /ip4/…/udp/…/quic-v1[/p2p/…]" and "Local peer id: …".
    void parse(const std::string& line) {
        if (const auto at = line.find("Listening on "); at != std::string::npos && !address_) {
            const std::string text = line.substr(at + 13, line.find(' ', at + 13) - (at + 13));
            if (auto address = p2p::Multiaddr::parse(text); address && text.find("/quic-v1") != std::string::npos)
                address_ = address->without_peer_id();
        }
        if (const auto at = line.find("Local peer id: "); at != std::string::npos && !peer_) {
            if (auto peer = p2p::PeerId::parse(line.substr(at + 15))) peer_ = *peer;
        }
    }

    pid_t pid_ = 0;
    int fd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<p2p::Multiaddr> address_;
    std::optional<p2p::PeerId> peer_;
    bool ended_ = false;
    std::string tail_;
};

// ---- one visiting peer ----

constexpr auto stream_limit = std::chrono::seconds(10);

// A peer of the load: its own identity and transport (hence its own UDP socket).
struct Peer {
    p2p::Keypair identity;
    p2p::TransportHandle transport;
};

Peer make_peer(asio::any_io_executor executor) {
    auto identity = p2p::Keypair::generate_ed25519();
    auto transport = p2p::quic::create_transport(identity, std::move(executor));
    if (!transport) throw std::runtime_error("QUIC transport: " + transport.error().message());
    return Peer{std::move(identity), std::move(*transport)};
}

// What the node's identify and ping streams to the peer get: identify is answered with the
// peer's key and protocols, pings are echoed.
asio::awaitable<void> serve_stream(p2p::StreamPtr stream, std::shared_ptr<const p2p::identify::Info> info) {
    p2p::Stream& s = *stream;
    std::vector<std::string> protocols{std::string(p2p::identify::protocol_name), std::string(p2p::ping::protocol_name)};
    auto protocol = co_await p2p::within(s, stream_limit, p2p::multistream::accept(s, std::move(protocols)));
    if (!protocol) co_return;
    if (*protocol == p2p::identify::protocol_name)
        co_await p2p::within(s, stream_limit, p2p::identify::send(s, *info));
    else
        co_await p2p::ping::echo_pings(s, std::chrono::seconds(60));
}

asio::awaitable<void> serve_inbound(std::shared_ptr<p2p::Muxer> muxer, std::shared_ptr<const p2p::identify::Info> info,
                                    asio::any_io_executor executor) {
    for (;;) {
        auto stream = co_await muxer->accept_stream();
        if (!stream) co_return;
        asio::co_spawn(asio::make_strand(executor), serve_stream(std::move(*stream), info), asio::detached);
    }
}

// Opens a stream of `protocol` on `muxer`.
asio::awaitable<p2p::Result<p2p::StreamPtr>> open(p2p::Muxer& muxer, std::string_view protocol) {
    auto stream = co_await muxer.open_stream();
    if (!stream) co_return p2p::fail(stream.error());
    p2p::Stream& s = **stream;
    std::vector<std::string> protocols{std::string(protocol)};
    auto selected = co_await p2p::within(s, stream_limit, p2p::multistream::select(s, std::move(protocols)));
    if (!selected) co_return p2p::fail(selected.error());
    co_return std::move(*stream);
}

enum class Stage { dial, identify, ping };
constexpr const char* stage_names[] = {"dial", "identify", "ping"};

struct Visit {
    std::optional<Stage> failed_at;  // none: the visit succeeded
    std::string error;
    Clock::duration latency{};       // dial to ping answer
    Clock::duration handshake{};     // dial to established connection
    Clock::duration identified{};    // dial to the node's identify message
    std::shared_ptr<p2p::Muxer> connection;  // kept when the peer stays
};

// Dials `node`, reads its identify message, pings it once; leaves unless `stay`.
asio::awaitable<Visit> visit(Peer& peer, const p2p::Multiaddr& node, bool stay) {
    const auto start = Clock::now();
    const auto executor = co_await asio::this_coro::executor;
    auto dialled = co_await peer.transport->dial(node, std::nullopt);
    if (!dialled) co_return Visit{Stage::dial, dialled.error().message(), {}, {}, {}, nullptr};
    const auto handshake = Clock::now() - start;
    std::shared_ptr<p2p::Muxer> muxer = std::move(dialled->muxer);
    std::vector<std::string> protocols{std::string(p2p::identify::protocol_name), std::string(p2p::ping::protocol_name)};
    auto info = std::make_shared<const p2p::identify::Info>(p2p::identify::Info{
        peer.identity.public_key(), "ipfs/0.1.0", "varnel-bench-load/1.0.0", {}, std::move(protocols),
        dialled->remote_address});
    asio::co_spawn(asio::make_strand(executor), serve_inbound(muxer, info, executor), asio::detached);

    const auto failed = [&](Stage stage, std::error_code ec) {
        muxer->close();
        return Visit{stage, ec.message(), {}, {}, {}, nullptr};
    };
    auto identify_stream = co_await open(*muxer, p2p::identify::protocol_name);
    if (!identify_stream) co_return failed(Stage::identify, identify_stream.error());
    auto identified =
        co_await p2p::within(**identify_stream, stream_limit, p2p::identify::receive(**identify_stream));
    if (!identified) co_return failed(Stage::identify, identified.error());
    if (!identified->public_key) co_return failed(Stage::identify, p2p::Errc::invalid_key);

    const auto identified_at = Clock::now() - start;
    auto ping_stream = co_await open(*muxer, p2p::ping::protocol_name);
    if (!ping_stream) co_return failed(Stage::ping, ping_stream.error());
    auto rtt = co_await p2p::within(**ping_stream, stream_limit, p2p::ping::send_ping(**ping_stream));
    if (!rtt) co_return failed(Stage::ping, rtt.error());
    co_await (*ping_stream)->close();

    Visit done{std::nullopt, {}, Clock::now() - start, handshake, identified_at, nullptr};
    if (stay)
        done.connection = std::move(muxer);
    else
        muxer->close();
    co_return done;
}

// ---- phases ----

struct PhaseResult {
    std::size_t succeeded = 0;
    std::map<std::string, std::size_t> failures;  // "stage: error" -> count
    std::vector<double> latencies_ms;
    std::vector<double> handshakes_ms;  // the dial's share of each
    std::vector<double> identified_ms;  // up to the identify message
    double seconds = 0;
    double node_cpu = 0;       // seconds of the node's CPU during the phase
    double generator_cpu = 0;  // seconds of ours
    std::vector<std::shared_ptr<p2p::Muxer>> held;

    std::size_t failed() const {
        std::size_t n = 0;
        for (const auto& [_, count] : failures) n += count;
        return n;
    }
    double rate() const { return seconds > 0 ? static_cast<double>(succeeded) / seconds : 0; }
    double percentile(double p) const { return percentile_of(latencies_ms, p); }
    static double percentile_of(std::vector<double> sorted, double p) {
        if (sorted.empty()) return 0;
        const auto at = std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())));
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at), sorted.end());
        return sorted[at];
    }
};

double own_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Creates `count` peers on `threads` threads.
std::vector<Peer> make_peers(asio::io_context& io, std::size_t count, unsigned threads) {
    std::vector<std::optional<Peer>> made(count);
    std::atomic<std::size_t> next{0};
    std::vector<std::future<void>> workers;
    for (unsigned w = 0; w < std::max(1u, threads); ++w)
        workers.push_back(std::async(std::launch::async, [&] {
            for (std::size_t i; (i = next++) < count;) made[i] = make_peer(io.get_executor());
        }));
    for (auto& worker : workers) worker.get();
    std::vector<Peer> peers;
    peers.reserve(count);
    for (auto& peer : made) peers.push_back(std::move(*peer));
    return peers;
}

// `peers` visit `node`, `concurrency` at a time, until all have or `limit` has passed (visits
// under way then finish). With `stay`, the connections are kept in the result.
PhaseResult run_phase(asio::io_context& io, NodeProcess& process, const p2p::Multiaddr& node, std::vector<Peer>& peers,
                      std::size_t concurrency, Clock::duration limit, bool stay) {
    PhaseResult result;
    std::mutex mutex;
    std::atomic<std::size_t> next{0};
    const auto start = Clock::now();
    const double node_cpu = process.cpu_seconds();
    const double own_cpu = own_cpu_seconds();
    auto worker = [&]() -> asio::awaitable<void> {
        for (std::size_t i; Clock::now() - start < limit && (i = next++) < peers.size();) {
            Visit v = co_await visit(peers[i], node, stay);
            if (!stay) {
                // The peer has left: its transport (and socket) go once the connection is gone.
                peers[i].transport.reset();
            }
            std::lock_guard lock(mutex);
            if (v.failed_at) {
                ++result.failures[fmt::format("{}: {}", stage_names[static_cast<int>(*v.failed_at)], v.error)];
                continue;
            }
            ++result.succeeded;
            const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
            result.latencies_ms.push_back(ms(v.latency));
            result.handshakes_ms.push_back(ms(v.handshake));
            result.identified_ms.push_back(ms(v.identified));
            if (v.connection) result.held.push_back(std::move(v.connection));
        }
    };
    std::vector<std::future<void>> running;
    for (std::size_t w = 0; w < std::min(concurrency, peers.size()); ++w)
        running.push_back(asio::co_spawn(asio::make_strand(io), worker(), asio::use_future));
    for (auto& r : running) r.get();
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.node_cpu = process.cpu_seconds() - node_cpu;
    result.generator_cpu = own_cpu_seconds() - own_cpu;
    return result;
}

// Closes held connections and drops the peers, then gives both sides a moment to clean up.
void leave_all(asio::io_context& io, PhaseResult& phase, std::vector<Peer>& peers) {
    asio::post(io, asio::use_future([&] {
        for (auto& connection : phase.held) connection->close();
        phase.held.clear();
        peers.clear();
    })).get();
    std::this_thread::sleep_for(1s);
}

struct Options {
    std::string server;
    std::string node;
    std::string script;
    unsigned threads = 6;
    unsigned rounds = 3;
    // The js node refuses handshakes (QUIC CONNECTION_REFUSED) from about 32 at a time on.
    std::size_t concurrency = 16;
    std::size_t churn = 6000;
    double churn_seconds = 8;
    std::size_t held = 1000;
    std::size_t single = 200;
    std::string only;  // "ours" or "js": measure one node alone (no ratios)
};

struct RoundResult {
    PhaseResult single;
    PhaseResult churn;
    std::size_t held = 0;
    std::size_t held_failed = 0;
    double kib_per_held = 0;
    long rss_before_kib = 0;
};

void print_failures(const PhaseResult& phase) {
    for (const auto& [what, count] : phase.failures) fmt::print("      failed {:6}  {}\n", count, what);
}

RoundResult measure(asio::io_context& io, const std::string& name, NodeProcess& process, const Options& options) {
    const p2p::Multiaddr node = process.wait_ready(20s);
    RoundResult round;
    {
        auto peers = make_peers(io, 20, options.threads);
        auto warm = run_phase(io, process, node, peers, 4, 30s, false);
        leave_all(io, warm, peers);
    }
    {
        auto peers = make_peers(io, options.single, options.threads);
        round.single = run_phase(io, process, node, peers, 1, 30s, false);
        leave_all(io, round.single, peers);
    }
    {
        auto peers = make_peers(io, options.held, options.threads);
        round.rss_before_kib = process.rss_kib();
        auto held = run_phase(io, process, node, peers, options.concurrency, 60s, true);
        std::this_thread::sleep_for(2s);  // the node's own identify and ping exchanges settle
        const long rss_after = process.rss_kib();
        round.held = held.held.size();
        round.held_failed = held.failed();
        if (round.held) round.kib_per_held = static_cast<double>(rss_after - round.rss_before_kib) / round.held;
        fmt::print("  {:4} held    {:6} connections, VmRSS {} -> {} KiB: {:.1f} KiB each\n", name, round.held,
                   round.rss_before_kib, rss_after, round.kib_per_held);
        print_failures(held);
        leave_all(io, held, peers);
    }
    {
        auto peers = make_peers(io, options.churn, options.threads);
        round.churn = run_phase(io, process, node, peers, options.concurrency,
                                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.churn_seconds)),
                                false);
        leave_all(io, round.churn, peers);
    }
    const auto& s = round.single;
    const auto& c = round.churn;
    fmt::print("  {:4} single  {:6} visits, latency p50 {:.2f} ms p99 {:.2f} ms (p50 handshake {:.2f} ms, identified "
               "{:.2f} ms)\n",
               name, s.succeeded, s.percentile(0.5), s.percentile(0.99), PhaseResult::percentile_of(s.handshakes_ms, 0.5),
               PhaseResult::percentile_of(s.identified_ms, 0.5));
    print_failures(s);
    fmt::print("  {:4} churn   {:6} visits in {:.2f} s: {:.0f} connections/s, latency p50 {:.2f} ms p99 {:.2f} ms "
               "(p50 handshake {:.2f} ms, identified {:.2f} ms); CPU cores busy: node {:.2f}, generator {:.2f}\n",
               name, c.succeeded, c.seconds, c.rate(), c.percentile(0.5), c.percentile(0.99),
               PhaseResult::percentile_of(c.handshakes_ms, 0.5), PhaseResult::percentile_of(c.identified_ms, 0.5),
               c.node_cpu / c.seconds, c.generator_cpu / c.seconds);
    print_failures(c);
    if (c.failed() + s.failed() + round.held_failed == 0) fmt::print("  {:4} no failed visits\n", name);
    return round;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Summary {
    double rate, churn_p50, churn_p99, single_p50, single_p99, kib_per_held, node_cores, node_cpu_ms;
    std::size_t failed;
};

Summary summarize(const std::vector<RoundResult>& rounds) {
    std::vector<double> rate, cp50, cp99, sp50, sp99, kib, cores, cpu_ms;
    std::size_t failed = 0;
    for (const auto& r : rounds) {
        rate.push_back(r.churn.rate());
        cp50.push_back(r.churn.percentile(0.5));
        cp99.push_back(r.churn.percentile(0.99));
        sp50.push_back(r.single.percentile(0.5));
        sp99.push_back(r.single.percentile(0.99));
        kib.push_back(r.kib_per_held);
        cores.push_back(r.churn.node_cpu / r.churn.seconds);
        if (r.churn.succeeded) cpu_ms.push_back(1000 * r.churn.node_cpu / static_cast<double>(r.churn.succeeded));
        failed += r.churn.failed() + r.single.failed() + r.held_failed;
    }
    return {median(rate),  median(cp50),  median(cp99),   median(sp50), median(sp99),
            median(kib),   median(cores), median(cpu_ms), failed};
}

void print_summary(const std::vector<RoundResult>& ours, const std::vector<RoundResult>& js, unsigned rounds) {
    const Summary a = summarize(ours);
    const Summary b = summarize(js);
    const auto ratio = [](double x, double y) { return y > 0 ? x / y : 0; };
    fmt::print("\nmedians of {} rounds      ours        js   ours/js\n", rounds);
    fmt::print("connections/s       {:10.0f} {:9.0f} {:9.2f}\n", a.rate, b.rate, ratio(a.rate, b.rate));
    fmt::print("churn p50 ms        {:10.2f} {:9.2f} {:9.2f}\n", a.churn_p50, b.churn_p50, ratio(a.churn_p50, b.churn_p50));
    fmt::print("churn p99 ms        {:10.2f} {:9.2f} {:9.2f}\n", a.churn_p99, b.churn_p99, ratio(a.churn_p99, b.churn_p99));
    fmt::print("single p50 ms       {:10.2f} {:9.2f} {:9.2f}\n", a.single_p50, b.single_p50, ratio(a.single_p50, b.single_p50));
    fmt::print("single p99 ms       {:10.2f} {:9.2f} {:9.2f}\n", a.single_p99, b.single_p99, ratio(a.single_p99, b.single_p99));
    fmt::print("KiB per held conn   {:10.1f} {:9.1f} {:9.2f}\n", a.kib_per_held, b.kib_per_held,
               ratio(a.kib_per_held, b.kib_per_held));
    fmt::print("node CPU ms/conn    {:10.2f} {:9.2f} {:9.2f}\n", a.node_cpu_ms, b.node_cpu_ms,
               ratio(a.node_cpu_ms, b.node_cpu_ms));
    fmt::print("node CPU cores      {:10.2f} {:9.2f}\n", a.node_cores, b.node_cores);
    fmt::print("failed visits       {:10} {:9}\n", a.failed, b.failed);
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path bin = std::filesystem::canonical("/proc/self/exe").parent_path();
    Options options;
    options.server = (bin / "server").string();
    options.node = VARNEL_NODE;
    options.script = VARNEL_BENCH_DIR "/js_bootstrap_node.mjs";
    CLI::App app{"Our bootstrap node against a js-libp2p node under the same load"};
    app.add_option("--server", options.server, "our node's program")->capture_default_str();
    app.add_option("--node", options.node, "Node 22")->capture_default_str();
    app.add_option("--script", options.script, "the js node's script")->capture_default_str();
    app.add_option("--threads", options.threads, "threads of the load generator")->capture_default_str();
    app.add_option("--rounds", options.rounds, "rounds per node (medians are reported)")->capture_default_str();
    app.add_option("--concurrency", options.concurrency, "visits under way at once")->capture_default_str();
    app.add_option("--churn", options.churn, "visits of the churn phase at most")->capture_default_str();
    app.add_option("--churn-seconds", options.churn_seconds, "time limit of the churn phase")->capture_default_str();
    app.add_option("--held", options.held, "connections held")->capture_default_str();
    app.add_option("--single", options.single, "visits one at a time")->capture_default_str();
    app.add_option("--only", options.only, "measure one node alone, without ratios")
        ->check(CLI::IsMember({"ours", "js"}));
    CLI11_PARSE(app, argc, argv);

    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::signal(SIGPIPE, SIG_IGN);

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < std::max(1u, options.threads); ++i) threads.emplace_back([&io] { io.run(); });

    std::vector<RoundResult> ours, js;
    int status = 0;
    try {
        for (unsigned r = 1; r <= options.rounds; ++r) {
            fmt::print("round {} of {}\n", r, options.rounds);
            if (options.only != "js") {
                NodeProcess process(options.server, {"--listen-addr", "127.0.0.1", "--port", "0"});
                ours.push_back(measure(io, "ours", process, options));
            }
            if (options.only != "ours") {
                NodeProcess process(options.node, {options.script});
                js.push_back(measure(io, "js", process, options));
            }
            std::fflush(stdout);
        }
        if (options.only.empty()) print_summary(ours, js, options.rounds);
    } catch (const std::exception& e) {
        fmt::print(stderr, "bench_bootstrap_load: {}\n", e.what());
        status = 1;
    }
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    return status;
}
