// The few DER (ASN.1) shapes the libp2p TLS certificate needs: reading one element (tag, length,
// value) and writing an element with a definite length. Lengths up to 2^32-1; no indefinite form.
#pragma once

#include <cstdint>
#include <optional>

#include "p2p/core/bytes.hpp"

namespace p2p::quic::der {

inline constexpr std::uint8_t sequence_tag = 0x30;
inline constexpr std::uint8_t octet_string_tag = 0x04;

struct Element {
    std::uint8_t tag;
    ByteSpan value;  // the contents
    ByteSpan whole;  // tag, length and contents
};

// The element at the start of `input`, or nothing when it is truncated or its length is not in
// minimal definite form. Multi-byte tags are not supported (the certificate needs none).
std::optional<Element> read(ByteSpan input);

// Appends tag, definite length and `contents` to `out`.
void write(Bytes& out, std::uint8_t tag, ByteSpan contents);

}  // namespace p2p::quic::der
