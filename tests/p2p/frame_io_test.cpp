#include "p2p/core/frame_io.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"
#include "script_stream.hpp"

namespace p2p {
namespace {

using test::from_hex;
using test::run;
using test::ScriptStream;
using test::to_hex;

TEST(FrameIo, ReadsFramesAndLeavesWhatFollows) {
    // Two frames then protocol bytes, delivered one byte at a time and all at once.
    const Bytes wire = from_hex(
        "03616263"
        "00"
        "ffee");
    for (std::size_t chunk : {std::size_t{1}, SIZE_MAX}) {
        SCOPED_TRACE(chunk);
        ScriptStream stream(wire, chunk);
        auto first = run(read_frame(stream, 3));
        ASSERT_TRUE(first);
        EXPECT_EQ(to_hex(*first), "616263");
        auto second = run(read_frame(stream, 3));
        ASSERT_TRUE(second);
        EXPECT_TRUE(second->empty());
        EXPECT_EQ(to_hex(stream.unread()), "ffee");
    }
}

TEST(FrameIo, ReadErrors) {
    const struct {
        const char* why;
        const char* hex;
        std::size_t max;
        Errc error;
    } cases[] = {
        {"nothing at all", "", 10, Errc::stream_closed},
        {"ends inside the length", "80", 10, Errc::protocol_violation},
        {"ends inside the payload", "0461", 10, Errc::protocol_violation},
        {"overlong length", "8000", 10, Errc::protocol_violation},
        {"longer than allowed", "0b68656c6c6f20776f726c64", 10, Errc::message_too_large},
        {"huge length, refused before reading", "ffffffffffffffff7f", 1 << 20,
         Errc::message_too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ScriptStream stream(from_hex(c.hex));
        auto frame = run(read_frame(stream, c.max));
        ASSERT_FALSE(frame);
        EXPECT_EQ(frame.error(), c.error);
    }
    ScriptStream reset(from_hex("0161"));
    reset.reset();
    auto frame = run(read_frame(reset, 10));
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), Errc::stream_reset);
}

TEST(FrameIo, ReadsIntoAGivenBufferWhenItHasTheRoom) {
    // A buffer with old bytes: larger than the frame, as large, and too small. The frame comes
    // out whole and alone in each; the storage is the buffer's whenever it had the room (a
    // replaced one's may come back from the allocator at the same address).
    const struct {
        const char* why;
        std::size_t size;
        std::size_t capacity;
        bool reused;
    } cases[] = {
        {"larger, cut to the frame", 8, 8, true},
        {"as large", 3, 3, true},
        {"smaller, with the capacity", 1, 16, true},
        {"too small, replaced", 2, 2, false},
        {"empty", 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Bytes buffer;
        buffer.reserve(c.capacity);
        buffer.assign(c.size, 0xee);
        const std::uint8_t* storage = buffer.data();
        ScriptStream stream(from_hex("03616263ff"));
        auto frame = run(read_frame(stream, 3, std::move(buffer)));
        ASSERT_TRUE(frame);
        EXPECT_EQ(to_hex(*frame), "616263");
        if (c.reused) EXPECT_EQ(frame->data(), storage);
        EXPECT_EQ(to_hex(stream.unread()), "ff");
    }
    // A buffer far larger than the limit does not lift it.
    ScriptStream stream(from_hex("0b68656c6c6f20776f726c64"));
    auto frame = run(read_frame(stream, 10, Bytes(1 << 16)));
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), Errc::message_too_large);
}

TEST(FrameIo, WritesPrefixAndPayload) {
    ScriptStream stream({});
    ASSERT_TRUE(run(write_frame(stream, as_bytes("abc"))));
    ASSERT_TRUE(run(write_frame(stream, {})));
    EXPECT_EQ(to_hex(stream.written),
              "03616263"
              "00");

    // A large payload goes after its prefix in a write of its own: the same bytes.
    const Bytes large(frame_copy_limit, 0x5a);
    ScriptStream big({});
    ASSERT_TRUE(run(write_frame(big, large)));
    ScriptStream back(big.written);
    auto frame = run(read_frame(back, large.size()));
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, large);
    EXPECT_TRUE(back.unread().empty());
}

}  // namespace
}  // namespace p2p
