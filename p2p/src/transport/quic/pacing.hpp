// How much one turn of a connection's sending may write. ngtcp2 paces by the time it sets for
// the next packet (the bytes of the last turn at the pacing rate, counted from the time that turn
// was written), and the connection's timer brings the next turn then. The timer wakes late by the
// event loop's latency (tens of microseconds, more on a loaded machine), and that time was lost:
// on loopback, where the smallest round trip is ~40 us, ngtcp2's quantum (pacing rate times that
// round trip, at least ten packets) is 15-20 KB, so a turn's wait was often half latency, one
// connection sent at half its pacing rate, and its congestion controller, which measures what
// arrives, never saw the path's rate to raise it. A turn therefore also sends what the pacing rate
// has accrued since the last turn, up to one burst bound.
#pragma once

#include <cstddef>
#include <cstdint>

namespace p2p::quic {

// The largest burst of one turn: 64 KiB, ngtcp2's own largest quantum.
inline constexpr std::size_t max_turn_bytes = 64 * 1024;

// The packets one turn may write: ngtcp2's `quantum` (bytes), or the bytes the pacing rate
// (`pacing_rate`, bytes per nanosecond) accrued in `since_last_turn` nanoseconds when that is
// more, at most max_turn_bytes; always at least one packet of `packet_size` bytes.
std::size_t turn_packets(std::size_t quantum, double pacing_rate, std::uint64_t since_last_turn,
                         std::size_t packet_size);

}  // namespace p2p::quic
