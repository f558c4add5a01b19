// Console lines: written in order by the writer thread, never blocking the caller; a full queue
// drops lines and says how many.
#include "varnel/console.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace varnel {
namespace {

struct Stream {
    const char* name;
    int fd;
    void (*write)(std::string_view);
};

const Stream streams[] = {
    {"standard output", STDOUT_FILENO, console::out},
    {"standard error", STDERR_FILENO, console::err},
};

// Puts the write end of a pipe in place of `fd` until the test is done; the test decides when
// the read end is read.
class PipeInPlaceOf {
  public:
    explicit PipeInPlaceOf(int fd) : fd_(fd), saved_(::dup(fd)) {
        EXPECT_EQ(::pipe2(ends_, O_CLOEXEC), 0);
        ::dup2(ends_[1], fd_);
        ::close(ends_[1]);
    }
    ~PipeInPlaceOf() {
        restore();
        ::close(ends_[0]);
    }
    // Puts the original descriptor back: the pipe's reader sees its end once the writer is out.
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
    }
    int read_end() const { return ends_[0]; }

  private:
    int fd_;
    int saved_;
    int ends_[2] = {-1, -1};
};

std::string read_to_end(int fd) {
    std::string all;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return all;
        all.append(buffer, static_cast<std::size_t>(n));
    }
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(Console, LinesOfBothStreamsArriveWholeAndInOrder) {
    for (const auto& stream : streams) {
        SCOPED_TRACE(stream.name);
        PipeInPlaceOf pipe(stream.fd);
        std::string got;
        std::thread reader([&] { got = read_to_end(pipe.read_end()); });
        std::vector<std::thread> writers;
        for (int w = 0; w < 4; ++w) {
            writers.emplace_back([&, w] {
                for (int i = 0; i < 200; ++i)
                    stream.write(fmt::format("writer {} line {:03}", w, i));
            });
        }
        for (auto& writer : writers) writer.join();
        console::flush();
        pipe.restore();
        reader.join();
        const auto lines = lines_of(got);
        ASSERT_EQ(lines.size(), 800u);
        int next[4] = {0, 0, 0, 0};
        for (const auto& line : lines) {
            int w = -1, i = -1;
            ASSERT_EQ(std::sscanf(line.c_str(), "writer %d line %d", &w, &i), 2) << line;
            ASSERT_GE(w, 0);
            ASSERT_LT(w, 4);
            EXPECT_EQ(i, next[w]++) << line;  // each writer's lines in its order, none cut
        }
    }
}

// Nobody reads the pipe while lines are written: every call returns (a blocking one would hang
// the test), the lines past the queue's room are dropped, and once the pipe is read the lines
// that fitted come out in order, followed by one line with the number dropped.
TEST(Console, AnUnreadOutputDropsLinesAndCountsThem) {
    constexpr int total = 40'000;  // far past a pipe's 64 KiB and the queue's line limit
    for (const auto& stream : streams) {
        SCOPED_TRACE(stream.name);
        PipeInPlaceOf pipe(stream.fd);
        for (int i = 0; i < total; ++i) stream.write(fmt::format("line {:05}", i));

        std::string got;
        std::thread reader([&] { got = read_to_end(pipe.read_end()); });
        console::flush();
        pipe.restore();
        reader.join();

        // The lines kept come in order; each run of dropped lines is replaced by one notice
        // that counts it (where the writer made room again, or at the end), so kept and
        // counted lines add up to all of them.
        int next = 0;  // the number of the next line written
        std::size_t kept = 0, notices = 0;
        for (const auto& line : lines_of(got)) {
            int number = 0, dropped = 0;
            if (std::sscanf(line.c_str(), "line %d", &number) == 1) {
                ASSERT_EQ(number, next) << "lines missing without a notice before " << line;
                ++next;
                ++kept;
            } else {
                ASSERT_EQ(std::sscanf(line.c_str(), "%d lines dropped", &dropped), 1) << line;
                ASSERT_EQ(line, fmt::format("{} lines dropped", dropped));
                next += dropped;
                ++notices;
            }
        }
        EXPECT_EQ(next, total);
        EXPECT_GE(notices, 1u);
        EXPECT_GE(kept, console::queue_line_limit / 2);
        EXPECT_LT(kept, static_cast<std::size_t>(total));
    }
}

}  // namespace
}  // namespace varnel
