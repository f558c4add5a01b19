// Positions in the Kademlia key space: the SHA-256 of a key's bytes (for a peer, of its PeerId
// multihash), and the XOR distance between two positions.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "p2p/core/bytes.hpp"
#include "p2p/core/peer_id.hpp"

namespace p2p::kad {

// The XOR of two key hashes, compared as a 256-bit big-endian number.
struct Distance {
    std::array<std::uint8_t, 32> bytes{};

    // The bucket this distance falls into: i for distances in [2^i, 2^(i+1)), nothing for 0.
    std::optional<unsigned> bucket_index() const;

    friend auto operator<=>(const Distance&, const Distance&) = default;
};

class Key {
  public:
    static Key from_bytes(ByteSpan key);
    static Key from_peer(const PeerId& peer) { return from_bytes(peer.bytes()); }

    const std::array<std::uint8_t, 32>& hash() const { return hash_; }
    Distance distance(const Key& other) const;

    friend auto operator<=>(const Key&, const Key&) = default;

  private:
    std::array<std::uint8_t, 32> hash_{};
};

}  // namespace p2p::kad
