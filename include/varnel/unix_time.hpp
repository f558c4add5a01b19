// Readings of the system clock as counts since the Unix epoch, as records store them.
// A clock that reads earlier than the epoch gives 0.
#pragma once

#include <chrono>
#include <cstdint>

namespace varnel {

// Whole seconds, milliseconds and nanoseconds since the epoch of `time`.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point time);
std::uint64_t unix_millis(std::chrono::system_clock::time_point time);
std::uint64_t unix_nanos(std::chrono::system_clock::time_point time);

// The same, for the clock's current reading.
std::uint64_t unix_seconds_now();
std::uint64_t unix_millis_now();
std::uint64_t unix_nanos_now();

}  // namespace varnel
