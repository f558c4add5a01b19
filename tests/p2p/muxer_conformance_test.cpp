// What every Muxer and its streams must do, run against the connections of each of our
// transports (memory, Yamux over TCP + Noise, QUIC streams): streams both ways with half-close,
// a reset that reaches the other side, a slow reader holding back the writer, many streams at
// once, and a closed connection ending accept and the streams on it.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "conformance.hpp"
#include "p2p/core/sha256.hpp"
#include "read_to_end.hpp"

namespace p2p::conformance {
namespace {

template <typename K>
class MuxerConformance : public ::testing::Test {};

using Kinds = ::testing::Types<MemoryKind, TcpKind, QuicKind>;
TYPED_TEST_SUITE(MuxerConformance, Kinds, KindName);

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 12));
    return data;
}

// Opens a stream, writes `request`, half-closes, and returns what comes back before the end.
asio::awaitable<Result<Bytes>> ask(Muxer& muxer, Bytes request) {
    auto stream = co_await muxer.open_stream();
    if (!stream) co_return fail(stream.error());
    if (auto w = co_await (*stream)->write(request); !w) co_return fail(w.error());
    if (auto c = co_await (*stream)->close(); !c) co_return fail(c.error());
    co_return co_await test::read_to_end(**stream);
}

// Answers `count` streams: reads each to its end, sends it back reversed, half-closes.
asio::awaitable<bool> answer(Muxer& muxer, std::size_t count) {
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::future<bool>> done;
    for (std::size_t i = 0; i < count; ++i) {
        auto stream = co_await muxer.accept_stream();
        if (!stream) co_return false;
        done.push_back(asio::co_spawn(
            executor,
            [](StreamPtr s) -> asio::awaitable<bool> {
                auto request = co_await test::read_to_end(*s);
                if (!request) co_return false;
                Bytes reply(request->rbegin(), request->rend());
                if (!co_await s->write(reply)) co_return false;
                auto closed = co_await s->close();
                co_return closed.has_value();
            }(std::move(*stream)),
            asio::use_future));
    }
    // Wait without blocking a thread of the pool the handlers run on.
    asio::steady_timer tick(executor);
    for (auto& d : done) {
        while (d.wait_for(0s) != std::future_status::ready) {
            tick.expires_after(5ms);
            co_await tick.async_wait(asio::use_awaitable);
        }
    }
    bool all = true;
    for (auto& d : done) all = d.get() && all;
    co_return all;
}

TYPED_TEST(MuxerConformance, AStreamCarriesARequestAndItsAnswerWithHalfCloses) {
    Bench<TypeParam> bench;
    auto [outbound, inbound] = bench.connect();
    auto answered = bench.start(answer(*inbound->muxer, 1));
    const Bytes request = pattern(300'000, 1);
    auto reply = bench.run(ask(*outbound->muxer, request));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(*reply, Bytes(request.rbegin(), request.rend()));
    EXPECT_EQ(answered.get(), std::optional<bool>(true));
}

TYPED_TEST(MuxerConformance, AResetReachesTheOtherSide) {
    Bench<TypeParam> bench;
    auto [outbound, inbound] = bench.connect();
    auto stream = bench.run(outbound->muxer->open_stream());
    ASSERT_TRUE(stream);
    ASSERT_TRUE(bench.run((*stream)->write(pattern(10, 2))));
    auto accepted = bench.run(inbound->muxer->accept_stream());
    ASSERT_TRUE(accepted);
    (*stream)->reset();
    auto rest = bench.run(test::read_to_end(**accepted));
    EXPECT_FALSE(rest) << "the reset stream ended as if closed";
}

TYPED_TEST(MuxerConformance, ASlowReaderHoldsTheWriterBack) {
    Bench<TypeParam> bench;
    auto [outbound, inbound] = bench.connect();
    auto stream = bench.run(outbound->muxer->open_stream());
    ASSERT_TRUE(stream);
    const Bytes data = pattern(48 << 20, 3);  // beyond every flow-control window
    auto written = bench.start([](Stream& s, const Bytes& d) -> asio::awaitable<bool> {
        if (!co_await s.write(d)) co_return false;
        auto closed = co_await s.close();
        co_return closed.has_value();
    }(**stream, data));
    auto accepted = bench.run(inbound->muxer->accept_stream());
    ASSERT_TRUE(accepted);
    EXPECT_EQ(written.wait_for(500ms), std::future_status::timeout)
        << "the whole write was taken while nobody read";
    auto received = bench.run(test::read_to_end(**accepted), 60s);
    ASSERT_TRUE(received) << received.error().message();
    EXPECT_EQ(received->size(), data.size());
    EXPECT_EQ(sha256(*received), sha256(data));
    EXPECT_EQ(written.get(), std::optional<bool>(true));
}

TYPED_TEST(MuxerConformance, ManyStreamsAtOnceEachKeepTheirBytes) {
    Bench<TypeParam> bench;
    auto [outbound, inbound] = bench.connect();
    constexpr std::size_t streams = 24;  // within every muxer's pending-stream bound
    auto answered = bench.start(answer(*inbound->muxer, streams));
    std::vector<std::future<std::optional<Result<Bytes>>>> replies;
    for (std::size_t i = 0; i < streams; ++i) {
        replies.push_back(bench.start(
            ask(*outbound->muxer, pattern(40'000 + i * 1000, static_cast<std::uint8_t>(i)))));
    }
    for (std::size_t i = 0; i < streams; ++i) {
        auto reply = replies[i].get();
        ASSERT_TRUE(reply && *reply) << "stream " << i;
        const Bytes request = pattern(40'000 + i * 1000, static_cast<std::uint8_t>(i));
        EXPECT_EQ(**reply, Bytes(request.rbegin(), request.rend())) << "stream " << i;
    }
    EXPECT_EQ(answered.get(), std::optional<bool>(true));
}

TYPED_TEST(MuxerConformance, ClosingTheConnectionEndsAcceptAndItsStreams) {
    Bench<TypeParam> bench;
    auto [outbound, inbound] = bench.connect();
    auto stream = bench.run(outbound->muxer->open_stream());
    ASSERT_TRUE(stream);
    ASSERT_TRUE(bench.run((*stream)->write(pattern(10, 4))));
    auto accepted = bench.run(inbound->muxer->accept_stream());
    ASSERT_TRUE(accepted);
    auto waiting = bench.start(inbound->muxer->accept_stream());
    outbound->muxer->close();
    auto next = waiting.get();
    ASSERT_TRUE(next);
    EXPECT_FALSE(*next) << "accept went on after the connection closed";
    auto rest = bench.run(test::read_to_end(**accepted), 20s);
    // The stream ends: cut off (an error) or, where the close lets it drain, at its end.
    if (rest) {
        EXPECT_EQ(rest->size(), 10u);
    }
    auto again = bench.run(inbound->muxer->accept_stream());
    EXPECT_FALSE(again);
}

}  // namespace
}  // namespace p2p::conformance
