// What a Yamux session has to send, in order: frames it encodes into bytes of its own, and
// payloads it only refers to (a writer's data, framed where it lies instead of copied; the writer
// keeps it unchanged until the output holding it has been written).
#pragma once

#include <vector>

#include "p2p/core/bytes.hpp"
#include "transport/yamux/frame.hpp"

namespace p2p::yamux {

class OutputQueue {
  public:
    // Output taken for writing: the pieces, in order, refer to `owned` and to lent payloads.
    struct Taken {
        Bytes owned;
        std::vector<ByteSpan> pieces;
    };

    void append(const Header& header) { append_header(header, owned_); }
    void append_copy(ByteSpan bytes) { owned_.insert(owned_.end(), bytes.begin(), bytes.end()); }
    // Queues `bytes` by reference.
    void append_lent(ByteSpan bytes);
    // Room for `more` bytes of its own beyond what it holds.
    void reserve_owned(std::size_t more) { owned_.reserve(owned_.size() + more); }

    std::size_t size() const { return owned_.size() + lent_size_; }
    // Moves everything into `into` as one run of bytes (its old contents are dropped; its
    // capacity is reused when nothing is lent).
    void take(Bytes& into);
    // Moves everything into `into` as pieces, without copying what is lent.
    void take(Taken& into);

  private:
    struct Lent {
        std::size_t at;  // where in owned_ it goes
        ByteSpan bytes;
    };
    Bytes owned_;
    std::vector<Lent> lent_;
    std::size_t lent_size_ = 0;
};

}  // namespace p2p::yamux
