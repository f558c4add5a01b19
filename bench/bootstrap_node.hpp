// The node under measurement in bench_bootstrap_load: a child process, its readiness, and what
// /proc says about it (resident memory, CPU time in all and per thread), plus the machine's idle
// CPU time, which tells whether other load on the machine limited a figure.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "p2p/core/identity.hpp"
#include "p2p/core/multiaddr.hpp"

extern char** environ;

namespace bootstrap_bench {

// Seconds of user and system CPU time in a /proc/.../stat line (fields 14 and 15).
inline double stat_cpu_seconds(const std::string& path) {
    std::ifstream stat(path);
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto paren = text.rfind(')');
    if (paren == std::string::npos || paren + 2 > text.size()) return 0;
    std::istringstream fields(text.substr(paren + 2));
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

// CPU seconds of each thread of a process so far, by thread id.
using ThreadTimes = std::map<long, double>;

// The largest share of one core any thread used between two samples over `seconds`: near 1 means
// some serial part of the process is saturated.
inline double busiest_thread(const ThreadTimes& before, const ThreadTimes& after, double seconds) {
    double busiest = 0;
    for (const auto& [tid, cpu] : after) {
        const auto was = before.find(tid);
        busiest = std::max(busiest, cpu - (was == before.end() ? 0 : was->second));
    }
    return seconds > 0 ? busiest / seconds : 0;
}

// Idle CPU time of the whole machine so far (idle and iowait of /proc/stat), in seconds summed
// over all CPUs.
inline double machine_idle_seconds() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    long user = 0, nice = 0, system = 0, idle = 0, iowait = 0;
    stat >> cpu >> user >> nice >> system >> idle >> iowait;
    return static_cast<double>(idle + iowait) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The machine's load averages, as `uptime` shows them.
inline std::string load_average() {
    std::ifstream loadavg("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    loadavg >> one >> five >> fifteen;
    return fmt::format("{:.2f} {:.2f} {:.2f}", one, five, fifteen);
}

// A node program started with its standard output and error on one pipe, which a thread drains
// for as long as it runs (our node prints lines for every connection). Ready once it printed a
// QUIC listen address and its PeerId.
class NodeProcess {
  public:
    NodeProcess(const std::string& program, const std::vector<std::string>& args) {
        using namespace std::chrono_literals;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        const int rc =
            ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            throw std::runtime_error(
                fmt::format("cannot start {}: {}", program, std::strerror(rc)));
        }
        fd_ = fds[0];
        reader_ = std::thread([this] { drain(); });
    }

    ~NodeProcess() {
        using namespace std::chrono_literals;
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 30 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(100ms);
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        reader_.join();
        ::close(fd_);
    }

    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    // The address to dial, /p2p/ included; throws when the node did not get ready in time.
    p2p::Multiaddr wait_ready(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, limit, [this] { return (address_ && peer_) || ended_; }) ||
            !address_ || !peer_)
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

    // User and system CPU time of all its threads so far, in seconds.
    double cpu_seconds() const { return stat_cpu_seconds(fmt::format("/proc/{}/stat", pid_)); }

    // The same for each of its threads.
    ThreadTimes thread_cpu_seconds() const {
        ThreadTimes times;
        const std::string task = fmt::format("/proc/{}/task", pid_);
        DIR* dir = ::opendir(task.c_str());
        if (!dir) return times;
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            times[std::stol(entry->d_name)] =
                stat_cpu_seconds(fmt::format("{}/{}/stat", task, entry->d_name));
        }
        ::closedir(dir);
        return times;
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
            if (auto address = p2p::Multiaddr::parse(text);
                address && text.find("/quic-v1") != std::string::npos)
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

}  // namespace bootstrap_bench
