// A p2p::Stream for tests that plays back fixed input, in pieces of at most `chunk` bytes, and
// records everything written to it. Every operation completes at once.
#pragma once

#include <algorithm>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "p2p/core/stream.hpp"

namespace p2p::test {

class ScriptStream final : public Stream {
  public:
    explicit ScriptStream(Bytes input, std::size_t chunk = SIZE_MAX)
        : input_(std::move(input)), chunk_(chunk) {}

    asio::awaitable<Result<std::size_t>> read_some(MutableByteSpan buffer) override {
        ++reads;
        if (reset_) co_return fail(Errc::stream_reset);
        const std::size_t n = std::min({buffer.size(), input_.size() - position_, chunk_});
        std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(position_), n, buffer.begin());
        position_ += n;
        co_return n;
    }

    asio::awaitable<Result<void>> write(ByteSpan data) override {
        if (reset_) co_return fail(Errc::stream_reset);
        written.insert(written.end(), data.begin(), data.end());
        co_return Result<void>{};
    }

    asio::awaitable<Result<void>> close() override {
        closed = true;
        co_return Result<void>{};
    }

    void reset() override { reset_ = true; }

    // Input not read yet.
    ByteSpan unread() const { return ByteSpan(input_).subspan(position_); }

    Bytes written;
    bool closed = false;
    std::size_t reads = 0;

  private:
    Bytes input_;
    std::size_t position_ = 0;
    std::size_t chunk_;
    bool reset_ = false;
};

// Runs a coroutine to completion on a private io_context and returns its result.
template <typename T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return future.get();
}

}  // namespace p2p::test
