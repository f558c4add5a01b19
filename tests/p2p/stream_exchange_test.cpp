// exchange_on: a handler's stream exchange runs on the connection's strand, under its time
// limit, and only its result (with the stream) comes back to the caller's strand.
#include "p2p/swarm/stream_exchange.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <array>
#include <memory>
#include <string>

#include "pipe_stream.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;

// Reads until the remote ends its side; what it read.
asio::awaitable<Result<std::string>> read_to_end(Stream& stream) {
    std::string got;
    std::array<std::uint8_t, 64> buffer{};
    for (;;) {
        auto n = co_await stream.read_some(buffer);
        if (!n) co_return fail(n.error());
        if (*n == 0) co_return got;
        got.append(buffer.begin(), buffer.begin() + static_cast<long>(*n));
    }
}

class StreamExchange : public ::testing::Test {
  protected:
    // Runs `task` on the swarm's strand until it ends.
    template <typename T>
    T run(asio::awaitable<T> task) {
        auto future = asio::co_spawn(swarm, std::move(task), asio::use_future);
        io.restart();
        io.run();
        return future.get();
    }

    // Our end of the pipe as a handler gets it, counted in `counter`.
    NegotiatedStreamPtr negotiated() {
        return std::make_unique<NegotiatedStream>(std::move(ours), "/test/1.0.0", counter);
    }

    using Strand = asio::strand<asio::io_context::executor_type>;
    asio::io_context io;
    Strand swarm = asio::make_strand(io);
    Strand connection = asio::make_strand(io);
    std::shared_ptr<StreamCounter> counter = std::make_shared<StreamCounter>();
    StreamPtr remote, ours;

    void SetUp() override { std::tie(remote, ours) = test::make_pipe(io.get_executor()); }
};

// The exchange's reads run on the connection's strand, the caller goes on on its own, and the
// stream comes back still counted for the connection's keep-alive.
TEST_F(StreamExchange, RunsOnTheConnectionsStrandAndHandsBackTheStreamAndTheResult) {
    bool exchange_on_connection = false;
    bool caller_on_swarm = false;
    // Notes where it runs, then reads.
    auto exchange = [&](Stream& s) -> asio::awaitable<Result<std::string>> {
        exchange_on_connection = connection.running_in_this_thread();
        co_return co_await read_to_end(s);
    };
    auto writer = [this]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 5> hello{'h', 'e', 'l', 'l', 'o'};
        co_await remote->write(hello);
        co_await remote->close();
    };
    asio::co_spawn(io, writer(), asio::detached);
    auto done = run([&]() -> asio::awaitable<Exchanged<Result<std::string>>> {
        auto exchanged = co_await exchange_on(connection, negotiated(), 5s, exchange);
        caller_on_swarm = swarm.running_in_this_thread();
        co_return exchanged;
    }());
    EXPECT_TRUE(exchange_on_connection);
    EXPECT_TRUE(caller_on_swarm);
    ASSERT_TRUE(done.result) << done.result.error().message();
    EXPECT_EQ(*done.result, "hello");
    ASSERT_NE(done.stream, nullptr);
    EXPECT_EQ(counter->open, 1u);
    done.stream.reset();
    EXPECT_EQ(counter->open, 0u);
}

// Past its limit the stream is reset (the remote sees it) and the result is a timeout; an
// exchange that bounds itself runs without one until it ends by itself.
TEST_F(StreamExchange, ALimitResetsTheStreamAndAnUnboundedExchangeEndsByItself) {
    const auto started = std::chrono::steady_clock::now();
    auto silent = run(exchange_on(connection, negotiated(), 50ms, read_to_end));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
    ASSERT_FALSE(silent.result);
    EXPECT_EQ(silent.result.error(), Errc::timeout);
    ASSERT_NE(silent.stream, nullptr);
    std::array<std::uint8_t, 8> buffer{};
    auto remote_read = run(remote->read_some(buffer));
    ASSERT_FALSE(remote_read);
    EXPECT_EQ(remote_read.error(), Errc::stream_reset);

    std::tie(remote, ours) = test::make_pipe(io.get_executor());
    auto closer = [this]() -> asio::awaitable<void> { co_await remote->close(); };
    asio::co_spawn(io, closer(), asio::detached);
    auto ended = run(exchange_on(connection, negotiated(), read_to_end));
    ASSERT_TRUE(ended.result) << ended.result.error().message();
    EXPECT_EQ(*ended.result, "");
}

}  // namespace
}  // namespace p2p
