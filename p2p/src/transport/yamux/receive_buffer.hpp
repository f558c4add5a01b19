// The unread bytes of one stream: a queue of chunks, so data is copied once on the way in and
// once on the way out.
#pragma once

#include <deque>

#include "p2p/core/bytes.hpp"

namespace p2p::yamux {

class ReceiveBuffer {
  public:
    void append(ByteSpan data);
    // Moves up to out.size() bytes into `out`; returns how many.
    std::size_t read(MutableByteSpan out);
    std::size_t size() const { return size_; }
    void clear();

  private:
    static constexpr std::size_t chunk_size = 64 * 1024;
    std::deque<Bytes> chunks_;
    std::size_t front_offset_ = 0;  // bytes of chunks_.front() already read
    std::size_t size_ = 0;
};

}  // namespace p2p::yamux
