// Text encodings of binary identifiers: base58btc (the Bitcoin alphabet, used for PeerIds) and
// lower-case RFC 4648 base32 without padding (the default base of CIDs, multibase prefix 'b').
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "p2p/core/bytes.hpp"

namespace p2p {

// base58 decoding costs time quadratic in the length: longer texts are refused.
inline constexpr std::size_t max_base58_text = 256;

std::string base58_encode(ByteSpan data);
// Nothing for a character outside the alphabet or a text longer than max_base58_text.
std::optional<Bytes> base58_decode(std::string_view text);

std::string base32_encode(ByteSpan data);
// Nothing for a character outside the lower-case alphabet or impossible trailing bits.
std::optional<Bytes> base32_decode(std::string_view text);

}  // namespace p2p
