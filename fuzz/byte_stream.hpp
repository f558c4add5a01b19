// Helpers for fuzz targets that read through a p2p::Stream: a stream that hands out fixed bytes
// in chunks of a given size and then ends (what it is written is dropped), and a runner that
// drives one coroutine to its end on an io_context of its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "p2p/core/stream.hpp"

namespace fuzz {

class ByteStream final : public p2p::Stream {
  public:
    ByteStream(p2p::ByteSpan bytes, std::size_t chunk)
        : bytes_(bytes), chunk_(std::max<std::size_t>(chunk, 1)) {}

    asio::awaitable<p2p::Result<std::size_t>> read_some(p2p::MutableByteSpan buffer) override {
        const std::size_t n = std::min({buffer.size(), chunk_, bytes_.size() - at_});
        if (n > 0) std::memcpy(buffer.data(), bytes_.data() + at_, n);
        at_ += n;
        co_return n;
    }
    asio::awaitable<p2p::Result<void>> write(p2p::ByteSpan) override {
        co_return p2p::Result<void>{};
    }
    asio::awaitable<p2p::Result<void>> close() override { co_return p2p::Result<void>{}; }
    void reset() override {}

  private:
    p2p::ByteSpan bytes_;
    std::size_t chunk_;
    std::size_t at_ = 0;
};

template <typename T>
T run(asio::awaitable<T> work) {
    asio::io_context io;
    std::optional<T> result;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr error, T value) {
        if (error) std::rethrow_exception(error);
        result = std::move(value);
    });
    io.run();
    return std::move(*result);
}

}  // namespace fuzz
