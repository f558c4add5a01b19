// The few DER (ASN.1) shapes the libp2p TLS certificate needs: reading one element (tag, length,
// value), walking the elements of a constructed value, reading the two X.509 time forms, and
// writing an element with a definite length. Lengths up to 2^32-1; no indefinite form.
#pragma once

#include <cstdint>
#include <optional>

#include "p2p/core/bytes.hpp"

namespace p2p::quic::der {

inline constexpr std::uint8_t boolean_tag = 0x01;
inline constexpr std::uint8_t integer_tag = 0x02;
inline constexpr std::uint8_t bit_string_tag = 0x03;
inline constexpr std::uint8_t octet_string_tag = 0x04;
inline constexpr std::uint8_t null_tag = 0x05;
inline constexpr std::uint8_t oid_tag = 0x06;
inline constexpr std::uint8_t utc_time_tag = 0x17;
inline constexpr std::uint8_t generalized_time_tag = 0x18;
inline constexpr std::uint8_t sequence_tag = 0x30;

// The tag of context-specific element [n] (n < 31), primitive or constructed.
constexpr std::uint8_t context_tag(unsigned n, bool constructed) {
    return static_cast<std::uint8_t>(0x80 | (constructed ? 0x20 : 0) | n);
}

struct Element {
    std::uint8_t tag;
    ByteSpan value;  // the contents
    ByteSpan whole;  // tag, length and contents
};

// The element at the start of `input`, or nothing when it is truncated or its length is not in
// minimal definite form. Multi-byte tags are not supported (the certificate needs none).
std::optional<Element> read(ByteSpan input);

// Walks the elements of a constructed value (a SEQUENCE's contents) from first to last.
class Reader {
  public:
    explicit Reader(ByteSpan contents) : rest_(contents) {}

    // The next element when it is well formed and carries `tag`; otherwise nothing, and the
    // reader stays where it was (so an optional element can be tried and skipped).
    std::optional<Element> take(std::uint8_t tag);
    // Whether every element has been taken.
    bool at_end() const { return rest_.empty(); }

  private:
    ByteSpan rest_;
};

// A UTCTime (YYMMDDHHMMSSZ, years 1950 to 2049) or GeneralizedTime (YYYYMMDDHHMMSSZ) element as
// seconds since 1970-01-01 UTC; nothing for another tag, another form or an impossible date.
std::optional<std::int64_t> read_time(const Element& element);

// Appends tag, definite length and `contents` to `out`.
void write(Bytes& out, std::uint8_t tag, ByteSpan contents);

}  // namespace p2p::quic::der
