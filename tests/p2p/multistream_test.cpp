/*
 * Checks multistream negotiation, in which a dialer proposes protocols one by one and a listener
 * echoes the one it accepts or answers "na". The first tests fix the wire format. The next ones
 * run select and accept against a scripted peer, comparing what was written, what was left unread
 * and which error came back. The last drives DialerState and ListenerState against each other
 * through two byte buffers, with no stream in between.
 */
#include "p2p/core/multistream.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"
#include "script_stream.hpp"

namespace p2p::multistream {
namespace {

using test::from_hex;
using test::run;
using test::ScriptStream;
using test::to_hex;

// Wire bytes written out by hand: a length byte, the text, '\n'.
Bytes wire(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// The length byte counts the newline: 18 characters and '\n' make 19, or 0x13. A hex escape in C++
// swallows any hex digits after it, so a text beginning with a digit or a to f would need its
// literal split.
const std::string header = "\x13/multistream/1.0.0\n";
const std::string na = "\x03na\n";

TEST(MultistreamWire, MessagesAndTheListing) {
    EXPECT_EQ(to_hex(encode_message("na")), "036e610a");
    EXPECT_EQ(encode_message(protocol_id), wire(header));
    const std::vector<std::string> protocols = {"/a", "/ipfs/id/1.0.0"};
    // The listing is one message wrapping others: 4 bytes for /a, 16 for /ipfs/id/1.0.0 and a
    // closing newline make 21, or 0x15.
    EXPECT_EQ(encode_list(protocols), wire("\x15\x03/a\n\x0f/ipfs/id/1.0.0\n\n"));
    // decode_message takes a message with its length already removed and insists on the final
    // newline.
    EXPECT_EQ(decode_message(as_bytes("ls\n")), "ls");
    EXPECT_FALSE(decode_message(as_bytes("ls")));
    EXPECT_FALSE(decode_message({}));
}

TEST(MultistreamSelect, DialerTranscriptAfterOneRefusal) {
    ScriptStream stream(wire(header + na + "\x03/b\n" + "data"), 1);
    auto selected = run(select(stream, {"/a", "/b", "/c"}));
    ASSERT_TRUE(selected) << selected.error().message();
    EXPECT_EQ(*selected, "/b");
    // The refusal of /a leads to /b, and /c is never sent because the echo of /b settles it.
    EXPECT_EQ(stream.written, wire(header + "\x03/a\n" + "\x03/b\n"));
    // Bytes after the agreed protocol belong to that protocol, so negotiation must not consume
    // them.
    EXPECT_EQ(to_hex(stream.unread()), to_hex(as_bytes("data")));
}

TEST(MultistreamSelect, ListenerTranscriptWithListingAndRefusal) {
    const std::string dialer = header + "\x03/x\n" + "\x03ls\n" + "\x03/b\n" + "data";
    ScriptStream stream(wire(dialer), 3);
    auto accepted = run(accept(stream, {"/a", "/b"}));
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_EQ(*accepted, "/b");
    // One answer per request, in order: the header, a refusal of /x, the listing of 4 + 4 + 1 = 9
    // bytes, then the echo of /b. Neither a refusal nor a listing ends the negotiation.
    EXPECT_EQ(stream.written, wire(header + na + "\x09\x03/a\n\x03/b\n\n" + "\x03/b\n"));
    EXPECT_EQ(to_hex(stream.unread()), to_hex(as_bytes("data")));
}

// An end of stream between messages is stream_closed, but inside one it is a protocol violation.
// The oversized row's prefix 81 08 is the varint 1 + 8 * 128 = 1025, so it is tied to a
// max_message_size of 1024.
TEST(MultistreamSelect, NegotiationFailures) {
    const std::string too_long(max_message_size, 'p');  // plus the newline: one byte over
    const struct {
        const char* why;
        bool dialer;
        std::string input;
        Errc error;
    } cases[] = {
        {"listener refuses everything", true, header + na + na, Errc::protocol_not_supported},
        {"listener speaks another header", true, "\x13/multistream/2.0.0\n",
         Errc::protocol_violation},
        {"listener answers with another protocol", true, header + "\x03/z\n",
         Errc::protocol_violation},
        {"listener ends the stream", true, header, Errc::stream_closed},
        {"listener ends inside a message", true, header + "\x05/a", Errc::protocol_violation},
        {"message without newline", true, header + "\x02/a", Errc::protocol_violation},
        {"dialer skips the header", false, "\x03/a\n", Errc::protocol_violation},
        {"dialer sends an oversized message", false, header + "\x81\x08" + too_long + "\n",
         Errc::message_too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ScriptStream stream(wire(c.input));
        // The dialer offers two protocols, which is why the row that refuses everything needs two
        // "na" answers.
        auto result = c.dialer ? run(select(stream, {"/a", "/b"})) : run(accept(stream, {"/a"}));
        ASSERT_FALSE(result) << *result;
        EXPECT_EQ(result.error(), c.error);
    }
}

TEST(MultistreamSelect, ListenerGivesUpOnEndlessProposals) {
    std::string dialer = header;
    // The <= makes one proposal more than the limit; that last one gets no answer, as the size
    // check below shows.
    for (std::size_t i = 0; i <= max_proposals; ++i) dialer += "\x03/x\n";
    ScriptStream stream(wire(dialer));
    auto result = run(accept(stream, {"/a"}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Errc::protocol_violation);
    // It answered every proposal up to the limit.
    EXPECT_EQ(stream.written.size(), header.size() + max_proposals * na.size());
}

// Runs both I/O-free states against each other, message by message, as two peers would.
std::pair<Result<std::string>, Result<std::string>> converse(std::vector<std::string> offered,
                                                             std::vector<std::string> supported) {
    DialerState dialer(std::move(offered));
    ListenerState listener(std::move(supported));
    Bytes to_listener = dialer.start();
    Bytes to_dialer = listener.start();
    std::optional<Result<std::string>> dialer_result, listener_result;
    // Feeds every whole message in `pending` to `state`, answering into `reply`.
    auto deliver = [](Bytes& pending, auto& state, Bytes& reply,
                      std::optional<Result<std::string>>& result) {
        while (!result) {
            auto frame = decode_frame(pending, max_message_size);
            if (!frame || !*frame) return;
            auto message = decode_message((*frame)->payload);
            auto step = state.on_message(*message);
            // Erased after the last use of message, so the order holds even if the frame only
            // refers to bytes in pending.
            pending.erase(pending.begin(), pending.begin() + (*frame)->size);
            if (!step) {
                result = fail(step.error());
                return;
            }
            // Appended before the result is set, because the step that selects a protocol may also
            // carry the echo the other side is waiting for.
            reply.insert(reply.end(), step->send.begin(), step->send.end());
            if (step->selected) result = *step->selected;
        }
    };
    // The bound ends the exchange when one side never reaches a result, for instance a listener
    // whose dialer has given up.
    for (int round = 0; round < 10 && (!dialer_result || !listener_result); ++round) {
        deliver(to_listener, listener, to_dialer, listener_result);
        deliver(to_dialer, dialer, to_listener, dialer_result);
    }
    // No clock is involved: timeout here marks a side that had no result when the rounds ended.
    return {dialer_result.value_or(fail(Errc::timeout)),
            listener_result.value_or(fail(Errc::timeout))};
}

TEST(MultistreamSelect, BothSidesAgree) {
    const struct {
        std::vector<std::string> offered;
        std::vector<std::string> supported;
        const char* agreed;  // nullptr: no agreement
    } cases[] = {
        {{"/noise"}, {"/noise"}, "/noise"},
        {{"/tls/1.0.0", "/noise"}, {"/noise", "/tls/1.0.0"}, "/tls/1.0.0"},  // dialer's order wins
        {{"/a", "/b", "/c"}, {"/c"}, "/c"},
        {{"/a"}, {"/b"}, nullptr},
        {{}, {"/b"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.agreed ? c.agreed : "none");
        auto [dialer, listener] = converse(c.offered, c.supported);
        if (c.agreed) {
            ASSERT_TRUE(dialer && listener);
            EXPECT_EQ(*dialer, c.agreed);
            EXPECT_EQ(*listener, c.agreed);
        } else {
            // Only the dialer is checked, since a listener does not fail by refusing; it goes on
            // waiting for another proposal. A dialer with nothing to offer fails in the same way
            // as one refused throughout.
            ASSERT_FALSE(dialer);
            EXPECT_EQ(dialer.error(), Errc::protocol_not_supported);
        }
    }
}

}  // namespace
}  // namespace p2p::multistream
