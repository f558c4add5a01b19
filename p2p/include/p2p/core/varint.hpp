// Unsigned varints (LEB128, as in the multiformats unsigned-varint rules and protobuf) and
// varint-length-prefixed frames, as pure functions over byte spans.
//
// Readers never guess a limit: every decode takes the largest value or frame size its caller
// accepts, so a peer can never make us allocate more than that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "p2p/core/bytes.hpp"
#include "p2p/core/error.hpp"

namespace p2p {

// A 64-bit value takes at most 10 bytes.
inline constexpr std::size_t max_varint_size = 10;

// The number of bytes `value` takes as a varint (1..10).
std::size_t varint_size(std::uint64_t value);
void append_varint(Bytes& out, std::uint64_t value);
Bytes encode_varint(std::uint64_t value);

struct Varint {
    std::uint64_t value;
    std::size_t size;  // bytes it took at the front of the input
};

// Decodes the varint at the front of `input`.
// Returns nothing when `input` ends inside the varint (more bytes are needed);
// Errc::protocol_violation for an overlong (non-minimal) encoding or one beyond 64 bits;
// Errc::message_too_large when the value exceeds `max_value`.
Result<std::optional<Varint>> decode_varint(ByteSpan input, std::uint64_t max_value);

// A varint length followed by that many bytes.
Bytes encode_frame(ByteSpan payload);
void append_frame(Bytes& out, ByteSpan payload);

struct Frame {
    ByteSpan payload;  // points into the decoded input
    std::size_t size;  // bytes the whole frame took, prefix included
};

// Decodes the frame at the front of `input`. Returns nothing when more bytes are needed;
// Errc::message_too_large when the announced length exceeds `max_size` (known as soon as the
// prefix is complete); Errc::protocol_violation for a malformed prefix.
Result<std::optional<Frame>> decode_frame(ByteSpan input, std::size_t max_size);

}  // namespace p2p
