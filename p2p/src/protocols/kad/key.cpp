#include "p2p/protocols/kad/key.hpp"

#include <bit>

#include <openssl/sha.h>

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
    SHA256(key.data(), key.size(), k.hash_.data());
    return k;
}

Distance Key::distance(const Key& other) const {
    Distance d;
    for (std::size_t i = 0; i < d.bytes.size(); ++i) d.bytes[i] = hash_[i] ^ other.hash_[i];
    return d;
}

}  // namespace p2p::kad
