// A bidirectional byte stream of one protocol on one connection (a Yamux stream, a QUIC stream,
// a relayed circuit, an in-memory pipe).
//
// Concurrency: any method may be awaited from a coroutine on any executor; implementations hop to
// their own connection's strand internally. At most one read_some and one write may be pending
// at a time on one stream. Destroying a stream that was neither closed nor finished resets it.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "p2p/core/bytes.hpp"
#include "p2p/core/error.hpp"

namespace p2p {

class Stream {
  public:
    virtual ~Stream() = default;

    // Reads at least one byte into `buffer` (which must not be empty) and returns how many;
    // returns 0 once the remote has closed its side and everything before was read.
    // Errc::stream_reset or Errc::connection_closed when the stream ended abnormally.
    virtual asio::awaitable<Result<std::size_t>> read_some(MutableByteSpan buffer) = 0;

    // Reads what has already arrived, without waiting, into `buffer` and returns how many bytes;
    // 0 when nothing has, at the end of the stream or after an error (the next read_some reports
    // those), and from streams that cannot tell without waiting. Called on the stream's own
    // executor, with no read_some pending: for a reader that has other work to do meanwhile.
    virtual std::size_t read_ready(MutableByteSpan /*buffer*/) { return 0; }

    // Writes all of `data`. Completes once the bytes are accepted by the stream's flow control,
    // so a slow reader slows the writer instead of growing a buffer.
    virtual asio::awaitable<Result<void>> write(ByteSpan data) = 0;

    // Writes the concatenation of `pieces`, as write() would the bytes joined, without joining
    // them: for a writer whose frames interleave its own headers with a caller's data. The pieces
    // must stay unchanged until the write completes. Unless a stream does better, one write()
    // per piece.
    virtual asio::awaitable<Result<void>> write_pieces(std::span<const ByteSpan> pieces) {
        for (const ByteSpan piece : pieces) {
            if (piece.empty()) continue;
            if (auto written = co_await write(piece); !written) co_return written;
        }
        co_return Result<void>{};
    }

    // Half-close: we send nothing more; reading goes on until the remote closes its side.
    virtual asio::awaitable<Result<void>> close() = 0;

    // Abandons the stream in both directions at once; pending operations fail with stream_reset.
    virtual void reset() = 0;
};

using StreamPtr = std::unique_ptr<Stream>;

}  // namespace p2p
