// Our bootstrap node (build/bin/server) next to a js-libp2p node offering the same protocols
// (bench/js_bootstrap_node.mjs: QUIC, Kademlia server mode, identify, ping, circuit relay v2
// server), under the same load, in one run: how many connections per second each node takes,
// at what latency, and how much memory a held connection costs it. Not a test.
//
//     scripts/build -j4 server bench_bootstrap_load
//     build/bin/bench_bootstrap_load [--rounds 3] [--levels 8,16,32,64,128,256] [--level-seconds 3]
//                                    [--level-visits 30000] [--held 1000] [--single 200]
//                                    [--threads N] [--only ours|js] [--server PATH]
//                                    [--baseline PATH] [--lookups N]
//     quick look (about half a minute):
//     build/bin/bench_bootstrap_load --rounds 1 --levels 16,64 --level-seconds 2 --held 200
//     --single 50
//
// The load comes from this process, on our own stack (bench/bootstrap_generator.hpp): every
// visiting peer has its own Ed25519 identity, QUIC transport and UDP socket, dials the node over
// loopback, identifies it (reads its identify message), pings it once and, in the churn phases,
// leaves (closes the connection); with `--lookups N` it also asks the node N Kademlia FIND_NODEs
// of random keys after the ping, one after the other, each on a stream of its own, and the
// visit's latency runs to the last answer. While connected it answers the node's own identify and
// ping streams, as a real peer would. The generator runs one io_context per thread (`--threads`, by
// default the machine's hardware threads less five, at least half of them, leaving the rest to the
// node); each peer lives on one thread, so a visit never hops between threads.
//
// Per round and node, in this order, each node freshly started:
//   warm-up   a few visits, not counted;
//   single    `--single` visits one at a time: latency without queueing;
//   held      `--held` peers connect (16 at a time) and stay; the node's VmRSS
//             (/proc/PID/status) before and after, divided by the connections held, is its
//             memory per held connection;
//   churn     its capacity: at each concurrency of `--levels` in turn, that many visits under
//             way at once for `--level-seconds` (or `--level-visits` visits): connections per
//             second, latency p50/p99 of one visit (dial to ping answer), CPU cores of the node
//             (and of its busiest thread) and of the generator (and of its busiest thread). The
//             node's level stops rising once it refuses or fails a visit, or its rate falls
//             below 70 % of its best (not counting levels when the machine was short of CPU).
//             Its capacity is the best rate at a level without any refused or failed visit.
// Every level's line is printed, with a warning when the generator rather than the node was the
// limit there (a generator thread busy 85 % of a core or more, or all of them together), or when
// the machine had less than one idle CPU (the figure then says little), and with the
// machine's load average. Each capacity line also gives a rough ceiling of the generator: the
// visits per second its threads would make, all busy, at that level's CPU per visit. Rounds
// alternate between the two nodes (which one goes first alternates too); the summary gives each
// figure's median over the rounds, its ratio to the js node, and each node's levels side by side.
// With `--baseline PATH` another build of our node (PATH, a `server` program) takes the js
// node's place, named "base": a change measured against the build before it, in one run.
// Failed visits are counted by stage and error. The js node's QUIC stack answers part of the
// handshakes with CONNECTION_REFUSED, whatever its connection-manager limits, once about 32 are
// under way at once.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "varnel/command_line.hpp"

#include "bootstrap_generator.hpp"
#include "bootstrap_node.hpp"

namespace {

using namespace std::chrono_literals;
using namespace bootstrap_bench;

// The machine's hardware threads less five: our node's run time has up to four workers, and one
// is left for the rest of it; at least half of them.
unsigned default_threads() {
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    return std::max({1u, hardware / 2, hardware > 5 ? hardware - 5 : 0u});
}

struct Options {
    std::string server;
    std::string node;
    std::string script;
    unsigned threads = default_threads();
    unsigned rounds = 3;
    std::vector<std::size_t> levels{8, 16, 32, 64, 128, 256};
    double level_seconds = 3;
    std::size_t level_visits = 30000;
    std::size_t held = 1000;
    std::size_t single = 200;
    std::string only;         // "ours" or "js": measure one node alone (no ratios)
    std::string baseline;     // another build of our node, measured in place of the js node
    std::size_t lookups = 0;  // Kademlia FIND_NODEs per visit
};

// Peers connecting at once while the held connections are made: few enough for the js node.
constexpr std::size_t held_concurrency = 16;
// A level whose rate falls below this share of the best so far ends the node's climb (a plateau
// does not: on a shared machine its noise hides the gain of the next level).
constexpr double rate_fall = 0.7;
// A generator thread (or all of them together) this busy is (near) what limits the load.
constexpr double saturated = 0.85;

struct Level {
    std::size_t concurrency = 0;
    PhaseResult churn;
    std::string load;  // load averages when it ended
    bool generator_limited = false;
};

struct RoundResult {
    PhaseResult single;
    std::vector<Level> levels;
    std::optional<std::size_t> best;  // index into levels
    std::size_t held = 0;
    std::size_t held_failed = 0;
    double kib_per_held = 0;
};

void print_failures(const PhaseResult& phase) {
    for (const auto& [what, count] : phase.failures)
        fmt::print("      failed {:6}  {}\n", count, what);
}

double ms_per(double cpu_seconds, std::size_t visits) {
    return visits ? 1000 * cpu_seconds / static_cast<double>(visits) : 0;
}

void print_level_header(const std::string& name) {
    fmt::print(
        "  {:4} churn  conc  visits conn/s   p50 ms   p99 ms | node cores busiest ms/conn | "
        "generator cores busiest ms/visit | idle cores  load\n",
        name);
}

// Less than one CPU of the machine idle on average: other load limited the phase.
bool machine_short(const PhaseResult& phase) {
    return phase.machine_idle < 1;
}

void print_level(const std::string& name, const Level& level, unsigned threads) {
    const PhaseResult& c = level.churn;
    fmt::print(
        "  {:4} churn {:5} {:7} {:6.0f} {:8.2f} {:8.2f} |     {:6.2f} {:7.2f} {:7.2f} |           "
        "{:5.2f} {:7.2f} {:8.2f} | {:10.1f}  {}\n",
        name, level.concurrency, c.succeeded, c.rate(), c.percentile(0.5), c.percentile(0.99),
        c.node_cores(), c.node_busiest, ms_per(c.node_cpu, c.succeeded), c.generator_cores(),
        c.generator_busiest, ms_per(c.generator_cpu, c.succeeded), c.machine_idle, level.load);
    print_failures(c);
    if (level.generator_limited)
        fmt::print(
            "      ! the generator is (near) the limit at this level: its busiest thread used "
            "{:.2f} of a core, all "
            "{} threads {:.2f} cores (the node {:.2f} cores, its busiest thread {:.2f})\n",
            c.generator_busiest, threads, c.generator_cores(), c.node_cores(), c.node_busiest);
    if (machine_short(c))
        fmt::print(
            "      ! the machine was short of CPU at this level ({:.1f} cores idle): node and "
            "generator "
            "competed for CPUs (with each other or other load), so the node may take more\n",
            c.machine_idle);
    if (c.out_of_peers)
        fmt::print("      (the level ran out of prepared peers after {:.2f} s)\n", c.seconds);
}

// Visits per second the generator's threads would make if all were busy at the CPU per visit of
// `phase`: a rough bound, since a busier thread spends less per visit (fewer wake-ups).
double generator_ceiling(const PhaseResult& phase, unsigned threads) {
    return phase.generator_cpu > 0
               ? static_cast<double>(phase.succeeded) * threads / phase.generator_cpu
               : 0;
}

// Peers the churn at `concurrency` can use in `seconds`: no visit is quicker than an unqueued
// one, and the rate at most grows with the concurrency from the last level's (with a margin).
std::size_t peers_needed(const RoundResult& round, std::size_t concurrency, double seconds,
                         std::size_t cap) {
    const double fastest =
        std::max(0.5, PhaseResult::percentile_of(round.single.latencies_ms, 0.05)) / 1000;
    double bound = static_cast<double>(concurrency) * seconds / fastest;
    if (!round.levels.empty()) {
        const Level& last = round.levels.back();
        const double growth =
            static_cast<double>(concurrency) / static_cast<double>(last.concurrency);
        bound = std::min(bound, 1.5 * last.churn.rate() * growth * seconds);
    }
    return std::min(cap, static_cast<std::size_t>(bound) + concurrency);
}

RoundResult measure(Generator& generator, const std::string& name, NodeProcess& process,
                    const Options& options) {
    const p2p::Multiaddr node = process.wait_ready(20s);
    RoundResult round;
    PeerPool pool(generator);
    {
        pool.fill(20, 4);
        auto warm = run_phase(generator, pool, process, node, 4, 30s, 20, false, options.lookups);
        leave_all(generator, warm);
    }
    {
        pool.fill(options.single, 1);
        round.single = run_phase(generator, pool, process, node, 1, 60s, options.single, false,
                                 options.lookups);
        leave_all(generator, round.single);
        const auto& s = round.single;
        fmt::print(
            "  {:4} single {:6} visits, latency p50 {:.2f} ms p99 {:.2f} ms (p50 handshake {:.2f} "
            "ms, "
            "identified {:.2f} ms); load {}\n",
            name, s.succeeded, s.percentile(0.5), s.percentile(0.99),
            PhaseResult::percentile_of(s.handshakes_ms, 0.5),
            PhaseResult::percentile_of(s.identified_ms, 0.5), load_average());
        print_failures(s);
    }
    {
        pool.fill(options.held, held_concurrency);
        const long rss_before = process.rss_kib();
        auto held = run_phase(generator, pool, process, node, held_concurrency, 60s, options.held,
                              true, options.lookups);
        std::this_thread::sleep_for(2s);  // the node's own identify and ping exchanges settle
        const long rss_after = process.rss_kib();
        round.held = held.held_count();
        round.held_failed = held.failed();
        if (round.held)
            round.kib_per_held =
                static_cast<double>(rss_after - rss_before) / static_cast<double>(round.held);
        fmt::print("  {:4} held   {:6} connections, VmRSS {} -> {} KiB: {:.1f} KiB each; load {}\n",
                   name, round.held, rss_before, rss_after, round.kib_per_held, load_average());
        print_failures(held);
        leave_all(generator, held);
    }
    print_level_header(name);
    const auto limit = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options.level_seconds));
    for (const std::size_t concurrency : options.levels) {
        pool.fill(peers_needed(round, concurrency, options.level_seconds, options.level_visits),
                  concurrency);
        Level level{concurrency,
                    run_phase(generator, pool, process, node, concurrency, limit,
                              options.level_visits, false, options.lookups),
                    load_average(), false};
        leave_all(generator, level.churn);
        level.generator_limited = level.churn.generator_busiest >= saturated ||
                                  level.churn.generator_cores() >= saturated * generator.size();
        print_level(name, level, generator.size());
        round.levels.push_back(std::move(level));
        const PhaseResult& c = round.levels.back().churn;
        if (c.failed()) {
            fmt::print("  {:4} stops: failed visits at {} at a time\n", name, concurrency);
            break;
        }
        const double best = round.best ? round.levels[*round.best].churn.rate() : 0;
        if (c.rate() > best) round.best = round.levels.size() - 1;
        // A level that other load on the machine starved says nothing about where the node stops.
        if (!machine_short(c) && c.rate() < rate_fall * best) {
            fmt::print("  {:4} stops: the rate fell below {:.0f} % of its best\n", name,
                       100 * rate_fall);
            break;
        }
    }
    if (round.best) {
        const Level& b = round.levels[*round.best];
        const char* limit_note = b.generator_limited ? " (generator-bound: the node may take more)"
                                 : machine_short(b.churn) ? " (the machine was short of CPU)"
                                                          : "";
        fmt::print(
            "  {:4} capacity {:.0f} connections/s at {} at a time{}; the generator, all {} threads "
            "busy at "
            "that level's CPU per visit, would make about {:.0f} visits/s\n",
            name, b.churn.rate(), b.concurrency, limit_note, generator.size(),
            generator_ceiling(b.churn, generator.size()));
    } else {
        fmt::print("  {:4} no level without failed visits\n", name);
    }
    return round;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Summary {
    double rate = 0, churn_p50 = 0, churn_p99 = 0, node_cores = 0, node_cpu_ms = 0,
           generator_cores = 0, generator_cpu_ms = 0, generator_ceiling = 0, single_p50 = 0,
           single_p99 = 0, kib_per_held = 0;
    std::string concurrency;            // of each round's best level
    std::size_t generator_limited = 0;  // rounds whose best level the generator limited
    std::size_t machine_short = 0;      // rounds whose best level was short of CPU
    std::size_t failed = 0;             // single and held visits
};

Summary summarize(const std::vector<RoundResult>& rounds, unsigned threads) {
    std::vector<double> rate, cp50, cp99, cores, cpu_ms, gcores, gcpu_ms, ceiling, sp50, sp99, kib;
    Summary out;
    for (const auto& r : rounds) {
        sp50.push_back(r.single.percentile(0.5));
        sp99.push_back(r.single.percentile(0.99));
        kib.push_back(r.kib_per_held);
        out.failed += r.single.failed() + r.held_failed;
        if (!out.concurrency.empty()) out.concurrency += ",";
        if (!r.best) {
            out.concurrency += "-";
            continue;
        }
        const Level& b = r.levels[*r.best];
        out.concurrency += std::to_string(b.concurrency);
        out.generator_limited += b.generator_limited;
        out.machine_short += machine_short(b.churn);
        rate.push_back(b.churn.rate());
        cp50.push_back(b.churn.percentile(0.5));
        cp99.push_back(b.churn.percentile(0.99));
        cores.push_back(b.churn.node_cores());
        cpu_ms.push_back(ms_per(b.churn.node_cpu, b.churn.succeeded));
        gcores.push_back(b.churn.generator_cores());
        gcpu_ms.push_back(ms_per(b.churn.generator_cpu, b.churn.succeeded));
        ceiling.push_back(generator_ceiling(b.churn, threads));
    }
    out.rate = median(rate);
    out.churn_p50 = median(cp50);
    out.churn_p99 = median(cp99);
    out.node_cores = median(cores);
    out.node_cpu_ms = median(cpu_ms);
    out.generator_cores = median(gcores);
    out.generator_cpu_ms = median(gcpu_ms);
    out.generator_ceiling = median(ceiling);
    out.single_p50 = median(sp50);
    out.single_p99 = median(sp99);
    out.kib_per_held = median(kib);
    return out;
}

// Each level's medians over the rounds that reached it.
void print_levels(const std::string& name, const std::vector<RoundResult>& rounds) {
    std::map<std::size_t, std::vector<const Level*>> by_concurrency;
    for (const auto& r : rounds)
        for (const auto& level : r.levels) by_concurrency[level.concurrency].push_back(&level);
    fmt::print(
        "{:4} by level  conc rounds conn/s   p50 ms   p99 ms node cores generator cores failed "
        "generator-bound\n",
        name);
    for (const auto& [concurrency, levels] : by_concurrency) {
        std::vector<double> rate, p50, p99, node, gen;
        std::size_t failed = 0, limited = 0;
        for (const Level* l : levels) {
            rate.push_back(l->churn.rate());
            p50.push_back(l->churn.percentile(0.5));
            p99.push_back(l->churn.percentile(0.99));
            node.push_back(l->churn.node_cores());
            gen.push_back(l->churn.generator_cores());
            failed += l->churn.failed();
            limited += l->generator_limited;
        }
        fmt::print("{:4} by level {:5} {:6} {:6.0f} {:8.2f} {:8.2f} {:10.2f} {:15.2f} {:6} {:15}\n",
                   name, concurrency, levels.size(), median(rate), median(p50), median(p99),
                   median(node), median(gen), failed, limited);
    }
}

// The highest concurrency every round of both nodes ran without a failed visit: latencies
// compared there queue behind the same number of visits.
std::optional<std::size_t> common_level(const std::vector<RoundResult>& ours,
                                        const std::vector<RoundResult>& js) {
    std::optional<std::size_t> best;
    if (ours.empty() || js.empty()) return best;
    const auto clean = [](const std::vector<RoundResult>& rounds, std::size_t concurrency) {
        return std::ranges::all_of(rounds, [&](const RoundResult& r) {
            return std::ranges::any_of(r.levels, [&](const Level& l) {
                return l.concurrency == concurrency && l.churn.failed() == 0 &&
                       l.churn.succeeded > 0;
            });
        });
    };
    for (const auto& level : ours.front().levels)
        if (clean(ours, level.concurrency) && clean(js, level.concurrency))
            best = std::max(best.value_or(0), level.concurrency);
    return best;
}

// Median p50 and p99 over the rounds at `concurrency`.
std::pair<double, double> latency_at(const std::vector<RoundResult>& rounds,
                                     std::size_t concurrency) {
    std::vector<double> p50, p99;
    for (const auto& r : rounds)
        for (const auto& l : r.levels)
            if (l.concurrency == concurrency) {
                p50.push_back(l.churn.percentile(0.5));
                p99.push_back(l.churn.percentile(0.99));
            }
    return {median(p50), median(p99)};
}

// `other` names the node of `js`: the js node, or the baseline build of ours.
void print_summary(const std::vector<RoundResult>& ours, const std::vector<RoundResult>& js,
                   const std::string& other, unsigned rounds, unsigned threads) {
    const Summary a = summarize(ours, threads);
    const Summary b = summarize(js, threads);
    const auto ratio = [](double x, double y) { return y > 0 ? x / y : 0; };
    const auto row = [&](const char* what, double x, double y, const char* style) {
        fmt::print("{:30} {:>12} {:>12} {:9.2f}\n", what, fmt::format(fmt::runtime(style), x),
                   fmt::format(fmt::runtime(style), y), ratio(x, y));
    };
    fmt::print("\nmedians of {} rounds                    ours {:>12} {:>9}\n", rounds, other,
               "ours/" + other);
    row("capacity connections/s", a.rate, b.rate, "{:.0f}");
    fmt::print("{:30} {:>12} {:>12}\n", "  at concurrency (each round)", a.concurrency,
               b.concurrency);
    row("  churn p50 ms there", a.churn_p50, b.churn_p50, "{:.2f}");
    row("  churn p99 ms there", a.churn_p99, b.churn_p99, "{:.2f}");
    row("  node CPU cores", a.node_cores, b.node_cores, "{:.2f}");
    row("  node CPU ms/conn", a.node_cpu_ms, b.node_cpu_ms, "{:.2f}");
    row("  generator CPU cores", a.generator_cores, b.generator_cores, "{:.2f}");
    row("  generator CPU ms/visit", a.generator_cpu_ms, b.generator_cpu_ms, "{:.2f}");
    row("  generator ceiling visits/s", a.generator_ceiling, b.generator_ceiling, "{:.0f}");
    fmt::print("{:30} {:>12} {:>12}\n", "  rounds generator-bound", a.generator_limited,
               b.generator_limited);
    fmt::print("{:30} {:>12} {:>12}\n", "  rounds machine short of CPU", a.machine_short,
               b.machine_short);
    if (const auto common = common_level(ours, js)) {
        const auto [a50, a99] = latency_at(ours, *common);
        const auto [b50, b99] = latency_at(js, *common);
        fmt::print("at {} at a time (both nodes)\n", *common);
        row("  churn p50 ms", a50, b50, "{:.2f}");
        row("  churn p99 ms", a99, b99, "{:.2f}");
    }
    row("single p50 ms", a.single_p50, b.single_p50, "{:.2f}");
    row("single p99 ms", a.single_p99, b.single_p99, "{:.2f}");
    row("KiB per held conn", a.kib_per_held, b.kib_per_held, "{:.1f}");
    fmt::print("{:30} {:>12} {:>12}\n", "failed single/held visits", a.failed, b.failed);
    fmt::print("\n");
    print_levels("ours", ours);
    print_levels(other, js);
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
    app.add_option("--threads", options.threads, "threads of the load generator")
        ->transform(varnel::cli::decimal<unsigned>())
        ->check(CLI::Range(1u, 1024u))
        ->capture_default_str();
    app.add_option("--rounds", options.rounds, "rounds per node (medians are reported)")
        ->transform(varnel::cli::decimal<unsigned>())
        ->check(CLI::Range(1u, 100u))
        ->capture_default_str();
    app.add_option("--levels", options.levels, "concurrencies of the churn, in the order tried")
        ->delimiter(',')
        ->transform(varnel::cli::decimal<std::size_t>())
        ->capture_default_str();
    app.add_option("--level-seconds", options.level_seconds, "time limit of one churn level")
        ->check(varnel::cli::decimal_float())
        ->check(CLI::Range(0.1, 3600.0))
        ->capture_default_str();
    app.add_option("--level-visits", options.level_visits, "visits of one churn level at most")
        ->transform(varnel::cli::decimal<std::size_t>())
        ->capture_default_str();
    app.add_option("--held", options.held, "connections held")
        ->transform(varnel::cli::decimal<std::size_t>())
        ->capture_default_str();
    app.add_option("--single", options.single, "visits one at a time")
        ->transform(varnel::cli::decimal<std::size_t>())
        ->capture_default_str();
    app.add_option("--lookups", options.lookups, "Kademlia FIND_NODEs per visit, after the ping")
        ->transform(varnel::cli::decimal<std::size_t>())
        ->check(CLI::Range(std::size_t{0}, std::size_t{100}))
        ->capture_default_str();
    auto* only = app.add_option("--only", options.only, "measure one node alone, without ratios")
                     ->check(CLI::IsMember({"ours", "js"}));
    app.add_option("--baseline", options.baseline,
                   "another build of our node (its server program), measured in place of the js "
                   "node")
        ->excludes(only);
    if (auto exit = varnel::cli::parse(app, {argv + 1, argv + argc}, std::cout, std::cerr))
        return exit->status;
    if (options.levels.empty() || std::ranges::count(options.levels, 0u)) {
        fmt::print(stderr, "bench_bootstrap_load: --levels needs concurrencies of at least 1\n");
        return 2;
    }

    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it comes, also through a pipe

    Generator generator(options.threads);
    fmt::print("generator: {} threads (the machine has {} hardware threads); load {}\n",
               generator.size(), std::thread::hardware_concurrency(), load_average());
    const std::string other = options.baseline.empty() ? "js" : "base";
    const std::vector<std::string> our_arguments{"--listen-addr", "127.0.0.1", "--port", "0"};
    std::vector<RoundResult> ours, js;
    const auto measure_ours = [&] {
        NodeProcess process(options.server, our_arguments);
        ours.push_back(measure(generator, "ours", process, options));
    };
    const auto measure_other = [&] {
        NodeProcess process =
            options.baseline.empty()
                ? NodeProcess(options.node, std::vector<std::string>{options.script})
                : NodeProcess(options.baseline, our_arguments);
        js.push_back(measure(generator, other, process, options));
    };
    try {
        for (unsigned r = 1; r <= options.rounds; ++r) {
            fmt::print("round {} of {}\n", r, options.rounds);
            // Odd rounds start with ours, even ones with the other node, so a machine that gets
            // busier or quieter during the run favours neither.
            const bool ours_first = r % 2 == 1;
            if (ours_first && options.only != "js") measure_ours();
            if (options.only != "ours") measure_other();
            if (!ours_first && options.only != "js") measure_ours();
        }
        if (options.only.empty())
            print_summary(ours, js, other, options.rounds, generator.size());
        else
            print_levels(options.only, options.only == "ours" ? ours : js);
    } catch (const std::exception& e) {
        fmt::print(stderr, "bench_bootstrap_load: {}\n", e.what());
        return 1;
    }
    return 0;
}
