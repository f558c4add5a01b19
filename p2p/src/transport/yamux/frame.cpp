/*
 * Converts Yamux frame headers to and from their 12 bytes on the wire, built on small big-endian
 * helpers that do not depend on the machine's byte order.
 */
#include "transport/yamux/frame.hpp"

#include "transport/yamux/error.hpp"

namespace p2p::yamux {
namespace {

void put16(std::uint8_t* out, std::uint16_t v) {
    out[0] = static_cast<std::uint8_t>(v >> 8);
    out[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* out, std::uint32_t v) {
    // The shifts run 24, 16, 8, 0, so 0x00040000 is written as 00 04 00 00.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

std::uint32_t get32(const std::uint8_t* in) {
    // Widened before shifting: a plain byte would become a signed int, which a top byte of 0x80 or
    // more would overflow.
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
           (std::uint32_t{in[2]} << 8) | std::uint32_t{in[3]};
}

}  // namespace

// `out` must have room for header_size bytes.
void encode_header(const Header& header, std::uint8_t* out) {
    out[0] = 0;
    out[1] = static_cast<std::uint8_t>(header.type);
    put16(out + 2, header.flags);
    put32(out + 4, header.stream_id);
    put32(out + 8, header.length);
}

void append_header(const Header& header, Bytes& out) {
    const std::size_t at = out.size();
    out.resize(at + header_size);
    // The pointer is taken after the resize, which may move the storage.
    encode_header(header, out.data() + at);
}

// The caller must supply at least header_size bytes; the size is not checked here.
Result<Header> decode_header(ByteSpan bytes) {
    if (bytes[0] != 0) return fail(Error::invalid_version);
    // GoAway is the highest type, so 4 and above are refused before the cast. Flags are passed on
    // unchecked.
    if (bytes[1] > static_cast<std::uint8_t>(FrameType::GoAway))
        return fail(Error::invalid_frame_type);
    return Header{static_cast<FrameType>(bytes[1]),
                  static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]), get32(bytes.data() + 4),
                  get32(bytes.data() + 8)};
}

}  // namespace p2p::yamux
