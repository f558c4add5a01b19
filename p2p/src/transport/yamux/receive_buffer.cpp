/*
 * Keeps a stream's unread bytes in arrival order across chunks: append() fills the last chunk, and
 * read() drains the first from front_offset_ on.
 */
#include "transport/yamux/receive_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace p2p::yamux {

void ReceiveBuffer::append(ByteSpan data) {
    size_ += data.size();
    while (!data.empty()) {
        if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) {
            chunks_.emplace_back();
            // Appending stays within the reserved capacity, so a chunk isn't reallocated as it
            // fills: into an empty buffer, 10 bytes reserve 64 KiB and 100 KiB reserve 100 KiB.
            chunks_.back().reserve(std::max(chunk_size, data.size()));
        }
        Bytes& last = chunks_.back();
        const std::size_t n = std::min(data.size(), last.capacity() - last.size());
        last.insert(last.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        data = data.subspan(n);
    }
}

std::size_t ReceiveBuffer::read(MutableByteSpan out) {
    std::size_t copied = 0;
    while (copied < out.size() && copied < size_) {
        const Bytes& front = chunks_.front();
        const std::size_t n = std::min(out.size() - copied, front.size() - front_offset_);
        std::memcpy(out.data() + copied, front.data() + front_offset_, n);
        copied += n;
        front_offset_ += n;
        if (front_offset_ == front.size()) {
            // A partly filled last chunk stays to take more data.
            if (chunks_.size() == 1 && front.size() < front.capacity()) {
                // clear() keeps the vector's capacity, so short appends and reads in turn reuse
                // one allocation.
                chunks_.front().clear();
            } else {
                chunks_.pop_front();
            }
            front_offset_ = 0;
        }
    }
    size_ -= copied;
    return copied;
}

void ReceiveBuffer::clear() {
    chunks_.clear();
    front_offset_ = 0;
    size_ = 0;
}

}  // namespace p2p::yamux
