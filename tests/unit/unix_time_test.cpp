/*
 * Checks that a time point converts to whole seconds, milliseconds and nanoseconds since the
 * epoch.
 */
#include "varnel/unix_time.hpp"

#include <gtest/gtest.h>

namespace varnel {
namespace {

TEST(UnixTime, CountsWholeUnitsAndClampsBeforeTheEpoch) {
    using namespace std::chrono;
    struct Case {
        system_clock::duration since_epoch;
        std::uint64_t seconds, millis, nanos;
    };
    // 999,999,999 nanoseconds give 0 seconds and 999 milliseconds, because remainders are dropped,
    // not rounded. Five seconds before the epoch gives 0, where an unsigned conversion would wrap.
    const Case cases[] = {
        {nanoseconds(1'700'000'000'123'456'789), 1'700'000'000, 1'700'000'000'123,
         1'700'000'000'123'456'789},
        {nanoseconds(999'999'999), 0, 999, 999'999'999},
        {nanoseconds(0), 0, 0, 0},
        {-seconds(5), 0, 0, 0},
    };
    for (const auto& c : cases) {
        const system_clock::time_point t(c.since_epoch);
        EXPECT_EQ(unix_seconds(t), c.seconds);
        EXPECT_EQ(unix_millis(t), c.millis);
        EXPECT_EQ(unix_nanos(t), c.nanos);
    }
}

}  // namespace
}  // namespace varnel
