#include "transport/quic/buffers.hpp"

#include <algorithm>

namespace p2p::quic {
namespace {

// Appends a chunk with room for `wanted` bytes and at least twice the capacity of the previous
// one (`last`, updated), from 256 bytes up to `largest`. A stream of small messages (pings,
// multistream) so holds a few hundred bytes, not a 64 KiB chunk for its whole life, while a bulk
// stream reaches full-size chunks after a few allocations. A chunk never grows past the capacity
// it gets here: ngtcp2 holds pointers into the bytes of sent chunks.
void add_chunk(std::vector<Bytes>& chunks, std::size_t& last, std::size_t wanted,
               std::size_t largest) {
    constexpr std::size_t smallest = 256;
    last = std::clamp(std::max(wanted, 2 * last), smallest, largest);
    chunks.emplace_back();
    chunks.back().reserve(last);
}

}  // namespace

void SendBuffer::append(ByteSpan data) {
    while (!data.empty()) {
        if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity())
            add_chunk(chunks_, last_capacity_, data.size(), chunk_size);
        Bytes& last = chunks_.back();
        const std::size_t n = std::min(last.capacity() - last.size(), data.size());
        last.insert(last.end(), data.begin(), data.begin() + n);
        data = data.subspan(n);
        end_ += n;
    }
}

void SendBuffer::acknowledge(std::uint64_t offset) {
    offset = std::min(offset, end_);
    while (acked_ < offset && !chunks_.empty()) {
        const std::size_t available = chunks_.front().size() - front_skip_;
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(available, offset - acked_));
        acked_ += n;
        front_skip_ += n;
        // The last chunk stays while it can still take bytes, so append() keeps filling it.
        if (front_skip_ == chunks_.front().size() &&
            (chunks_.size() > 1 || front_skip_ == chunks_.front().capacity())) {
            chunks_.erase(chunks_.begin());
            front_skip_ = 0;
        }
    }
}

std::size_t SendBuffer::vectors(std::uint64_t offset, ngtcp2_vec* out, std::size_t max) {
    if (offset < acked_ || offset >= end_) return 0;
    std::uint64_t skip = offset - acked_ + front_skip_;
    std::size_t count = 0;
    for (auto& chunk : chunks_) {
        if (count == max) break;
        if (skip >= chunk.size()) {
            skip -= chunk.size();
            continue;
        }
        out[count++] = {chunk.data() + skip, chunk.size() - static_cast<std::size_t>(skip)};
        skip = 0;
    }
    return count;
}

void RecvBuffer::append(ByteSpan data) {
    size_ += data.size();
    while (!data.empty()) {
        if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity())
            add_chunk(chunks_, last_capacity_, data.size(), chunk_size);
        Bytes& last = chunks_.back();
        const std::size_t n = std::min(last.capacity() - last.size(), data.size());
        last.insert(last.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        data = data.subspan(n);
    }
}

std::size_t RecvBuffer::take(MutableByteSpan out) {
    std::size_t copied = 0;
    while (copied < out.size() && !chunks_.empty()) {
        const Bytes& front = chunks_.front();
        const std::size_t n = std::min(front.size() - front_skip_, out.size() - copied);
        std::copy_n(front.begin() + static_cast<std::ptrdiff_t>(front_skip_), n,
                    out.begin() + copied);
        copied += n;
        front_skip_ += n;
        // A drained last chunk that can still take bytes stays for the next append.
        if (front_skip_ == front.size() &&
            (chunks_.size() > 1 || front.size() == front.capacity())) {
            chunks_.erase(chunks_.begin());
            front_skip_ = 0;
        }
        if (chunks_.size() == 1 && front_skip_ == chunks_.front().size()) break;
    }
    size_ -= copied;
    return copied;
}

}  // namespace p2p::quic
