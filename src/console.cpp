#include "varnel/console.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace varnel::console {
namespace {

enum class Target { Out, Err };

struct Line {
    Target target;
    std::string text;  // with its line feed
};

// Writes all of `bytes` to `fd`, waiting as long as the descriptor blocks; gives up on an
// error (a closed descriptor), which loses these bytes only.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd wait{fd, POLLOUT, 0};
            ::poll(&wait, 1, -1);
        } else {
            return;
        }
    }
}

// The queue and its writer thread. Made on first use and never destroyed: the writer may still
// be blocked in write() while the process exits.
class Writer {
  public:
    Writer() {
        std::thread([this] { run(); }).detach();
        std::atexit([] { instance().drain_at_exit(); });
    }

    static Writer& instance() {
        static Writer* writer = new Writer();
        return *writer;
    }

    void queue(Target target, std::string_view text) {
        std::lock_guard lock(mutex_);
        const std::size_t size = text.size() + 1;
        if (lines_ + 1 > queue_line_limit || bytes_ + size > queue_byte_limit) {
            ++dropped(target);
            return;
        }
        queue_notices();
        std::string line;
        line.reserve(size);
        line.append(text);
        line.push_back('\n');
        push(Line{target, std::move(line)});
        wake_.notify_one();
    }

    void flush() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return idle(); });
    }

  private:
    std::size_t& dropped(Target target) {
        return target == Target::Out ? dropped_out_ : dropped_err_;
    }

    void push(Line line) {
        ++lines_;
        bytes_ += line.text.size();
        queue_.push_back(std::move(line));
    }

    // One "{N} lines dropped" line per stream that lost lines since its last notice. Notices
    // may pass the limits: there are at most two of them.
    void queue_notices() {
        for (const Target target : {Target::Out, Target::Err}) {
            std::size_t& count = dropped(target);
            if (count == 0) continue;
            push(Line{target, fmt::format("{} lines dropped\n", count)});
            count = 0;
        }
    }

    bool idle() const {
        return queue_.empty() && !writing_ && dropped_out_ == 0 && dropped_err_ == 0;
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (queue_.empty()) queue_notices();
            if (queue_.empty()) {
                idle_.notify_all();
                wake_.wait(lock,
                           [this] { return !queue_.empty() || dropped_out_ || dropped_err_; });
                continue;
            }
            std::deque<Line> batch;
            batch.swap(queue_);
            writing_ = true;
            lock.unlock();
            write_batch(batch);
            lock.lock();
            writing_ = false;
            for (const Line& line : batch) {
                --lines_;
                bytes_ -= line.text.size();
            }
            ++progress_;
            idle_.notify_all();
        }
    }

    // Consecutive lines of one stream go out in one write.
    static void write_batch(const std::deque<Line>& batch) {
        std::string run;
        Target target = Target::Out;
        for (const Line& line : batch) {
            if (line.target != target && !run.empty()) {
                write_all(fd_of(target), run);
                run.clear();
            }
            target = line.target;
            run += line.text;
        }
        if (!run.empty()) write_all(fd_of(target), run);
    }

    static int fd_of(Target target) {
        return target == Target::Out ? STDOUT_FILENO : STDERR_FILENO;
    }

    // At exit: the queued lines are written while the writer keeps making progress.
    void drain_at_exit() {
        std::unique_lock lock(mutex_);
        for (;;) {
            const std::size_t before = progress_;
            if (idle_.wait_for(lock, exit_wait, [&] { return idle() || progress_ != before; })) {
                if (idle()) return;
                continue;
            }
            return;  // no progress for exit_wait: the output is stuck
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;  // the writer waits for lines
    std::condition_variable idle_;  // flush() and the exit wait for the writer
    std::deque<Line> queue_;
    std::size_t lines_ = 0;  // queued or being written
    std::size_t bytes_ = 0;
    std::size_t dropped_out_ = 0;
    std::size_t dropped_err_ = 0;
    std::size_t progress_ = 0;  // batches written
    bool writing_ = false;
};

std::atomic<bool> out_to_standard_error{false};

}  // namespace

void out(std::string_view line) {
    Writer::instance().queue(
        out_to_standard_error.load(std::memory_order_relaxed) ? Target::Err : Target::Out, line);
}
void send_out_to_standard_error() {
    out_to_standard_error.store(true, std::memory_order_relaxed);
}
void err(std::string_view line) {
    Writer::instance().queue(Target::Err, line);
}
void flush() {
    Writer::instance().flush();
}

}  // namespace varnel::console
