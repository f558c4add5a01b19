#include "p2p/protocols/kad/key.hpp"

#include <bit>

#include "p2p/core/sha256.hpp"

namespace p2p::kad {

std::optional<unsigned> Distance::bucket_index() const {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != 0) {
            const unsigned leading = static_cast<unsigned>(std::countl_zero(bytes[i]));
            return static_cast<unsigned>(255 - i * 8 - leading);
        }
    }
    return std::nullopt;
}

Key Key::from_bytes(ByteSpan key) {
    Key k;
    k.hash_ = sha256(key);
    return k;
}

Distance Key::distance(const Key& other) const {
    Distance d;
    for (std::size_t i = 0; i < d.bytes.size(); ++i) d.bytes[i] = hash_[i] ^ other.hash_[i];
    return d;
}

}  // namespace p2p::kad
