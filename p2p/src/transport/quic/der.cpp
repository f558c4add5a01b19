#include "transport/quic/der.hpp"

namespace p2p::quic::der {

std::optional<Element> read(ByteSpan input) {
    if (input.size() < 2 || (input[0] & 0x1f) == 0x1f) return std::nullopt;
    const std::uint8_t tag = input[0];
    std::size_t length = input[1];
    std::size_t header = 2;
    if (length & 0x80) {
        const std::size_t count = length & 0x7f;
        if (count == 0 || count > 4 || input.size() < 2 + count || input[2] == 0) return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | input[2 + i];
        if (length < 0x80) return std::nullopt;  // must have used the short form
        header += count;
    }
    if (input.size() - header < length) return std::nullopt;
    return Element{tag, input.subspan(header, length), input.first(header + length)};
}

void write(Bytes& out, std::uint8_t tag, ByteSpan contents) {
    out.push_back(tag);
    const std::size_t length = contents.size();
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        std::uint8_t digits[4];
        int count = 0;
        for (std::size_t rest = length; rest != 0; rest >>= 8) digits[count++] = rest & 0xff;
        out.push_back(static_cast<std::uint8_t>(0x80 | count));
        while (count > 0) out.push_back(digits[--count]);
    }
    out.insert(out.end(), contents.begin(), contents.end());
}

}  // namespace p2p::quic::der
