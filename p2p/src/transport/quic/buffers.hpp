// Byte buffers of one QUIC stream. SendBuffer keeps every byte handed to ngtcp2 until the peer
// acknowledges it (ngtcp2 does not copy stream data); RecvBuffer holds received bytes until the
// reader takes them.
#pragma once

#include <cstdint>
#include <vector>

#include <ngtcp2/ngtcp2.h>

#include "p2p/core/bytes.hpp"

namespace p2p::quic {

class SendBuffer {
  public:
    // Bytes held (not yet acknowledged).
    std::size_t size() const { return static_cast<std::size_t>(end_ - acked_); }
    // Absolute stream offset one past the last byte appended.
    std::uint64_t end_offset() const { return end_; }

    void append(ByteSpan data);
    // Drops everything before absolute offset `offset` (acknowledged by the peer).
    void acknowledge(std::uint64_t offset);
    // Fills `out` with up to `max` vectors covering the bytes from absolute `offset` on;
    // returns how many were filled.
    std::size_t vectors(std::uint64_t offset, ngtcp2_vec* out, std::size_t max);

  private:
    static constexpr std::size_t chunk_size = 64 * 1024;
    // Each chunk holds at most its capacity, chunk_size at most. A vector, not a deque: a deque
    // takes 576 bytes as it is made, and most streams hold one or two chunks.
    std::vector<Bytes> chunks_;
    std::size_t last_capacity_ = 0;  // of the newest chunk made; the next one grows from it
    std::uint64_t acked_ = 0;        // absolute offset of chunks_.front()[front_skip_]
    std::size_t front_skip_ = 0;
    std::uint64_t end_ = 0;
};

class RecvBuffer {
  public:
    std::size_t size() const { return size_; }
    void append(ByteSpan data);
    // Moves up to out.size() bytes into `out`; returns how many.
    std::size_t take(MutableByteSpan out);

  private:
    static constexpr std::size_t chunk_size = 64 * 1024;
    std::vector<Bytes> chunks_;  // filled like SendBuffer's, so a packet costs no allocation
    std::size_t last_capacity_ = 0;
    std::size_t front_skip_ = 0;
    std::size_t size_ = 0;
};

}  // namespace p2p::quic
