/*
 * Encodes and decodes unsigned varints, seven bits per byte with the lowest group first, and
 * frames made of a varint length and a payload. Decoders separate input that is merely incomplete,
 * an empty optional, from input that more bytes cannot mend, an error, so a caller can buffer and
 * retry.
 */
#include "p2p/core/varint.hpp"

namespace p2p {

std::size_t varint_size(std::uint64_t value) {
    std::size_t size = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}

void append_varint(Bytes& out, std::uint64_t value) {
    while (value >= 0x80) {
        // The cast keeps the low 8 bits, with the top one set to say more follows: 300 becomes
        // 0xac, 0x02.
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

Bytes encode_varint(std::uint64_t value) {
    Bytes out;
    append_varint(out, value);
    return out;
}

Result<std::optional<Varint>> decode_varint(ByteSpan input, std::uint64_t max_value) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < input.size() && i < max_varint_size; ++i) {
        const std::uint8_t byte = input[i];
        const std::uint64_t bits = byte & 0x7f;
        // The tenth byte may only carry the 64th bit.
        if (i == max_varint_size - 1 && bits > 1) return fail(Errc::protocol_violation);
        value |= bits << (7 * i);
        if ((byte & 0x80) == 0) {
            // A zero last byte after the first means the value had a shorter encoding.
            if (i > 0 && byte == 0) return fail(Errc::protocol_violation);
            if (value > max_value) return fail(Errc::message_too_large);
            return Varint{value, i + 1};
        }
    }
    // Ten bytes without a last one can never become valid; fewer may just be cut short.
    if (input.size() >= max_varint_size) return fail(Errc::protocol_violation);
    return std::nullopt;
}

Bytes encode_frame(ByteSpan payload) {
    Bytes out;
    append_frame(out, payload);
    return out;
}

void append_frame(Bytes& out, ByteSpan payload) {
    out.reserve(out.size() + varint_size(payload.size()) + payload.size());
    append_varint(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
}

Result<std::optional<Frame>> decode_frame(ByteSpan input, std::size_t max_size) {
    auto length = decode_varint(input, max_size);
    if (!length) return fail(length.error());
    if (!*length) return std::nullopt;
    const std::size_t prefix = (*length)->size;
    const std::size_t size = static_cast<std::size_t>((*length)->value);
    // Subtracting avoids the overflow that prefix + size could have. The returned payload is a
    // view into `input`, and the second field tells how many bytes to consume.
    if (input.size() - prefix < size) return std::nullopt;
    return Frame{input.subspan(prefix, size), prefix + size};
}

}  // namespace p2p
