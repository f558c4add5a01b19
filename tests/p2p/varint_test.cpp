/*
 * Checks the variable-length integers and the length-prefixed frames built on them, mostly by
 * feeding encoder output or hand-written hex to the decoders. Decoding has three outcomes, and the
 * tests keep them apart: an error, success without a value when more input is needed, and a value
 * with the number of bytes it used. That size is what lets a caller step to the next item in a
 * buffer. The limit passed to a decoder is inclusive, and a frame applies it to the payload
 * length, not counting the prefix.
 */
#include "p2p/core/varint.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"

namespace p2p {
namespace {

using test::from_hex;
using test::to_hex;

TEST(Varint, EncodesMinimallyAndDecodesBack) {
    // The values sit on both sides of the points where the length grows, such as 127 and 128.
    // Seven bits go into each byte, lowest first, with the top bit set while more follow: 300 is 2
    // * 128 + 44, so 44 + 0x80 gives ac, then 02.
    const struct {
        std::uint64_t value;
        const char* hex;
    } cases[] = {
        {0, "00"},
        {1, "01"},
        {127, "7f"},
        {128, "8001"},
        {300, "ac02"},
        {16383, "ff7f"},
        {16384, "808001"},
        {0xffffffff, "ffffffff0f"},
        {(1ull << 63) - 1, "ffffffffffffffff7f"},
        {UINT64_MAX, "ffffffffffffffffff01"},  // the 10-byte maximum
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const Bytes encoded = encode_varint(c.value);
        EXPECT_EQ(to_hex(encoded), c.hex);
        EXPECT_EQ(varint_size(c.value), encoded.size());
        auto decoded = decode_varint(encoded, UINT64_MAX);
        // The outer check rules out an error and the inner one rules out incomplete input; both
        // are needed before the value is read.
        ASSERT_TRUE(decoded && *decoded);
        EXPECT_EQ((*decoded)->value, c.value);
        EXPECT_EQ((*decoded)->size, encoded.size());
    }
}

TEST(Varint, StopsAtTheFirstCompleteValue) {
    // The trailing ff would be an unfinished varint by itself, but it lies past the end of the
    // first value and must not affect it.
    auto decoded = decode_varint(from_hex("ac02ff"), UINT64_MAX);
    ASSERT_TRUE(decoded && *decoded);
    EXPECT_EQ((*decoded)->value, 300u);
    EXPECT_EQ((*decoded)->size, 2u);
}

TEST(Varint, RejectsOverlongOversizedAndOverLimit) {
    // Nine bytes hold 63 bits, so a tenth can add just one more and 01 is its largest value. In
    // the limit rows, 8101 is 1 + 128 = 129, one above 128.
    const struct {
        const char* hex;
        std::uint64_t max;
        Errc error;
    } cases[] = {
        {"8000", UINT64_MAX, Errc::protocol_violation},  // 0 in two bytes
        {"ff00", UINT64_MAX, Errc::protocol_violation},  // 127 in two bytes
        {"80808000", UINT64_MAX, Errc::protocol_violation},
        {"ffffffffffffffffff02", UINT64_MAX, Errc::protocol_violation},  // bit 65
        {"ffffffffffffffffff7f", UINT64_MAX, Errc::protocol_violation},
        {"ffffffffffffffffff8001", UINT64_MAX, Errc::protocol_violation},  // 11 bytes
        {"8101", 128, Errc::message_too_large},
        {"01", 0, Errc::message_too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        auto decoded = decode_varint(from_hex(c.hex), c.max);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), c.error);
    }
}

TEST(Varint, AsksForMoreWhenTheInputEndsInside) {
    // Empty input counts as incomplete, not as an error. Nine ff bytes do too, since a tenth byte
    // could still complete a valid value.
    for (const char* hex : {"", "80", "ffff", "ffffffffffffffffff"}) {
        SCOPED_TRACE(hex);
        auto decoded = decode_varint(from_hex(hex), UINT64_MAX);
        ASSERT_TRUE(decoded);
        EXPECT_FALSE(*decoded);
    }
}

TEST(Frame, RoundTripsAndReportsItsSize) {
    const Bytes payload = from_hex(std::string(300, 'a'));  // 150 bytes: a two-byte prefix
    Bytes wire = encode_frame(payload);
    // 150 is 128 + 22, so the prefix is 22 + 0x80 = 96, then 01.
    EXPECT_EQ(to_hex(ByteSpan(wire).first(2)), "9601");
    // An empty payload still makes a frame: a single zero length byte, added after the first
    // frame.
    append_frame(wire, {});
    // The limit equals the payload length, although the whole frame takes 152 bytes.
    auto first = decode_frame(wire, 150);
    ASSERT_TRUE(first && *first);
    EXPECT_TRUE(std::ranges::equal((*first)->payload, payload));
    EXPECT_EQ((*first)->size, 152u);
    auto second = decode_frame(ByteSpan(wire).subspan(152), 0);
    ASSERT_TRUE(second && *second);
    EXPECT_TRUE((*second)->payload.empty());
    EXPECT_EQ((*second)->size, 1u);
}

TEST(Frame, WaitsForTheWholeFrameAndRefusesOversized) {
    const Bytes wire = encode_frame(from_hex("01020304"));
    // The frame is 5 bytes, so the cuts run from no input at all to one byte short of complete.
    for (std::size_t cut = 0; cut < wire.size(); ++cut) {
        auto partial = decode_frame(ByteSpan(wire).first(cut), 4);
        ASSERT_TRUE(partial);
        EXPECT_FALSE(*partial) << cut;
    }
    // The length alone is enough to refuse: the body need not arrive.
    auto oversized = decode_frame(ByteSpan(wire).first(1), 3);
    ASSERT_FALSE(oversized);
    EXPECT_EQ(oversized.error(), Errc::message_too_large);
    // 8000 is zero written in two bytes, so the frame fails with the varint's own error.
    auto bad_prefix = decode_frame(from_hex("800001"), 100);
    ASSERT_FALSE(bad_prefix);
    EXPECT_EQ(bad_prefix.error(), Errc::protocol_violation);
}

}  // namespace
}  // namespace p2p
