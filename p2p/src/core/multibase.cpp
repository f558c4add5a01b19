/*
 * Turns bytes into base58 and base32 text and back. Base58 treats the input as one big number and
 * converts its radix, so its cost grows with the square of the length; base32 streams bits through
 * a small buffer in a single pass. Both decoders look characters up in tables built at compile
 * time and return nullopt on a character outside the alphabet. No multibase prefix is added or
 * expected here.
 */
#include "p2p/core/multibase.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace p2p {
namespace {

constexpr std::string_view base58_alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view base32_alphabet = "abcdefghijklmnopqrstuvwxyz234567";

// Maps a character to its digit in `alphabet`, or -1.
constexpr std::array<std::int8_t, 256> digit_table(std::string_view alphabet) {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        // The cast keeps the index from going negative where char is signed.
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}

constexpr auto base58_digits = digit_table(base58_alphabet);
constexpr auto base32_digits = digit_table(base32_alphabet);

}  // namespace

std::string base58_encode(ByteSpan data) {
    // Leading zero bytes do not change the number's value, so they are counted here and written as
    // one '1' each.
    const auto zeros = static_cast<std::size_t>(
        std::find_if(data.begin(), data.end(), [](std::uint8_t b) { return b != 0; }) -
        data.begin());
    // Base-58 digits, least significant first.
    std::vector<std::uint8_t> digits;
    // One byte needs log 256 / log 58, about 1.37, base58 digits.
    digits.reserve(data.size() * 138 / 100 + 1);
    for (std::size_t i = zeros; i < data.size(); ++i) {
        unsigned carry = data[i];
        // Multiplies the number so far by 256 and adds the new byte. For bytes 1, 0 the digits go
        // from {1} to {24, 4}, as 256 = 4 * 58 + 24, and the text is "5R".
        for (auto& digit : digits) {
            carry += static_cast<unsigned>(digit) << 8;
            digit = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
        while (carry > 0) {
            digits.push_back(static_cast<std::uint8_t>(carry % 58));
            carry /= 58;
        }
    }
    std::string text(zeros, '1');
    text.reserve(zeros + digits.size());
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) text.push_back(base58_alphabet[*it]);
    return text;
}

std::optional<Bytes> base58_decode(std::string_view text) {
    // Bounds the quadratic loop below before any work is done.
    if (text.size() > max_base58_text) return std::nullopt;
    const auto ones = static_cast<std::size_t>(
        std::find_if(text.begin(), text.end(), [](char c) { return c != '1'; }) - text.begin());
    // Bytes, least significant first.
    Bytes bytes;
    bytes.reserve(text.size());
    for (std::size_t i = ones; i < text.size(); ++i) {
        const int digit = base58_digits[static_cast<unsigned char>(text[i])];
        if (digit < 0) return std::nullopt;
        unsigned carry = static_cast<unsigned>(digit);
        // The reverse step, times 58 plus the digit: "5R" gives 4, then 4 * 58 + 24 = 256, stored
        // as {0, 1} and reversed at the end.
        for (auto& byte : bytes) {
            carry += static_cast<unsigned>(byte) * 58;
            byte = static_cast<std::uint8_t>(carry & 0xff);
            carry >>= 8;
        }
        while (carry > 0) {
            bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
            carry >>= 8;
        }
    }
    Bytes out(ones, 0);
    out.insert(out.end(), bytes.rbegin(), bytes.rend());
    return out;
}

std::string base32_encode(ByteSpan data) {
    std::string text;
    // Rounds up to whole characters: 1 byte is 8 bits and takes 2.
    text.reserve((data.size() * 8 + 4) / 5);
    unsigned buffer = 0;
    int bits = 0;
    for (std::uint8_t byte : data) {
        // Old bits fall off the top of the buffer harmlessly, since at most 12 low bits are still
        // wanted.
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            text.push_back(base32_alphabet[(buffer >> bits) & 31]);
        }
    }
    // Pads the last bits with zeros on the right: 0xff gives 31, then 111 becomes 11100, so the
    // text is "74".
    if (bits > 0) text.push_back(base32_alphabet[(buffer << (5 - bits)) & 31]);
    return text;
}

std::optional<Bytes> base32_decode(std::string_view text) {
    Bytes out;
    out.reserve(text.size() * 5 / 8);
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int digit = base32_digits[static_cast<unsigned char>(c)];
        if (digit < 0) return std::nullopt;
        buffer = (buffer << 5) | static_cast<unsigned>(digit);
        bits += 5;
        // At most 7 bits wait between characters, so one character completes at most one byte.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xff));
        }
    }
    // What is left must be fewer than 5 zero bits: the padding of the last digit.
    if (bits >= 5 || (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace p2p
