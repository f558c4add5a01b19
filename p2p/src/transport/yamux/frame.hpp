// Yamux 1.0.0 frames (protocol id "/yamux/1.0.0"): a 12-byte big-endian header
//   version (8 bits, always 0) | type (8) | flags (16) | stream id (32) | length (32)
// followed, for Data frames only, by `length` payload bytes. For a WindowUpdate the length is
// the window increment, for a Ping an opaque value echoed back, for a GoAway the reason code.
#pragma once

#include <cstdint>

#include "p2p/core/bytes.hpp"
#include "p2p/core/error.hpp"

namespace p2p::yamux {

inline constexpr std::string_view protocol_id = "/yamux/1.0.0";
inline constexpr std::size_t header_size = 12;
// The window every stream starts with, on both sides, before any update.
inline constexpr std::uint32_t initial_window = 256 * 1024;

enum class FrameType : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

namespace flag {
inline constexpr std::uint16_t syn = 0x1;  // opens a stream; a ping request
inline constexpr std::uint16_t ack = 0x2;  // accepts a stream; a ping answer
inline constexpr std::uint16_t fin = 0x4;  // half-close
inline constexpr std::uint16_t rst = 0x8;  // reset
}  // namespace flag

enum class GoAwayCode : std::uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

using StreamId = std::uint32_t;

struct Header {
    FrameType type;
    std::uint16_t flags;
    StreamId stream_id;
    std::uint32_t length;

    bool has(std::uint16_t f) const { return (flags & f) != 0; }
};

void encode_header(const Header& header, std::uint8_t* out);
// Appends the header to `out`.
void append_header(const Header& header, Bytes& out);
// Decodes 12 bytes. Error::invalid_version or Error::invalid_frame_type.
Result<Header> decode_header(ByteSpan bytes);

}  // namespace p2p::yamux
