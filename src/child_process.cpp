#include "varnel/child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace varnel {
namespace {

using Clock = std::chrono::steady_clock;

std::error_code last_error() {
    return {errno, std::system_category()};
}

// A file descriptor closed when it goes out of scope.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

std::expected<Pipe, std::error_code> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

bool set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Blocks SIGPIPE on this thread for the lifetime of the object, so writing to a child that has
// closed its standard input yields EPIPE instead of ending our process. A SIGPIPE raised while
// blocked is taken out of the pending set before the old mask comes back.
class SigpipeBlock {
  public:
    SigpipeBlock() {
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
        was_blocked_ = sigismember(&old_, SIGPIPE) == 1;
    }
    ~SigpipeBlock() {
        if (!was_blocked_) {
            sigset_t pipe_set;
            sigemptyset(&pipe_set);
            sigaddset(&pipe_set, SIGPIPE);
            const timespec zero{0, 0};
            while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  private:
    sigset_t old_;
    bool was_blocked_ = false;
};

int wait_blocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    wait_blocking(pid);
}

void record_status(int status, ChildOutput& out) {
    if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
}

// Milliseconds for poll(): -1 without a deadline, else the time left, rounded up.
int poll_timeout(std::optional<Clock::time_point> deadline) {
    if (!deadline) return -1;
    const auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

std::expected<pid_t, std::error_code> spawn(const std::filesystem::path& program,
                                            std::span<const std::string> args, int in_fd,
                                            int out_fd, int err_fd) {
    std::vector<std::string> argv_text;
    argv_text.reserve(args.size() + 1);
    argv_text.push_back(program.string());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);

    // The child starts with no blocked signals and SIGPIPE at its default action, whatever this
    // process has set up for itself.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, argv_text.front().c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
    return pid;
}

}  // namespace

std::expected<ChildOutput, ChildError> run_child(const std::filesystem::path& program,
                                                 std::span<const std::string> args,
                                                 const ChildOptions& options) {
    auto fail = [](ChildStage stage, std::error_code ec) {
        return std::unexpected(ChildError{stage, ec});
    };
    auto in = make_pipe();
    if (!in) return fail(ChildStage::spawn, in.error());
    auto out = make_pipe();
    if (!out) return fail(ChildStage::spawn, out.error());
    auto err = make_pipe();
    if (!err) return fail(ChildStage::spawn, err.error());

    SigpipeBlock sigpipe_block;
    const auto started = spawn(program, args, in->read.get(), out->write.get(), err->write.get());
    if (!started) return fail(ChildStage::spawn, started.error());
    const pid_t pid = *started;
    const std::optional<Clock::time_point> deadline =
        options.time_limit ? std::optional(Clock::now() + *options.time_limit) : std::nullopt;

    in->read.reset();
    out->write.reset();
    err->write.reset();
    Fd stdin_fd = std::move(in->write);
    Fd stdout_fd = std::move(out->read);
    Fd stderr_fd = std::move(err->read);
    if (!set_nonblocking(stdin_fd.get()) || !set_nonblocking(stdout_fd.get()) ||
        !set_nonblocking(stderr_fd.get())) {
        const auto ec = last_error();
        kill_and_reap(pid);
        return fail(ChildStage::wait, ec);
    }

    ChildOutput result;
    std::string_view to_write = options.stdin_data;
    if (to_write.empty()) stdin_fd.reset();

    auto drain = [](Fd& fd, std::string& sink) -> std::optional<std::error_code> {
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n > 0) {
                sink.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) {
                fd.reset();
                return std::nullopt;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
            return last_error();
        }
    };

    while (stdin_fd.open() || stdout_fd.open() || stderr_fd.open()) {
        pollfd fds[3];
        nfds_t count = 0;
        auto add = [&](const Fd& fd, short events) {
            if (fd.open()) fds[count++] = pollfd{fd.get(), events, 0};
        };
        add(stdin_fd, POLLOUT);
        add(stdout_fd, POLLIN);
        add(stderr_fd, POLLIN);

        const int ready = ::poll(fds, count, poll_timeout(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            const auto ec = last_error();
            kill_and_reap(pid);
            return fail(ChildStage::wait, ec);
        }
        if (deadline && Clock::now() >= *deadline) {
            kill_and_reap(pid);
            result.timed_out = true;
            return result;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (stdin_fd.open() && fds[i].fd == stdin_fd.get()) {
                const ssize_t n = ::write(stdin_fd.get(), to_write.data(), to_write.size());
                if (n >= 0) {
                    to_write.remove_prefix(static_cast<std::size_t>(n));
                    if (to_write.empty()) stdin_fd.reset();
                } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                    const auto ec = last_error();
                    kill_and_reap(pid);
                    return fail(ChildStage::write_stdin, ec);
                }
            } else if (stdout_fd.open() && fds[i].fd == stdout_fd.get()) {
                if (auto ec = drain(stdout_fd, result.stdout_data)) {
                    kill_and_reap(pid);
                    return fail(ChildStage::wait, *ec);
                }
            } else if (stderr_fd.open() && fds[i].fd == stderr_fd.get()) {
                if (auto ec = drain(stderr_fd, result.stderr_data)) {
                    kill_and_reap(pid);
                    return fail(ChildStage::wait, *ec);
                }
            }
        }
    }

    // Both output pipes are closed; the child has exited or is about to. Without a time limit
    // wait for it; with one, wait no longer than the limit.
    if (!deadline) {
        record_status(wait_blocking(pid), result);
        return result;
    }
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            record_status(status, result);
            return result;
        }
        if (done < 0 && errno != EINTR) {
            const auto ec = last_error();
            kill_and_reap(pid);
            return fail(ChildStage::wait, ec);
        }
        if (Clock::now() >= *deadline) {
            kill_and_reap(pid);
            result.timed_out = true;
            return result;
        }
        ::poll(nullptr, 0, std::min(poll_timeout(deadline), 5));
    }
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr || name.empty()) return std::nullopt;
    std::string_view rest = path;
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) {
            std::filesystem::path candidate = std::filesystem::path(dir) / name;
            struct stat info {};
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace varnel
