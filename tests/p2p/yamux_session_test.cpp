// The Yamux session state machine: framing, stream life, flow-control windows, ping, go-away,
// limits, and the ways a remote ends the session or a stream. Two sessions are wired back to
// back in memory; raw frames stand in for a misbehaving remote.
#include "transport/yamux/session.hpp"

#include <gtest/gtest.h>

#include <random>

namespace p2p::yamux {
namespace {

Bytes take(Session& session) {
    Bytes out;
    session.take_output(out);
    return out;
}

std::vector<Header> headers_of(ByteSpan bytes) {
    std::vector<Header> headers;
    while (bytes.size() >= header_size) {
        const Header h = *decode_header(bytes.first(header_size));
        headers.push_back(h);
        const std::size_t payload = h.type == FrameType::Data ? h.length : 0;
        bytes = bytes.subspan(header_size + payload);
    }
    return headers;
}

Bytes frame(FrameType type, std::uint16_t flags, StreamId id, std::uint32_t length,
            std::size_t payload = 0) {
    Bytes out;
    append_header({type, flags, id, length}, out);
    out.resize(out.size() + payload, 0x5a);
    return out;
}

// A client and a server session connected back to back.
struct Pair {
    Session client{Role::Client};
    Session server{Role::Server};

    // Delivers everything queued, both ways, until nothing moves.
    void pump() {
        for (bool moved = true; moved;) {
            moved = false;
            if (Bytes b = take(client); !b.empty()) server.receive(b), moved = true;
            if (Bytes b = take(server); !b.empty()) client.receive(b), moved = true;
        }
    }

    std::pair<StreamId, StreamId> open() {
        const StreamId id = *client.open_stream();
        pump();
        const StreamId accepted = *server.accept_stream();
        EXPECT_EQ(accepted, id);
        return {id, accepted};
    }
};

Bytes read_all(Session& session, StreamId id) {
    Bytes out(session.stream(id).readable);
    EXPECT_EQ(session.read(id, out), out.size());
    return out;
}

TEST(YamuxSession, StreamsCarryDataBothWaysAndHalfClose) {
    Pair p;
    auto [c1, s1] = p.open();
    auto [c2, s2] = p.open();
    EXPECT_EQ(c1, 1u);  // the client opens odd ids
    EXPECT_EQ(c2, 3u);
    const StreamId server_opened = *p.server.open_stream();
    EXPECT_EQ(server_opened, 2u);  // the server even ones
    p.pump();
    EXPECT_EQ(p.client.accept_stream(), std::optional<StreamId>(2));

    const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(p.client.write(c1, hello), hello.size());
    EXPECT_EQ(p.server.write(s2, Bytes{'x'}), 1u);
    p.pump();
    EXPECT_EQ(read_all(p.server, s1), hello);
    EXPECT_EQ(read_all(p.client, c2), Bytes{'x'});

    // Half-close: the server still writes after the client's FIN, and reads report the end.
    p.client.close_stream(c1);
    p.pump();
    EXPECT_TRUE(p.server.stream(s1).remote_finished);
    EXPECT_EQ(p.client.write(c1, hello), 0u);
    EXPECT_EQ(p.server.write(s1, hello), hello.size());
    p.server.close_stream(s1);
    p.pump();
    EXPECT_EQ(read_all(p.client, c1), hello);
    EXPECT_TRUE(p.client.stream(c1).remote_finished);
    // Both sides done and released: the slot is free.
    p.client.release_stream(c1);
    p.server.release_stream(s1);
    EXPECT_EQ(p.client.stream_count(), 2u);
    EXPECT_EQ(p.server.stream_count(), 2u);

    // Reset ends both directions at once.
    p.client.reset_stream(c2);
    p.pump();
    EXPECT_EQ(p.server.stream(s2).error, Errc::stream_reset);
    EXPECT_FALSE(p.server.ended());
}

TEST(YamuxSession, OutgoingDataIsSplitIntoFramesOf16384Bytes) {
    Pair p;
    auto [c, s] = p.open();
    const Bytes data(40000, 7);
    EXPECT_EQ(p.client.write(c, data), data.size());
    const Bytes out = take(p.client);
    const auto headers = headers_of(out);
    ASSERT_EQ(headers.size(), 3u);
    EXPECT_EQ(headers[0].length, 16384u);
    EXPECT_EQ(headers[1].length, 16384u);
    EXPECT_EQ(headers[2].length, 40000u - 2 * 16384u);
    for (const Header& h : headers) EXPECT_EQ(h.stream_id, c);
    // Delivered in awkward pieces, the data arrives whole.
    for (std::size_t at = 0; at < out.size(); at += 7) {
        p.server.receive(ByteSpan(out).subspan(at, std::min<std::size_t>(7, out.size() - at)));
    }
    // Read back in small pieces.
    Bytes back;
    Bytes piece(1000);
    while (std::size_t n = p.server.read(s, piece))
        back.insert(back.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(back, data);
}

// Lent data goes out as the same frames as copied data, in order with the frames queued around
// it, but as pieces that point into the writer's own buffer.
TEST(YamuxSession, LentDataIsFramedWhereItLies) {
    const std::size_t sizes[] = {1, 16384, 16385, 40000, initial_window - 10};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        Bytes data(size);
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
        Pair copied, lent;
        const StreamId c = copied.open().first;
        const StreamId l = lent.open().first;
        copied.client.ping(1);
        lent.client.ping(1);
        EXPECT_EQ(copied.client.write(c, data), size);
        EXPECT_EQ(lent.client.write_lent(l, data), size);
        copied.client.ping(2);
        lent.client.ping(2);
        const Bytes expected = take(copied.client);

        OutputQueue::Taken taken;
        lent.client.take_output(taken);
        Bytes joined;
        std::size_t payload_pieces = 0;
        for (const ByteSpan piece : taken.pieces) {
            if (piece.data() >= data.data() && piece.data() < data.data() + data.size()) {
                EXPECT_EQ(piece.data(), data.data() + payload_pieces * 16384);
                ++payload_pieces;
            }
            joined.insert(joined.end(), piece.begin(), piece.end());
        }
        EXPECT_EQ(payload_pieces, (size + 16383) / 16384);
        EXPECT_EQ(joined, expected);
        EXPECT_EQ(lent.client.output_size(), 0u);

        // Taken as one run of bytes, lent data is copied in its place.
        EXPECT_EQ(lent.client.write_lent(l, ByteSpan(data).first(std::min<std::size_t>(size, 10))),
                  std::min<std::size_t>(size, 10));
        lent.client.ping(3);
        const Bytes flat = take(lent.client);
        EXPECT_EQ(headers_of(flat).size(), 2u);
        EXPECT_TRUE(std::equal(flat.begin() + header_size, flat.end() - header_size, data.begin()));
    }
}

// A waiting reader's buffer takes arriving data first, the stream's own buffer the rest, in
// order; what went into the loan counts as read when the loan ends.
TEST(YamuxSession, DataGoesStraightIntoAWaitingReadersBuffer) {
    struct Case {
        const char* name;
        std::size_t unread_before, loan, arriving;
        bool reset;
        std::size_t in_loan;  // expected
    };
    const Case cases[] = {
        {"all of it fits", 0, 1000, 600, false, 600},
        {"the loan fills, the rest waits", 0, 1000, 40000, false, 1000},
        {"unread bytes come first", 10, 1000, 600, false, 0},
        {"a reset drops what the loan holds", 0, 1000, 600, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        auto [cl, s] = p.open();
        Bytes sent(c.unread_before + c.arriving);
        for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 3);
        p.client.write(cl, ByteSpan(sent).first(c.unread_before));
        p.pump();
        Bytes loan(c.loan);
        p.server.lend(s, loan);
        p.client.write(cl, ByteSpan(sent).subspan(c.unread_before));
        if (c.reset) p.client.reset_stream(cl);
        p.pump();
        ASSERT_EQ(p.server.end_loan(s), c.in_loan);
        EXPECT_TRUE(std::equal(loan.begin(), loan.begin() + c.in_loan, sent.begin()));
        if (c.reset) continue;
        const Bytes rest = read_all(p.server, s);
        EXPECT_TRUE(rest.size() + c.in_loan == sent.size() &&
                    std::equal(rest.begin(), rest.end(), sent.begin() + c.in_loan));
    }
}

// Bytes taken through loans grant window back like bytes read.
TEST(YamuxSession, BytesThroughALoanGrantWindowBack) {
    Pair p;
    auto [c, s] = p.open();
    Bytes loan(initial_window);
    p.server.lend(s, loan);
    EXPECT_EQ(p.client.write(c, Bytes(initial_window, 4)), initial_window);
    EXPECT_EQ(p.client.stream(c).send_window, 0u);
    p.pump();
    EXPECT_EQ(p.server.stream(s).readable, 0u);
    EXPECT_EQ(p.server.end_loan(s), initial_window);
    p.pump();
    EXPECT_GE(p.client.stream(c).send_window, initial_window);
}

TEST(YamuxSession, SendWindowStopsTheWriterUntilTheReaderReads) {
    Pair p;
    auto [c, s] = p.open();
    const Bytes big(1 << 20, 1);
    // Only the initial window may be in flight.
    EXPECT_EQ(p.client.write(c, big), initial_window);
    EXPECT_EQ(p.client.write(c, big), 0u);
    p.pump();
    EXPECT_EQ(p.server.stream(s).readable, initial_window);
    // Reading less than half the window grants nothing yet; reaching half grants it back.
    Bytes some(initial_window / 2 - 1);
    p.server.read(s, some);
    p.pump();
    EXPECT_EQ(p.client.stream(c).send_window, 0u);
    Bytes one(1);
    p.server.read(s, one);
    p.pump();
    EXPECT_GE(p.client.stream(c).send_window, initial_window / 2);
}

TEST(YamuxSession, ReceiveWindowGrowsForAFastReaderWithinItsLimits) {
    Config config;
    config.max_stream_receive_window = 2u << 20;
    Pair p{Session(Role::Client, config), Session(Role::Server, config)};
    auto [c, s] = p.open();
    const Bytes chunk(64 << 10, 3);
    std::size_t received = 0;
    for (int round = 0; round < 30; ++round) {
        while (p.client.write(c, chunk) > 0) {
        }
        p.pump();
        Bytes buffer(p.server.stream(s).readable);
        received += p.server.read(s, buffer);
        p.pump();
    }
    EXPECT_GT(received, 30u * initial_window);
    // The sender always exhausted the window, so it doubled up to the stream's maximum.
    EXPECT_EQ(p.server.receive_window(s), config.max_stream_receive_window);
    EXPECT_LE(p.client.stream(c).send_window, config.max_stream_receive_window);
}

TEST(YamuxSession, WindowsOfAllStreamsStayWithinTheConnectionBudget) {
    Config config;
    config.max_streams = 8;
    config.max_connection_receive_window = 3u << 20;  // 3 MiB for 8 streams
    config.max_stream_receive_window = 16u << 20;
    Pair p{Session(Role::Client, config), Session(Role::Server, config)};
    std::vector<std::pair<StreamId, StreamId>> streams;
    for (int i = 0; i < 8; ++i) streams.push_back(p.open());
    const Bytes chunk(64 << 10, 3);
    for (int round = 0; round < 20; ++round) {
        for (auto [c, s] : streams) {
            while (p.client.write(c, chunk) > 0) {
            }
        }
        p.pump();
        for (auto [c, s] : streams) {
            (void)c;
            Bytes buffer(p.server.stream(s).readable);
            p.server.read(s, buffer);
        }
        p.pump();
    }
    std::uint64_t total = 0;
    for (const auto& stream : streams) total += p.server.receive_window(stream.second);
    EXPECT_GT(total, 8u * initial_window);  // they did grow
    EXPECT_LE(total, config.max_connection_receive_window);
}

TEST(YamuxSession, AnswersPingsAndReportsPongs) {
    Session session(Role::Server);
    session.receive(frame(FrameType::Ping, flag::syn, 0, 0xdeadbeef));
    const auto answer = headers_of(take(session));
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].type, FrameType::Ping);
    EXPECT_EQ(answer[0].flags, flag::ack);
    EXPECT_EQ(answer[0].length, 0xdeadbeefu);

    Pair p;
    p.client.ping(42);
    p.pump();
    EXPECT_EQ(p.client.last_pong(), std::optional<std::uint32_t>(42));
}

TEST(YamuxSession, GoAwayEndsTheSession) {
    // A normal go-away: no new streams, existing ones go on.
    {
        Pair p;
        p.open();
        p.client.close();
        EXPECT_EQ(p.client.error(), Errc::connection_closed);
        p.pump();
        EXPECT_FALSE(p.server.open_stream());
        EXPECT_EQ(p.server.open_stream().error(), Errc::connection_closed);
        EXPECT_FALSE(p.server.ended());
    }
    // Go-away with an error code: the session ends with it.
    for (auto [code, expected] :
         {std::pair{GoAwayCode::ProtocolError, Error::remote_protocol_error},
          std::pair{GoAwayCode::InternalError, Error::remote_internal_error}}) {
        Session session(Role::Client);
        const StreamId id = *session.open_stream();
        session.receive(frame(FrameType::GoAway, 0, 0, static_cast<std::uint32_t>(code)));
        EXPECT_EQ(session.error(), expected);
        EXPECT_EQ(session.stream(id).error, expected);
        EXPECT_EQ(session.open_stream().error(), Errc::connection_closed);
    }
}

// Each of these ends the connection: a GoAway with the protocol-error code goes out, and the
// session reports why.
TEST(YamuxSession, ProtocolViolationsEndTheSessionWithTheirReason) {
    struct Case {
        const char* name;
        Bytes input;
        Error expected;
    };
    auto concat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    Bytes bad_version = frame(FrameType::Ping, flag::syn, 0, 1);
    bad_version[0] = 1;
    Bytes bad_type = frame(FrameType::Ping, flag::syn, 0, 1);
    bad_type[1] = 4;
    const Case cases[] = {
        {"version 1", bad_version, Error::invalid_version},
        {"frame type 4", bad_type, Error::invalid_frame_type},
        {"data on stream 0", frame(FrameType::Data, 0, 0, 1, 1), Error::invalid_stream_id},
        {"data for a stream never opened", frame(FrameType::Data, 0, 7, 1, 1),
         Error::unknown_stream},
        {"window update for a stream never opened", frame(FrameType::WindowUpdate, 0, 9, 100),
         Error::unknown_stream},
        {"SYN with a server id from the server's remote",
         frame(FrameType::WindowUpdate, flag::syn, 2, 0), Error::invalid_stream_id},
        {"SYN reusing an id",
         concat({frame(FrameType::WindowUpdate, flag::syn, 3, 0),
                 frame(FrameType::WindowUpdate, flag::syn, 3, 0)}),
         Error::invalid_stream_id},
        {"SYN with an id below the last one",
         concat({frame(FrameType::WindowUpdate, flag::syn, 5, 0),
                 frame(FrameType::WindowUpdate, flag::syn, 3, 0)}),
         Error::invalid_stream_id},
        {"data beyond the initial window", frame(FrameType::Data, flag::syn, 1, initial_window + 1),
         Error::window_exceeded},
        {"data beyond the window in two frames",
         concat({frame(FrameType::Data, flag::syn, 1, initial_window, initial_window),
                 frame(FrameType::Data, 0, 1, 1, 1)}),
         Error::window_exceeded},
        {"window update beyond 2^32 - 1",
         concat({frame(FrameType::WindowUpdate, flag::syn, 1, 0),
                 frame(FrameType::WindowUpdate, 0, 1, 0xffffffffu)}),
         Error::send_window_overflow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session session(Role::Server);
        session.receive(c.input);
        ASSERT_TRUE(session.ended());
        EXPECT_EQ(session.error(), c.expected) << session.error().message();
        const auto out = headers_of(take(session));
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back().type, FrameType::GoAway);
        EXPECT_EQ(out.back().length, static_cast<std::uint32_t>(GoAwayCode::ProtocolError));
        // Nothing more happens once the session is over.
        session.receive(frame(FrameType::Ping, flag::syn, 0, 1));
        EXPECT_EQ(session.output_size(), 0u);
    }
}

TEST(YamuxSession, GarbageEndsTheSession) {
    std::mt19937 random(1);
    for (int run = 0; run < 50; ++run) {
        Session session(Role::Server);
        Bytes garbage(4096);
        for (auto& b : garbage) b = static_cast<std::uint8_t>(random());
        session.receive(garbage);
        EXPECT_TRUE(session.ended()) << run;
        EXPECT_EQ(session.stream_count(), 0u);
    }
}

TEST(YamuxSession, StreamsBeyondTheLimitAreRefusedWithAReset) {
    Session server(Role::Server);
    for (StreamId id = 1; id <= 2 * 512 + 1; id += 2) {
        server.receive(frame(FrameType::WindowUpdate, flag::syn, id, 0));
    }
    EXPECT_EQ(server.stream_count(), 512u);
    EXPECT_FALSE(server.ended());
    const auto out = headers_of(take(server));
    ASSERT_EQ(out.size(), 513u);
    EXPECT_EQ(out.back().stream_id, 1025u);
    EXPECT_EQ(out.back().flags, flag::rst);
    // Late frames of the refused stream are dropped, not taken for an unknown stream.
    server.receive(frame(FrameType::Data, 0, 1025, 10, 10));
    EXPECT_FALSE(server.ended());
    // Our own side cannot open more either.
    EXPECT_EQ(server.open_stream().error(), Errc::too_many_streams);
    // Once a stream is over, its slot opens again.
    const StreamId first = *server.accept_stream();
    server.reset_stream(first);
    server.release_stream(first);
    EXPECT_TRUE(server.open_stream());
}

TEST(YamuxSession, LateFramesOfAFinishedStreamAreDropped) {
    Pair p;
    auto [c, s] = p.open();
    p.server.reset_stream(s);
    p.server.release_stream(s);
    EXPECT_EQ(p.server.stream_count(), 0u);
    // The client had sent before it saw the reset.
    EXPECT_EQ(p.client.write(c, Bytes(100, 1)), 100u);
    p.pump();
    EXPECT_FALSE(p.server.ended());
    EXPECT_EQ(p.client.stream(c).error, Errc::stream_reset);
}

TEST(YamuxSession, ReleasingAStreamResetsOrClosesIt) {
    Pair p;
    auto [c1, s1] = p.open();
    p.client.release_stream(c1);  // neither side finished: reset
    p.pump();
    EXPECT_EQ(p.server.stream(s1).error, Errc::stream_reset);

    auto [c2, s2] = p.open();
    p.server.close_stream(s2);
    p.pump();
    p.client.release_stream(c2);  // the remote finished: a clean close
    p.pump();
    EXPECT_TRUE(p.server.stream(s2).remote_finished);
    EXPECT_FALSE(p.server.stream(s2).error);

    // Unread data of a released stream is dropped but its window is granted back, so the
    // remote never stalls on a stream nobody reads.
    auto [c3, s3] = p.open();
    p.client.close_stream(c3);
    p.client.release_stream(c3);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(p.server.write(s3, Bytes(initial_window, 2)), initial_window);
        p.pump();
    }
    EXPECT_FALSE(p.client.ended());
}

TEST(YamuxSession, EndOfConnectionReachesEveryStream) {
    Pair p;
    auto [c, s] = p.open();
    p.client.write(c, Bytes(10, 1));
    p.pump();
    p.server.connection_lost(make_error_code(Errc::connection_closed));
    // What arrived before can still be read; then the stream reports the end.
    EXPECT_EQ(p.server.stream(s).readable, 10u);
    EXPECT_EQ(p.server.stream(s).error, Errc::connection_closed);
    EXPECT_EQ(p.server.open_stream().error(), Errc::connection_closed);
    EXPECT_FALSE(p.server.accept_stream());
}

}  // namespace
}  // namespace p2p::yamux
