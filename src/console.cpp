#include "varnel/console.hpp"

#include <cstdio>
#include <mutex>

namespace varnel::console {
namespace {

std::mutex& console_lock() {
    static std::mutex lock;
    return lock;
}

void write_line(std::FILE* stream, std::string_view line) {
    std::lock_guard guard(console_lock());
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace

void out(std::string_view line) { write_line(stdout, line); }
void err(std::string_view line) { write_line(stderr, line); }

}  // namespace varnel::console
