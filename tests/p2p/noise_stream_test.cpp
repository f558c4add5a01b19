// The transport phase of the Noise secure stream: what one side writes the other reads intact,
// whatever the sizes of writes and reads, with all cipher work on the stream's own strand or
// shared with workers of a thread pool; a message altered on the way fails the read, and nothing of
// it or after it reaches the reader.
#include "transport/noise/secure_stream.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "pipe_stream.hpp"
#include "transport/noise/error.hpp"

namespace p2p::noise {
namespace {

using namespace std::chrono_literals;

// Passes everything on, with the byte at `flip_at` of all that is written through it inverted.
class FlippingStream final : public Stream {
  public:
    FlippingStream(StreamPtr inner, std::size_t flip_at)
        : inner_(std::move(inner)), flip_at_(flip_at) {}

    asio::awaitable<Result<std::size_t>> read_some(MutableByteSpan buffer) override {
        co_return co_await inner_->read_some(buffer);
    }
    asio::awaitable<Result<void>> write(ByteSpan data) override {
        Bytes copy(data.begin(), data.end());
        if (flip_at_ >= written_ && flip_at_ - written_ < copy.size())
            copy[flip_at_ - written_] ^= 0xff;
        written_ += copy.size();
        co_return co_await inner_->write(copy);
    }
    asio::awaitable<Result<void>> close() override { co_return co_await inner_->close(); }
    void reset() override { inner_->reset(); }

  private:
    StreamPtr inner_;
    std::size_t flip_at_;
    std::size_t written_ = 0;
};

// Fails every write after the first.
class FailingStream final : public Stream {
  public:
    explicit FailingStream(StreamPtr inner) : inner_(std::move(inner)) {}

    asio::awaitable<Result<std::size_t>> read_some(MutableByteSpan buffer) override {
        co_return co_await inner_->read_some(buffer);
    }
    asio::awaitable<Result<void>> write(ByteSpan data) override {
        if (writes_++ > 0) co_return fail(Errc::connection_closed);
        co_return co_await inner_->write(data);
    }
    asio::awaitable<Result<void>> close() override { co_return co_await inner_->close(); }
    void reset() override { inner_->reset(); }

  private:
    StreamPtr inner_;
    std::size_t writes_ = 0;
};

Bytes pattern(std::size_t size, std::size_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + seed);
    return bytes;
}

struct Received {
    Bytes bytes;
    std::error_code error;
};

// A pool of three threads; both ends of a pipe live on one strand of it.
class NoiseStreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    void TearDown() override {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    // Writes `writes` copies of `write_size` bytes (each its own pattern) from one end, reads
    // them at the other with reads of `read_size`, until the end or an error. With `pieces`,
    // each write is handed over as pieces of those sizes in turn (the last one takes the rest).
    Received transfer(std::size_t workers, std::size_t write_size, std::size_t writes,
                      std::size_t read_size, std::optional<std::size_t> flip_at = {},
                      std::vector<std::size_t> pieces = {}) {
        auto [a, b] = test::make_pipe(strand_);
        StreamPtr wire = std::move(a);
        if (flip_at) wire = std::make_unique<FlippingStream>(std::move(wire), *flip_at);
        const std::vector<asio::any_io_executor> pool(workers,
                                                      asio::any_io_executor(io_.get_executor()));
        SecureStream sender(std::move(wire), pool), receiver(std::move(b), pool);
        sender.start_transport({CipherState(Key{1}), CipherState(Key{2})});
        receiver.start_transport({CipherState(Key{2}), CipherState(Key{1})});

        auto send = [&]() -> asio::awaitable<bool> {
            for (std::size_t i = 0; i < writes; ++i) {
                const Bytes data = pattern(write_size, i);
                if (pieces.empty()) {
                    if (!co_await sender.write(data)) co_return false;
                    continue;
                }
                std::vector<ByteSpan> split;
                for (std::size_t at = 0, k = 0; at < data.size(); ++k) {
                    const std::size_t n = std::min(pieces[k % pieces.size()], data.size() - at);
                    split.push_back(ByteSpan(data).subspan(at, n));
                    at += n;
                }
                if (!co_await sender.write_pieces(split)) co_return false;
            }
            co_return static_cast<bool>(co_await sender.close());
        };
        auto receive = [&]() -> asio::awaitable<Received> {
            Received received;
            Bytes buffer(read_size);
            for (;;) {
                auto n = co_await receiver.read_some(buffer);
                if (!n) {
                    received.error = n.error();
                    co_return received;
                }
                if (*n == 0) co_return received;
                received.bytes.insert(received.bytes.end(), buffer.begin(), buffer.begin() + *n);
            }
        };
        auto sent = asio::co_spawn(strand_, send(), asio::use_future);
        auto got = asio::co_spawn(strand_, receive(), asio::use_future);
        if (got.wait_for(30s) != std::future_status::ready) throw std::runtime_error("timed out");
        sent.wait();
        return got.get();
    }

    asio::io_context io_;
    asio::any_io_executor strand_ = asio::make_strand(io_);
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        io_.get_executor()};
    std::vector<std::thread> threads_;
};

Bytes expected(std::size_t write_size, std::size_t writes) {
    Bytes all;
    for (std::size_t i = 0; i < writes; ++i) {
        const Bytes part = pattern(write_size, i);
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

TEST_F(NoiseStreamTest, EveryByteArrivesInOrderWhateverTheSizes) {
    struct Case {
        const char* name;
        std::size_t write_size, writes, read_size;
    };
    const Case cases[] = {
        {"one byte", 1, 3, 65536},
        {"one whole message", max_plaintext_size, 3, 1 << 20},
        {"two whole messages and one byte", 2 * max_plaintext_size + 1, 3, 1 << 20},
        {"a megabyte and a bit, read a megabyte at a time", (1 << 20) + 7, 4, 1 << 20},
        {"a megabyte and a bit, read a page at a time", (1 << 20) + 7, 2, 4096},
        {"a megabyte and a bit, read a message and a half at a time", (1 << 20) + 7, 3,
         3 * max_plaintext_size / 2},
        {"reads of exactly two messages", 5 * max_plaintext_size, 2, 2 * max_plaintext_size},
    };
    for (const Case& c : cases) {
        for (const std::size_t workers : {0, 1, 2}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(workers) + " workers");
            const Received got = transfer(workers, c.write_size, c.writes, c.read_size);
            EXPECT_FALSE(got.error) << got.error.message();
            EXPECT_TRUE(got.bytes == expected(c.write_size, c.writes));
        }
    }
}

// A write handed over in pieces (as Yamux frames its headers around a writer's data) reads back
// as the pieces joined, whether message boundaries fall inside pieces or between them.
TEST_F(NoiseStreamTest, PiecesOfAWriteArriveJoined) {
    struct Case {
        const char* name;
        std::size_t write_size;
        std::vector<std::size_t> pieces;
    };
    const Case cases[] = {
        {"frame headers around frames", (1 << 20) + 7, {12, 16384}},
        {"one-byte pieces across a message boundary", 2 * max_plaintext_size + 3, {1}},
        {"a piece exactly one message", 3 * max_plaintext_size, {max_plaintext_size}},
        {"pieces larger than a message", (1 << 20) + 7, {100000, 5}},
        {"a small write in pieces", 100, {12, 30}},
    };
    for (const Case& c : cases) {
        for (const std::size_t workers : {0, 1, 2}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(workers) + " workers");
            const Received got = transfer(workers, c.write_size, 2, 1 << 20, {}, c.pieces);
            EXPECT_FALSE(got.error) << got.error.message();
            EXPECT_TRUE(got.bytes == expected(c.write_size, 2));
        }
    }
}

// A write that fails half-way returns the error once no worker is sealing into the stream any
// more, so the stream may go at once (a worker still at work would write into freed memory).
TEST_F(NoiseStreamTest, AFailedWriteLeavesNoWorkerBehind) {
    for (const std::size_t workers : {1, 2}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        auto [a, b] = test::make_pipe(strand_);
        const std::vector<asio::any_io_executor> pool(workers,
                                                      asio::any_io_executor(io_.get_executor()));
        auto sender =
            std::make_unique<SecureStream>(std::make_unique<FailingStream>(std::move(a)), pool);
        sender->start_transport({CipherState(Key{1}), CipherState(Key{2})});
        const Bytes data = pattern(4 << 20, 0);
        auto write = [&]() -> asio::awaitable<Result<void>> {
            auto written = co_await sender->write(data);
            sender.reset();
            co_return written;
        };
        auto done = asio::co_spawn(strand_, write(), asio::use_future);
        ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(done.get().error(), Errc::connection_closed);
    }
}

TEST_F(NoiseStreamTest, AnAlteredMessageFailsTheReadAndNothingOfItIsHandedOut) {
    constexpr std::size_t frame = 2 + max_message_size;
    struct Case {
        const char* name;
        std::size_t flip_at, read_size;
    };
    const Case cases[] = {
        {"a length prefix", 2 * frame, 1 << 20},
        {"the ciphertext of the third message", 2 * frame + 100, 1 << 20},
        {"the tag of the first message", frame - 1, 1 << 20},
        {"the ciphertext of the fifth message, small reads", 4 * frame + 7, 4096},
    };
    const Bytes sent = expected(1 << 20, 1);
    for (const Case& c : cases) {
        for (const std::size_t workers : {0, 1, 2}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(workers) + " workers");
            const Received got = transfer(workers, 1 << 20, 1, c.read_size, c.flip_at);
            EXPECT_TRUE(got.error == Error::decrypt_failed || got.error == Errc::connection_closed)
                << got.error.message();
            // Only whole messages before the altered one, unaltered.
            const std::size_t altered_message = c.flip_at / frame;
            EXPECT_LE(got.bytes.size(), altered_message * max_plaintext_size);
            EXPECT_TRUE(std::equal(got.bytes.begin(), got.bytes.end(), sent.begin()));
        }
    }
}

}  // namespace
}  // namespace p2p::noise
