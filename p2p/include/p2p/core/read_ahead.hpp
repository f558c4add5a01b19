// Reading a stream in fewer, larger reads when what follows must not be lost.
//
// ReadAhead wraps a ByteStream for a reader that takes small pieces (read_frame reads a varint a
// byte at a time): each read of the stream itself asks for up to `capacity` bytes and the pieces
// are served from that buffer. It may therefore take bytes from the stream that belong to
// whoever reads next; take_rest() hands them over, and prepend() turns them and the stream back
// into one Stream that serves them first. Writes pass straight through.
//
//     ReadAhead reader(*stream);
//     auto protocol = co_await multistream::accept(reader, protocols);
//     StreamPtr negotiated = prepend(std::move(stream), reader.take_rest());
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

#include <asio/awaitable.hpp>

#include "p2p/core/bytes.hpp"
#include "p2p/core/error.hpp"
#include "p2p/core/frame_io.hpp"
#include "p2p/core/stream.hpp"

namespace p2p {

template <ByteStream S>
class ReadAhead {
  public:
    // Multistream's messages are short: one read usually holds all a side sends at once.
    static constexpr std::size_t default_capacity = 256;

    explicit ReadAhead(S& stream, std::size_t capacity = default_capacity)
        : stream_(stream), buffer_(capacity) {}

    // Serves buffered bytes first; reads the stream only when none are left. Errors and the
    // end of the stream (0) as the stream's read_some.
    asio::awaitable<Result<std::size_t>> read_some(MutableByteSpan into) {
        if (start_ == end_) {
            auto got = co_await stream_.read_some(buffer_);
            if (!got || *got == 0) co_return got;
            start_ = 0;
            end_ = *got;
        }
        const std::size_t n = std::min(into.size(), end_ - start_);
        std::memcpy(into.data(), buffer_.data() + start_, n);
        start_ += n;
        co_return n;
    }

    asio::awaitable<Result<void>> write(ByteSpan data) { return stream_.write(data); }

    // The bytes read from the stream and not yet served; the buffer is empty afterwards.
    Bytes take_rest() {
        Bytes rest(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                   buffer_.begin() + static_cast<std::ptrdiff_t>(end_));
        start_ = end_ = 0;
        return rest;
    }

  private:
    S& stream_;
    Bytes buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// `stream` with `rest` read before anything of its own: `stream` itself when `rest` is empty.
StreamPtr prepend(StreamPtr stream, Bytes rest);

}  // namespace p2p
