// A shard file moved between shard nodes on loopback, against the ways a user would copy it
// by hand, in one run: our exchange from one seeder and from three (build/bin/shard_listener
// processes joined through build/bin/server), `scp` through a private sshd on loopback, and a
// plain `cp` followed by an fsync (the disk's own rate). Every copy lands on the same disk and
// is made durable (fsync) before it counts as done. Not a test.
//
//     scripts/build -j4 server shard_listener bench_shard_exchange
//     build/bin/bench_shard_exchange [--size-mib 1024] [--dir DIR] [--in-memory-assembly]
//
// For the exchange, the time runs from the downloader's "Looking for seeders" line (after its
// start-up: identity, listening, joining the DHT) to "File saved successfully" (verified,
// written, flushed and renamed); "fetch MB/s" is the rate up to its "Fetched" line, when every
// piece is verified in the part file and the completion (reading every piece back to verify
// it, the flush and the rename) begins. The downloader's peak resident memory (VmHWM) and its
// CPU time (user + system, start-up included) are read from /proc when the file is saved.
// `--in-memory-assembly` also measures, in a child process, the peak memory of completing a
// download whose pieces are all held in memory (the exchange's in-memory form), for the same
// size.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "../tests/support/process.hpp"
#include "varnel/console.hpp"
#include "varnel/shard_exchange.hpp"
#include "varnel/shard_listener.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using varnel::testing::ChildProcess;
using namespace std::chrono_literals;

// One line of the final table. An optional left empty prints as "-". The start of `method`
// matters: main takes its two baselines from the rows whose method begins with "scp" and "cp".
struct Row {
    std::string method;
    double seconds = 0;
    std::optional<double> peak_rss_mib;
    std::optional<double> cpu_seconds;
    std::optional<double> fetch_seconds;  // the exchange's pieces alone, before completion
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads lines until one contains `text`; the line, or nothing at the deadline or the end.
std::optional<std::string> wait_line(ChildProcess& child, const std::string& text,
                                     std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        // Each read gets only the time left, so lines that do not match cannot extend the limit.
        // They are consumed and lost: successive calls on one child must ask for texts in the
        // order it prints them.
        auto line = child.stdout_line(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        if (!line) return std::nullopt;
        if (line->find(text) != std::string::npos) return line;
    }
    return std::nullopt;
}

// Finds a line such as "VmHWM:   204800 kB" and converts it: stod skips the blanks and stops at
// the unit, and 204800 / 1024 gives 200 MiB. Gives nothing when the field is absent or the process
// is gone.
std::optional<double> status_mib(pid_t pid, const std::string& field) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
    return std::nullopt;
}

// Sums the user and system ticks of a running process; with 100 ticks a second, 250 + 50 ticks are
// 3 seconds.
std::optional<double> cpu_seconds(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The command name stands in parentheses and may itself hold blanks or parentheses, so fields
    // are counted only after the last one.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    // The list starts at the third field of stat, the state, so utime (field 14) is at index 11
    // and stime (field 15) at index 12; both need at least 13 entries.
    if (fields.size() < 13) return std::nullopt;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// fsync works on the file, not on the descriptor that wrote it, so data written by another process
// such as cp or scp is flushed through this read-only descriptor too.
void fsync_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Writes pseudo-random words in blocks of 1 MiB (131072 words of 8 bytes). The fixed seed gives
// the same contents for the same size in each run.
void make_file(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t written = 0; written < size;) {
        for (auto& word : block) word = random();
        // The last block is cut to what remains: 1.5 MiB is written as 1 MiB and then 512 KiB.
        const auto n = std::min<std::uint64_t>(block.size() * 8, size - written);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        written += n;
    }
    // Closing first hands the stream's own buffer to the kernel; an fsync before that would miss
    // those bytes.
    out.close();
    fsync_file(path);
}

// Compares block by block without loading the files whole. A file that cannot be opened never
// reaches end of file, so the result is then false.
bool same_contents(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 20), q(1 << 20);
    while (x && y) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        // The last read of a file comes up short and sets eof, which ends the loop after this
        // comparison. Comparing the counts first catches files of different length and keeps
        // std::equal within the bytes just read.
        if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) {
            return false;
        }
    }
    return x.eof() && y.eof();
}

// Runs a program to its end and returns its exit status, or -1 when none is had within the limit.
int run_program(const std::string& program, const std::vector<std::string>& arguments) {
    ChildProcess child(program, arguments, {.stdin_pipe = false, .stderr_pipe = false});
    // Draining the output keeps the child from blocking on a full pipe.
    while (child.stdout_line(600s)) {
    }
    return child.wait_exit(600s).value_or(-1);
}

// ---- the exchange ----

struct Cluster {
    // The directory that holds the server and shard_listener programs.
    fs::path bin;
    // The server's address as its log line gives it, handed to each node as --bootstrap.
    std::string bootstrap;
    std::unique_ptr<ChildProcess> server;
    // Seeders stay here once ready, so the one started for the first download also serves the
    // second.
    std::vector<std::unique_ptr<ChildProcess>> seeders;
};

// Seeders and downloaders get the same arguments but for the directory: a node whose directory
// already holds shard-0.gguf seeds it, one with an empty directory fetches it.
std::vector<std::string> node_arguments(const Cluster& cluster, const fs::path& shards) {
    return {"--bootstrap",        cluster.bootstrap,
            "--cluster",          "bench",
            "--total-shards",     "1",
            "--shard-id",         "0",
            "--refresh-interval", "5",
            "--shards-dir",       shards.string()};
}

// Starts a node that already has the file and adds it to the cluster only once it is ready to
// serve; false if it ends or 300 seconds pass first.
bool start_seeder(Cluster& cluster, const fs::path& dir, const fs::path& source) {
    fs::create_directories(dir);
    // A hard link costs no copy and no further disk space, but needs both paths on one file
    // system; here both lie under the same root.
    fs::create_hard_link(source, dir / "shard-0.gguf");
    auto seeder = std::make_unique<ChildProcess>((cluster.bin / "shard_listener").string(),
                                                 node_arguments(cluster, dir),
                                                 varnel::testing::ChildStdio{.stderr_pipe = false});
    // Ready once its file is hashed and its announcement stored, in either order.
    bool hashed = false, announced = false;
    const auto deadline = Clock::now() + 300s;
    // wait_line would not do here: waiting for one of the two lines would discard the other if
    // that came first. The flags keep what has been seen.
    while (!(hashed && announced) && Clock::now() < deadline) {
        auto line = seeder->stdout_line(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        if (!line) return false;
        hashed =
            hashed || line->find("[TORRENT] ✓ Metadata ready: shard-0.gguf") != std::string::npos;
        announced = announced || line->find("[DISCOVERY] ✓ Announced shard 0") != std::string::npos;
    }
    if (!(hashed && announced)) return false;
    cluster.seeders.push_back(std::move(seeder));
    return true;
}

// Starts a node on an empty directory and takes its times from three log lines, waited for in the
// order they are printed. Nothing is returned if one fails to appear or the file differs from the
// source.
std::optional<Row> download(Cluster& cluster, const fs::path& dir, const fs::path& source,
                            const std::string& method) {
    fs::create_directories(dir);
    ChildProcess node((cluster.bin / "shard_listener").string(), node_arguments(cluster, dir),
                      {.stderr_pipe = false});
    if (!wait_line(node, "[TORRENT] 🔎 Looking for seeders", 60s)) return std::nullopt;
    const auto started = Clock::now();
    if (!wait_line(node, "[TORRENT] ✓ Fetched shard-0.gguf", 600s)) return std::nullopt;
    // Taken from the same start as the total, so it is a part of `seconds` and not an addition to
    // it.
    const double fetched = seconds_since(started);
    if (!wait_line(node, "[TORRENT] ✓✓✓ File saved successfully", 600s)) return std::nullopt;
    // The figures from /proc must be read while the node still runs, hence before stop(); its
    // entry there goes with the process.
    Row row{method, seconds_since(started), status_mib(node.pid(), "VmHWM"),
            cpu_seconds(node.pid()), fetched};
    // Stopped before the comparison, and so that it is not running during the next measurement.
    node.stop();
    if (!same_contents(source, dir / "shard-0.gguf")) {
        fmt::print(stderr, "{}: the downloaded file differs from the source\n", method);
        return std::nullopt;
    }
    return row;
}

// ---- scp through a private sshd ----

std::uint16_t free_port() {
    // Binding to port 0, which the zeroed address asks for, makes the kernel pick a free port, and
    // getsockname tells which. The socket is closed again so that sshd can bind the port itself.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Sets up a throwaway sshd in `dir`, with its own keys and configuration, and times one scp
// through it. The user's and the system's ssh keys are not used by the server.
std::optional<Row> scp_copy(const fs::path& dir, const fs::path& source) {
    fs::create_directories(dir);
    // One key pair identifies the server, the other logs the client in.
    for (const char* key : {"host_key", "user_key"}) {
        if (run_program("/usr/bin/ssh-keygen",
                        {"-q", "-t", "ed25519", "-N", "", "-f", (dir / key).string()}) != 0) {
            return std::nullopt;
        }
    }
    // The new user key is the only one this sshd accepts.
    fs::copy_file(dir / "user_key.pub", dir / "authorized_keys");
    const std::uint16_t port = free_port();
    // The temporary stream is destroyed at the end of this statement, so the configuration is
    // completely written before sshd reads it.
    std::ofstream(dir / "sshd_config")
        << "ListenAddress 127.0.0.1:" << port << "\nHostKey " << (dir / "host_key").string()
        << "\nAuthorizedKeysFile " << (dir / "authorized_keys").string()
        << "\nPidFile none\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
        << "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
        << "PermitRootLogin prohibit-password\nSubsystem sftp /usr/lib/openssh/sftp-server\n";
    // When run as root, sshd wants its privilege separation directory, /run/sshd on Debian and its
    // relatives, which may not exist if no system sshd has started.
    if (::geteuid() == 0) fs::create_directories("/run/sshd");
    // With -D sshd stays in the foreground, so the child held here is the daemon itself and stop()
    // reaches it; -e sends its log to stderr.
    ChildProcess sshd("/usr/sbin/sshd", {"-D", "-e", "-f", (dir / "sshd_config").string()});
    // Gives sshd time to listen; the clock starts only afterwards.
    std::this_thread::sleep_for(500ms);
    const fs::path target = dir / "copy";
    const auto started = Clock::now();
    // The time includes connecting and logging in. BatchMode makes scp fail rather than wait for a
    // prompt, and /dev/null as the known hosts file keeps the throwaway host key out of the user's
    // own.
    const int rc = run_program(
        "/usr/bin/scp",
        {"-q", "-i", (dir / "user_key").string(), "-o", "StrictHostKeyChecking=no", "-o",
         "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-P", std::to_string(port),
         source.string(), fmt::format("127.0.0.1:{}", target.string())});
    fsync_file(target);
    // The row is built here, before stopping sshd and comparing the files, so neither counts.
    // Memory and CPU stay empty.
    Row row{"scp (loopback sshd, default cipher) + fsync", seconds_since(started), {}, {}};
    sshd.stop();
    if (rc != 0 || !same_contents(source, target)) {
        fmt::print(stderr, "scp failed (status {})\n", rc);
        return std::nullopt;
    }
    // Gives the space back before the next method writes its copy.
    fs::remove(target);
    return row;
}

// The baseline for the "x disk" column. The fsync is inside the timed part, as for scp, since cp
// alone may return with data still only in the page cache.
Row cp_copy(const fs::path& dir, const fs::path& source) {
    fs::create_directories(dir);
    const auto started = Clock::now();
    run_program("/bin/cp", {source.string(), (dir / "copy").string()});
    fsync_file(dir / "copy");
    Row row{"cp + fsync (the disk's rate)", seconds_since(started), {}, {}};
    fs::remove(dir / "copy");
    return row;
}

// ---- completing a download whose pieces are all in memory ----

std::optional<Row> in_memory_assembly(const fs::path& dir, const fs::path& source,
                                      std::uint64_t size) {
    fs::create_directories(dir);
    // The child has its own memory, so its result comes back as text through this pipe.
    int report[2];
    if (::pipe(report) != 0) return std::nullopt;
    // Started before the fork, so the time also covers reading and hashing the pieces, not the
    // completion alone.
    const auto started = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        auto state =
            varnel::ShardNodeState::create(p2p::PeerId::random(), 0, 1, 32, "m", "bench", dir);
        // The returned hash is the key of the new entry in `downloads`; the lines below fill that
        // entry as if its pieces had come from peers.
        const std::string hash = state->start_download(0, p2p::PeerId::random(), "bench");
        varnel::DownloadState& d = state->downloads.at(hash);
        // The list of piece hashes starts empty and is filled in the loop, one for each piece of 1
        // MiB.
        d.metadata = varnel::TorrentMetadata{"bench", "shard-0.gguf", size, 1 << 20, {}, {}};
        const int fd = ::open(source.c_str(), O_RDONLY);
        // One turn per started MiB, the last piece cut to the rest: 2.5 MiB would give pieces of
        // 1, 1 and 0.5 MiB.
        for (std::uint64_t i = 0; i * (1 << 20) < size; ++i) {
            auto piece = varnel::exchange::read_at(
                fd, i << 20, std::min<std::uint64_t>(1 << 20, size - (i << 20)));
            // The hash must be taken before the next line moves the piece away.
            d.metadata->pieces.push_back(varnel::exchange::sha256_hex(*piece));
            d.piece_data[i] = std::move(*piece);
        }
        // Set by hand, since no piece arrived through the exchange to be counted.
        d.pieces_received = d.metadata->pieces.size();
        const bool ok = state->check_download_complete(hash).has_value();
        varnel::console::flush();
        // Read after the completion, so the peak covers both the held pieces and the assembly.
        const double peak = status_mib(::getpid(), "VmHWM").value_or(0);
        const std::string line = fmt::format("{} {}\n", ok ? 1 : 0, peak);
        (void)!::write(report[1], line.data(), line.size());
        // Ends the child here, without returning into main's code or running the exit handlers and
        // static destructors copied from the parent. Buffered output would be lost with it, hence
        // the console flush above.
        std::_Exit(0);
    }
    ::close(report[1]);
    char buffer[128] = {};
    // The parent has closed its own write end, so if the child dies before reporting, this returns
    // 0 instead of waiting for ever. The zeroed buffer and the byte held back keep the text
    // terminated for sscanf.
    const auto n = ::read(report[0], buffer, sizeof buffer - 1);
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    int ok = 0;
    double peak = 0;
    // The report is the success flag and the peak in MiB, such as "1 2100.5"; both must be read
    // and the flag must be 1.
    if (n <= 0 || std::sscanf(buffer, "%d %lf", &ok, &peak) != 2 || !ok) return std::nullopt;
    return Row{"in-memory assembly (all pieces, then one copy)", seconds_since(started), peak, {}};
}

}  // namespace

int main(int argc, char** argv) {
    // The other programs are looked for beside this one, whatever the working directory.
    const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
    std::uint64_t size_mib = 1024;
    std::string base = "/var/tmp";
    bool memory = false;
    CLI::App app{"A shard file over the exchange, scp and cp, to the same disk"};
    app.add_option("--size-mib", size_mib, "file size in MiB")->capture_default_str();
    app.add_option("--dir", base, "where the files go (one disk for all)")->capture_default_str();
    app.add_flag("--in-memory-assembly", memory,
                 "also measure completing a download with every piece in memory");
    CLI11_PARSE(app, argc, argv);
    ::signal(SIGPIPE, SIG_IGN);

    // mkdtemp replaces the X's in place, so afterwards `pattern` holds the name of the new
    // directory.
    std::string pattern = (fs::path(base) / "bench-shard-exchange-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        fmt::print(stderr, "cannot make a directory under {}\n", base);
        return 1;
    }
    const fs::path root = pattern;
    const std::uint64_t size = size_mib << 20;
    const fs::path source = root / "source" / "shard-0.gguf";
    fs::create_directories(source.parent_path());
    fmt::print("making a {} MiB file in {}\n", size_mib, root.string());
    make_file(source, size);

    std::vector<Row> rows;
    int failures = 0;
    // Records and prints a result as soon as it is there. A failure is counted and the remaining
    // methods still run; `what` names it, as an empty row has no method.
    const auto add = [&](std::optional<Row> row, const char* what) {
        if (row) {
            rows.push_back(*row);
            fmt::print("{}: {:.2f} s\n", row->method, row->seconds);
        } else {
            fmt::print(stderr, "{}: failed\n", what);
            ++failures;
        }
    };

    add(cp_copy(root / "cp", source), "cp");
    add(scp_copy(root / "scp", source), "scp");
    {
        // The block ends the cluster's life before the in-memory case, so the handles of its
        // server and seeders are gone by then.
        Cluster cluster;
        cluster.bin = bin;
        // Port 0 lets the system choose; the real port is learnt from the log line awaited next.
        cluster.server = std::make_unique<ChildProcess>(
            (bin / "server").string(),
            std::vector<std::string>{"--listen-addr", "127.0.0.1", "--port", "0"});
        if (auto line =
                wait_line(*cluster.server, "[SERVER] Listening on /ip4/127.0.0.1/udp/", 30s)) {
            // Cuts the log's prefix and keeps the address from "/ip4/" to the end of the line.
            cluster.bootstrap = line->substr(line->find("/ip4/"));
        }
        if (cluster.bootstrap.empty() || !start_seeder(cluster, root / "seed-1", source)) {
            fmt::print(stderr, "the first seeder did not start\n");
            return 1;
        }
        add(download(cluster, root / "down-1", source, "exchange, 1 seeder"), "exchange, 1 seeder");
        // The first seeder is still running, so these two make three.
        for (int i = 2; i <= 3; ++i) {
            if (!start_seeder(cluster, root / fmt::format("seed-{}", i), source)) {
                fmt::print(stderr, "seeder {} did not start\n", i);
                return 1;
            }
        }
        add(download(cluster, root / "down-3", source, "exchange, 3 seeders"),
            "exchange, 3 seeders");
    }
    if (memory) add(in_memory_assembly(root / "memory", source, size), "in-memory assembly");

    // The baselines are found in a pass of their own, before any row is printed. "scp" does not
    // begin with "cp", so the two tests never take the same row. A rate left at 0 means no such
    // row, and its column prints "-".
    double scp_rate = 0, disk_rate = 0;
    for (const auto& r : rows) {
        const double rate = static_cast<double>(size) / 1e6 / r.seconds;
        if (r.method.starts_with("scp")) scp_rate = rate;
        if (r.method.starts_with("cp")) disk_rate = rate;
    }
    fmt::print("\n{} MiB, one run, {}\n", size_mib, root.string());
    fmt::print("{:<48} {:>8} {:>9} {:>7} {:>7} {:>12} {:>11} {:>10}\n", "method", "seconds", "MB/s",
               "x scp", "x disk", "peak RSS MiB", "CPU s/GiB", "fetch MB/s");
    for (const auto& r : rows) {
        // Decimal megabytes: 1024 MiB is 1073.7 MB, so 2 seconds make 536.9 MB/s. CPU time is
        // given per GiB instead: 3 seconds for 512 MiB print as 6.00.
        const double rate = static_cast<double>(size) / 1e6 / r.seconds;
        fmt::print(
            "{:<48} {:>8.2f} {:>9.1f} {:>7} {:>7} {:>12} {:>11} {:>10}\n", r.method, r.seconds,
            rate, scp_rate > 0 ? fmt::format("{:.2f}", rate / scp_rate) : "-",
            disk_rate > 0 ? fmt::format("{:.2f}", rate / disk_rate) : "-",
            r.peak_rss_mib ? fmt::format("{:.0f}", *r.peak_rss_mib) : "-",
            r.cpu_seconds
                ? fmt::format("{:.2f}", *r.cpu_seconds / (static_cast<double>(size) / (1 << 30)))
                : "-",
            r.fetch_seconds
                ? fmt::format("{:.1f}", static_cast<double>(size) / 1e6 / *r.fetch_seconds)
                : "-");
    }
    std::error_code ignored;
    // With an error code this does not throw, so a failed clean-up leaves the exit status to the
    // measurements.
    fs::remove_all(root, ignored);
    return failures == 0 ? 0 : 1;
}
