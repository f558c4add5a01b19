/*
 * Converts system clock times to unsigned counts since the epoch, with one template doing the work
 * for each unit.
 */
#include "varnel/unix_time.hpp"

namespace varnel {
namespace {

template <typename Unit>
std::uint64_t count_since_epoch(std::chrono::system_clock::time_point time) {
    // The cast truncates toward zero, so 1999 ms is 1 second. Times before the epoch become 0;
    // converted directly, -1 would wrap to a huge unsigned value.
    const auto count = std::chrono::duration_cast<Unit>(time.time_since_epoch()).count();
    return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

}  // namespace

std::uint64_t unix_seconds(std::chrono::system_clock::time_point time) {
    return count_since_epoch<std::chrono::seconds>(time);
}
std::uint64_t unix_millis(std::chrono::system_clock::time_point time) {
    return count_since_epoch<std::chrono::milliseconds>(time);
}
std::uint64_t unix_nanos(std::chrono::system_clock::time_point time) {
    return count_since_epoch<std::chrono::nanoseconds>(time);
}

std::uint64_t unix_seconds_now() {
    return unix_seconds(std::chrono::system_clock::now());
}
std::uint64_t unix_millis_now() {
    return unix_millis(std::chrono::system_clock::now());
}
std::uint64_t unix_nanos_now() {
    return unix_nanos(std::chrono::system_clock::now());
}

}  // namespace varnel
