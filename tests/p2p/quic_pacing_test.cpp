// The packets of one sending turn: ngtcp2's quantum, or what the pacing rate accrued since the
// last turn when the turn came late, within one burst bound.
#include "transport/quic/pacing.hpp"

#include <gtest/gtest.h>

namespace p2p::quic {
namespace {

TEST(QuicPacing, ATurnSendsItsQuantumOrWhatTheRateAccruedWithinTheBurstBound) {
    constexpr std::size_t packet = 1452;
    struct Case {
        const char* what;
        std::size_t quantum;
        double rate;  // bytes per nanosecond
        std::uint64_t since;
        std::size_t packets;
    };
    const Case cases[] = {
        {"the first turn: the quantum", 14520, 0.5, 0, 10},
        {"on time: the quantum", 14520, 0.5, 29040, 10},
        {"late: what accrued (0.5 B/ns for 58 us)", 14520, 0.5, 58080, 20},
        {"very late: the burst bound", 14520, 0.5, 10'000'000, max_turn_bytes / packet},
        {"an idle connection's first turn: the burst bound", 14520, 0.5, UINT64_MAX,
         max_turn_bytes / packet},
        {"no rate yet: the quantum", 14520, 0.0, 1'000'000, 10},
        {"a quantum under one packet: one packet", 100, 0.0, 0, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(turn_packets(c.quantum, c.rate, c.since, packet), c.packets) << c.what;
    }
}

}  // namespace
}  // namespace p2p::quic
