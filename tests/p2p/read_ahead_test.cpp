// Multistream-select over a ReadAhead: the same outcome as over the bare stream in fewer reads,
// and every byte after the agreed protocol's last message reaches the next reader through
// prepend(), whatever pieces the stream delivers.
#include "p2p/core/read_ahead.hpp"

#include <gtest/gtest.h>

#include "p2p/core/multistream.hpp"
#include "read_to_end.hpp"
#include "script_stream.hpp"

namespace p2p {
namespace {

using test::run;
using test::ScriptStream;

Bytes wire(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

const std::string header = "\x13/multistream/1.0.0\n";

// Everything `stream` yields until its end.
TEST(ReadAhead, NegotiatesAndHandsOnWhatFollows) {
    const std::string bulk(700, 'b');  // longer than the read-ahead buffer
    const struct {
        const char* why;
        bool dialer;
        std::string input;  // what the remote sends
        std::string after;  // its bytes past the negotiation
        std::size_t chunk;  // the stream delivers at most this many bytes per read
        const char* agreed = "/a";
    } cases[] = {
        {"listener, protocol bytes with the proposal", false, header + "\x03/a\n" + "hello",
         "hello", SIZE_MAX},
        {"listener, nothing after the proposal", false, header + "\x03/a\n", "", SIZE_MAX},
        {"listener, byte by byte", false, header + "\x03/a\n" + "hello", "hello", 1},
        {"listener, odd pieces", false, header + "\x03/x\n" + "\x03/a\n" + bulk, bulk, 7},
        {"listener, more than the buffer", false, header + "\x03/a\n" + bulk, bulk, SIZE_MAX},
        {"dialer, answer and protocol bytes at once", true, header + "\x03/a\n" + "reply", "reply",
         SIZE_MAX},
        {"dialer, after a refusal", true, header + "\x03na\n" + "\x03/b\n" + bulk, bulk, 300, "/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto owned = std::make_unique<ScriptStream>(wire(c.input), c.chunk);
        ScriptStream& script = *owned;
        const std::vector<std::string> protocols =
            c.dialer ? std::vector<std::string>{"/a", "/b"} : std::vector<std::string>{"/b", "/a"};
        ReadAhead reader(script);
        auto agreed = run(c.dialer ? multistream::select(reader, protocols)
                                   : multistream::accept(reader, protocols));
        ASSERT_TRUE(agreed) << agreed.error().message();
        EXPECT_EQ(*agreed, c.agreed);
        StreamPtr stream = prepend(std::move(owned), reader.take_rest());
        auto rest = run(test::read_to_end(*stream, 5));
        ASSERT_TRUE(rest) << rest.error().message();
        EXPECT_EQ(std::string(rest->begin(), rest->end()), c.after);
    }
}

TEST(ReadAhead, ListenerReadsHeaderAndProposalInOneRead) {
    const Bytes input = wire(header + "\x03/a\n");
    ScriptStream bare(input);
    ASSERT_TRUE(run(multistream::accept(bare, {"/a"})));
    ScriptStream buffered(input);
    ReadAhead reader(buffered);
    ASSERT_TRUE(run(multistream::accept(reader, {"/a"})));
    EXPECT_EQ(buffered.reads, 1u);
    EXPECT_EQ(bare.reads, 4u);  // each message's length byte, then its text
    EXPECT_EQ(buffered.written, bare.written);
}

TEST(ReadAhead, PrependedStreamPassesTheRestOn) {
    // Nothing left over: the stream itself comes back.
    auto plain = std::make_unique<ScriptStream>(wire("x"));
    Stream* raw = plain.get();
    EXPECT_EQ(prepend(std::move(plain), {}).get(), raw);

    // Writes, close and reset reach the inner stream; a reset drops the rest too.
    auto inner = std::make_unique<ScriptStream>(wire("tail"));
    ScriptStream& script = *inner;
    StreamPtr stream = prepend(std::move(inner), wire("head"));
    ASSERT_TRUE(run(stream->write(as_bytes("out"))));
    ASSERT_TRUE(run(stream->close()));
    EXPECT_EQ(script.written, wire("out"));
    EXPECT_TRUE(script.closed);
    std::array<std::uint8_t, 2> two{};
    auto got = run(stream->read_some(two));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 2u);
    stream->reset();
    auto after = run(stream->read_some(two));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), Errc::stream_reset);
}

}  // namespace
}  // namespace p2p
