// SHA-256 (OpenSSL), for multihashes, Kademlia keys and content checks.
#pragma once

#include <array>
#include <cstdint>

#include "p2p/core/bytes.hpp"

namespace p2p {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(ByteSpan data);

}  // namespace p2p
