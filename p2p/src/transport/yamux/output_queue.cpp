/*
 * Merges owned bytes and borrowed payloads back into queue order, using the length owned_ had when
 * each payload was queued; both take() overloads walk those positions and leave the queue empty.
 */
#include "transport/yamux/output_queue.hpp"

#include <utility>

namespace p2p::yamux {

void OutputQueue::append_lent(ByteSpan bytes) {
    if (bytes.empty()) return;
    // If owned_ holds 12 bytes now, the payload gets at = 12 and goes out right after them.
    lent_.push_back({owned_.size(), bytes});
    lent_size_ += bytes.size();
}

void OutputQueue::take(Bytes& into) {
    into.clear();
    if (lent_.empty()) {
        std::swap(into, owned_);
        return;
    }
    into.reserve(size());
    std::size_t from = 0;
    for (const Lent& lent : lent_) {
        into.insert(into.end(), owned_.begin() + static_cast<std::ptrdiff_t>(from),
                    owned_.begin() + static_cast<std::ptrdiff_t>(lent.at));
        into.insert(into.end(), lent.bytes.begin(), lent.bytes.end());
        from = lent.at;
    }
    into.insert(into.end(), owned_.begin() + static_cast<std::ptrdiff_t>(from), owned_.end());
    owned_.clear();
    lent_.clear();
    lent_size_ = 0;
}

void OutputQueue::take(Taken& into) {
    into.owned.clear();
    // Swapped before the pieces are built, because they must point into the buffer `into` now
    // holds.
    std::swap(into.owned, owned_);
    into.pieces.clear();
    const ByteSpan owned(into.owned);
    std::size_t from = 0;
    for (const Lent& lent : lent_) {
        if (lent.at > from) into.pieces.push_back(owned.subspan(from, lent.at - from));
        into.pieces.push_back(lent.bytes);
        from = lent.at;
    }
    if (from < owned.size()) into.pieces.push_back(owned.subspan(from));
    lent_.clear();
    lent_size_ = 0;
}

}  // namespace p2p::yamux
