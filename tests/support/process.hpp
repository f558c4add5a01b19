// Test support: a program started as a child process with its standard output and standard error
// on pipes, read line by line with a deadline, and ended by its process id when the test is done.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace varnel::testing {

class ChildProcess {
public:
    // Starts `program` with `arguments`; standard input is /dev/null.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        streams_[0].fd = out[0];
        streams_[1].fd = err[0];
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + program);
        }
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    ~ChildProcess() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (auto& s : streams_) close(s.fd);
    }

    pid_t pid() const { return pid_; }

    // The next whole line of standard output (0) or standard error (1), without its line feed;
    // nothing when the deadline passes or the stream ends first.
    std::optional<std::string> read_line(int stream, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        Pipe& p = streams_[stream];
        for (;;) {
            if (auto newline = p.buffer.find('\n'); newline != std::string::npos) {
                std::string line = p.buffer.substr(0, newline);
                p.buffer.erase(0, newline + 1);
                return line;
            }
            if (p.ended) return std::nullopt;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd pfd{p.fd, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = read(p.fd, chunk, sizeof chunk);
            if (n <= 0) {
                p.ended = true;
            } else {
                p.buffer.append(chunk, static_cast<std::size_t>(n));
            }
        }
    }

    std::optional<std::string> stdout_line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return read_line(0, timeout);
    }
    std::optional<std::string> stderr_line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return read_line(1, timeout);
    }

    // Reads standard output until a line contains `text`; returns that line, or nothing.
    std::optional<std::string> wait_for_stdout(const std::string& text,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            auto line = stdout_line(left);
            if (!line) return std::nullopt;
            if (line->find(text) != std::string::npos) return line;
        }
        return std::nullopt;
    }

    // Waits for the process to exit by itself; its exit status, or nothing after the timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!status_) {
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            usleep(10'000);
        }
        return status_;
    }

    // Sends `signal` and waits for the exit.
    std::optional<int> stop(int signal = SIGTERM) {
        if (!status_) kill(pid_, signal);
        return wait_exit();
    }

private:
    struct Pipe {
        int fd = -1;
        std::string buffer;
        bool ended = false;
    };
    pid_t pid_ = -1;
    Pipe streams_[2];
    std::optional<int> status_;
};

}  // namespace varnel::testing
