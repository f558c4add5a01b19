// Two connected in-memory p2p::Streams on one executor, for tests of stream exchanges: what one
// side writes the other reads; close() ends the reader's input after the buffered bytes; reset()
// fails both sides' pending and later operations with stream_reset.
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "p2p/core/stream.hpp"

namespace p2p::test {

// Each end reads one Direction and writes the other, and both ends own the Shared holding them, so
// bytes written before close() stay readable after the writer is destroyed. Nothing locks, so the
// two ends must not run at the same time on different threads.
class PipeStream final : public Stream {
  public:
    struct Direction {
        explicit Direction(const asio::any_io_executor& ex) : wake(ex) {
            // The timer acts as a condition variable: with its expiry at the end of time, a
            // waiting reader wakes through cancel().
            wake.expires_at(std::chrono::steady_clock::time_point::max());
        }
        std::deque<std::uint8_t> bytes;
        bool closed = false;
        asio::steady_timer wake;
    };
    struct Shared {
        explicit Shared(const asio::any_io_executor& ex) : ab(ex), ba(ex) {}
        Direction ab, ba;
        bool reset = false;
        void wake_all() {
            ab.wake.cancel();
            ba.wake.cancel();
        }
    };

    PipeStream(std::shared_ptr<Shared> shared, Direction& in, Direction& out)
        : shared_(std::move(shared)), in_(in), out_(out) {}
    ~PipeStream() override {
        // After close() the peer may still drain the buffer, so only an unclosed stream resets.
        if (!closed_) reset();
    }

    asio::awaitable<Result<std::size_t>> read_some(MutableByteSpan buffer) override {
        for (;;) {
            // The order matters: a reset discards bytes still buffered, while a close is reported
            // as 0 only once the buffer is empty.
            if (shared_->reset) co_return fail(Errc::stream_reset);
            if (!in_.bytes.empty()) {
                const std::size_t n = std::min(buffer.size(), in_.bytes.size());
                std::copy_n(in_.bytes.begin(), n, buffer.begin());
                in_.bytes.erase(in_.bytes.begin(), in_.bytes.begin() + static_cast<long>(n));
                co_return n;
            }
            if (in_.closed) co_return std::size_t{0};
            std::error_code ec;
            // cancel() completes the wait with operation_aborted; redirect_error stores it instead
            // of throwing, and the loop then looks at the state again.
            co_await in_.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            in_.wake.expires_at(std::chrono::steady_clock::time_point::max());
        }
    }

    asio::awaitable<Result<void>> write(ByteSpan data) override {
        if (shared_->reset) co_return fail(Errc::stream_reset);
        if (out_.closed) co_return fail(Errc::stream_closed);
        // The buffer has no limit, so a write never waits for the reader.
        out_.bytes.insert(out_.bytes.end(), data.begin(), data.end());
        out_.wake.cancel();
        co_return Result<void>{};
    }

    asio::awaitable<Result<void>> close() override {
        closed_ = true;
        out_.closed = true;
        out_.wake.cancel();
        co_return Result<void>{};
    }

    void reset() override {
        closed_ = true;
        shared_->reset = true;
        shared_->wake_all();
    }

  private:
    std::shared_ptr<Shared> shared_;
    // Both references point into *shared_, which keeps them valid.
    Direction& in_;
    Direction& out_;
    bool closed_ = false;
};

inline std::pair<StreamPtr, StreamPtr> make_pipe(const asio::any_io_executor& ex) {
    auto shared = std::make_shared<PipeStream::Shared>(ex);
    // The directions are crossed: what `a` writes to ab is what `b` reads.
    auto a = std::make_unique<PipeStream>(shared, shared->ba, shared->ab);
    auto b = std::make_unique<PipeStream>(shared, shared->ab, shared->ba);
    return {std::move(a), std::move(b)};
}

}  // namespace p2p::test
