// A small store of piece-sized buffers handed back after use, so that the next piece is read into
// memory that is already allocated and mapped instead of a fresh megabyte that the allocator
// gets from the kernel and the reader clears. It keeps at most `capacity` buffers; one given
// back beyond that is freed. Safe to use from several threads (the connections' loops take
// buffers, the download's piece stores give them back).
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "p2p/core/bytes.hpp"

namespace varnel {

class PieceBuffers {
  public:
    explicit PieceBuffers(std::size_t capacity) : capacity_(capacity) {}

    // A buffer given back earlier (its size as it was given back), or an empty one.
    p2p::Bytes take();
    // Keeps `buffer` for a later take, or frees it when the store is full.
    void give(p2p::Bytes&& buffer);
    // Buffers held now.
    std::size_t size() const;

  private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::vector<p2p::Bytes> held_;
};

}  // namespace varnel
