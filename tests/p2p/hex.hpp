// Hex text <-> bytes for test vectors.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "p2p/core/bytes.hpp"

namespace p2p::test {

// Reads two digits per byte, the first as the high half, in either case: "1F" gives 1 * 16 + 15 =
// 31. Odd length or any other character throws; empty text gives no bytes.
inline Bytes from_hex(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit");
    };
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    Bytes out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return out;
}

// Writes lower case, so text compared with the result must be lower case too.
inline std::string to_hex(ByteSpan bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace p2p::test
