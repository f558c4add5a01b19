// The ping echo over real QUIC against a peer that sends pings but does not take its echoes:
// the echo's blocked write must end the stream within the idle limit and give back what the
// stream held.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "p2p/protocols/ping/wire.hpp"
#include "quic_pair.hpp"
#include "transport/quic/connection.hpp"
#include "transport/quic/muxer.hpp"

namespace p2p::quic {

// Bytes a connection holds in its streams' buffers.
struct ConnectionProbe {
    struct Buffered {
        std::size_t received = 0;  // not yet read
        std::size_t sending = 0;   // not yet acknowledged, or not yet taken from a pending write
        std::size_t total() const { return received + sending; }
    };
    static Buffered buffered(const Muxer& muxer) {
        auto connection = connection_of(muxer);
        std::lock_guard lock(connection->mutex());
        Buffered b;
        for (const auto& [id, stream] : connection->streams_) {
            b.received += stream->received.size();
            b.sending += stream->sending.size() + stream->write_rest.size();
        }
        return b;
    }
};

namespace {

using namespace std::chrono_literals;
using test::connect;
using test::Node;
using test::Pair;

// The attacker's side of the stream: pings as fast as the stream takes them (never reading the
// echoes unless `read_every` is set, then one byte at a time that often), until the stream fails.
// Both coroutines hold the stream, which lives until the last of them ends.
asio::awaitable<void> flood_pings(std::shared_ptr<Stream> stream,
                                  std::optional<std::chrono::milliseconds> read_every) {
    if (read_every) {
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [](std::shared_ptr<Stream> s,
               std::chrono::milliseconds every) -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor);
                for (;;) {
                    timer.expires_after(every);
                    co_await timer.async_wait(asio::use_awaitable);
                    std::uint8_t byte = 0;
                    if (auto n = co_await s->read_some(MutableByteSpan(&byte, 1)); !n || *n == 0)
                        co_return;
                }
            }(stream, *read_every),
            asio::detached);
    }
    const Bytes pings(128 * ping::payload_size, 0x5a);
    for (;;) {
        if (!co_await stream->write(pings)) co_return;
    }
}

TEST(PingWriteLimit, AnEchoThatCannotBeWrittenEndsTheStreamWithinTheIdleLimit) {
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> read_every;
    };
    const Case cases[] = {
        {"peer never reads", std::nullopt},
        {"peer reads one byte a second", 1000ms},
    };
    constexpr auto idle_limit = 400ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config node_config;
        node_config.max_stream_data = 1'000'000;  // what one stream may pin at us
        Config attacker_config;
        attacker_config.max_stream_data = 8 * 1024;  // our echoes fill its window at once
        Node node(node_config), attacker(attacker_config);
        Pair pair = connect(node, attacker);

        auto opened = attacker.run(pair.client_side.muxer->open_stream());
        ASSERT_TRUE(opened) << opened.error().message();
        asio::co_spawn(asio::make_strand(attacker.io),
                       flood_pings(std::shared_ptr<Stream>(std::move(*opened)), c.read_every),
                       asio::detached);

        auto accepted = node.run(pair.server_side.muxer->accept_stream());
        ASSERT_TRUE(accepted) << accepted.error().message();
        const auto started = std::chrono::steady_clock::now();
        auto echoing = asio::co_spawn(asio::make_strand(node.io),
                                      ping::echo_pings(**accepted, idle_limit), asio::use_future);

        // While the echo is stuck, the attacker's pings pile up in the stream's buffer.
        std::size_t peak = 0;
        while (echoing.wait_for(20ms) != std::future_status::ready) {
            peak = std::max(peak, ConnectionProbe::buffered(*pair.server_side.muxer).total());
            // Unbounded, the echo would wait for ever (or 32 s a ping at one byte a second).
            ASSERT_LT(std::chrono::steady_clock::now() - started, 20s) << "the echo never ended";
        }
        const auto result = echoing.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), Errc::timeout);
        EXPECT_GT(peak, 64u * 1024) << "the fixture did not make the echo block";
        // The reset gave back at once what the stream had received; the echoes it had sent go
        // when the peer's acknowledgements of the reset let the stream go (ngtcp2 may send
        // them again until then).
        EXPECT_EQ(ConnectionProbe::buffered(*pair.server_side.muxer).received, 0u);
        const auto reset_at = std::chrono::steady_clock::now();
        while (ConnectionProbe::buffered(*pair.server_side.muxer).total() > 0 &&
               std::chrono::steady_clock::now() - reset_at < 3s) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(ConnectionProbe::buffered(*pair.server_side.muxer).total(), 0u);
    }
}

}  // namespace
}  // namespace p2p::quic
