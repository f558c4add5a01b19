/*
 * Turns a turn's byte allowance into whole packets, rounding down.
 */
#include "transport/quic/pacing.hpp"

#include <algorithm>

namespace p2p::quic {

std::size_t turn_packets(std::size_t quantum, double pacing_rate, std::uint64_t since_last_turn,
                         std::size_t packet_size) {
    const double accrued = pacing_rate * static_cast<double>(since_last_turn);
    // With a quantum of 15000, a rate of 0.5 and 60000 ns, the accrued 30000 bytes win: 25 packets
    // of 1200.
    const double bytes = std::min(std::max(static_cast<double>(quantum), accrued),
                                  static_cast<double>(std::max(max_turn_bytes, packet_size)));
    return std::max<std::size_t>(static_cast<std::size_t>(bytes) / packet_size, 1);
}

}  // namespace p2p::quic
