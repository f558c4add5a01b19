// Test support: a program started as a child process with its standard output (and, unless told
// otherwise, its standard error) on pipes, read line by line with a deadline; its standard input
// is /dev/null or a pipe the test writes to. The process is ended by its id when the test is done.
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

// Where a child's standard input and standard error go.
struct ChildStdio {
    bool stdin_pipe = false;  // false: /dev/null; true: ChildProcess::write and close_stdin
    bool stderr_pipe = true;  // false: the child writes to the test's own standard error
};

class ChildProcess {
  public:
    // Starts `program` with `arguments`.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 ChildStdio stdio = {}) {
        int in[2] = {-1, -1}, out[2], err[2] = {-1, -1};
        if ((stdio.stdin_pipe && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0 ||
            (stdio.stderr_pipe && pipe2(err, O_CLOEXEC) != 0))
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stdio.stdin_pipe) {
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (stdio.stderr_pipe) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (stdio.stdin_pipe) close(in[0]);
        close(out[1]);
        if (stdio.stderr_pipe) close(err[1]);
        stdin_ = in[1];
        streams_[0].fd = out[0];
        streams_[1].fd = err[0];
        streams_[1].ended = !stdio.stderr_pipe;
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
        close_stdin();
        for (auto& s : streams_) {
            if (s.fd >= 0) close(s.fd);
        }
    }

    pid_t pid() const { return pid_; }

    // Writes `text` to the child's standard input (ChildStdio::stdin_pipe); false when it cannot.
    bool write(const std::string& text) {
        return stdin_ >= 0 &&
               ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Closes the child's standard input: it reads end of file.
    void close_stdin() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
    }
    // True once standard output (0) or standard error (1) has ended and no line is left in it.
    bool ended(int stream) const {
        const Pipe& p = streams_[stream];
        return p.ended && p.buffer.find('\n') == std::string::npos;
    }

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

    std::optional<std::string> stdout_line(
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return read_line(0, timeout);
    }
    std::optional<std::string> stderr_line(
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return read_line(1, timeout);
    }

    // The lines of standard output (0) or standard error (1) until it ends or stays silent for
    // `quiet`.
    std::vector<std::string> rest_of(int stream,
                                     std::chrono::milliseconds quiet = std::chrono::seconds(2)) {
        std::vector<std::string> lines;
        while (auto line = read_line(stream, quiet)) lines.push_back(*line);
        return lines;
    }

    // Reads standard output until a line contains `text`; returns that line, or nothing.
    std::optional<std::string> wait_for_stdout(
        const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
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
    int stdin_ = -1;
    Pipe streams_[2];
    std::optional<int> status_;
};

// A program run to its end: its exit status (nothing when it did not end in time) and the lines
// of its standard output and standard error.
struct FinishedRun {
    std::optional<int> status;
    std::vector<std::string> out, err;
};

inline FinishedRun run_to_end(const std::string& program, const std::vector<std::string>& arguments,
                              std::chrono::milliseconds limit) {
    ChildProcess child(program, arguments);
    FinishedRun run;
    run.status = child.wait_exit(limit);
    run.out = child.rest_of(0);
    run.err = child.rest_of(1);
    return run;
}

// The lines a process prints on standard output (0) or standard error (1) until one contains
// `text` (included), or all it printed there until `limit` passed.
inline std::vector<std::string> lines_until(
    ChildProcess& child, const std::string& text,
    std::chrono::milliseconds limit = std::chrono::seconds(60), int stream = 0) {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto line = child.read_line(stream, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                deadline - std::chrono::steady_clock::now()));
        if (!line) break;
        lines.push_back(*line);
        if (line->find(text) != std::string::npos) break;
    }
    return lines;
}

// True when one of `lines` contains `text`.
inline bool has_line(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// `lines`, each followed by a line feed (for a failure message).
inline std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

}  // namespace varnel::testing
