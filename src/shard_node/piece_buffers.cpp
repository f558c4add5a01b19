/*
 * Keeps used buffers for reuse behind one lock, the last one given being the first taken.
 */
#include "varnel/piece_buffers.hpp"

#include <utility>

namespace varnel {

p2p::Bytes PieceBuffers::take() {
    const std::lock_guard lock(mutex_);
    if (held_.empty()) return {};
    p2p::Bytes buffer = std::move(held_.back());
    held_.pop_back();
    return buffer;
}

void PieceBuffers::give(p2p::Bytes&& buffer) {
    // Declared before the lock, so it is destroyed after the unlock and freeing memory holds
    // nobody up.
    p2p::Bytes freed;  // outside the lock
    const std::lock_guard lock(mutex_);
    if (held_.size() >= capacity_ || buffer.capacity() == 0) {
        freed = std::move(buffer);
        return;
    }
    held_.push_back(std::move(buffer));
}

std::size_t PieceBuffers::size() const {
    const std::lock_guard lock(mutex_);
    return held_.size();
}

}  // namespace varnel
