// The common interface of a multiplexed, authenticated connection: Yamux over Noise over TCP,
// a QUIC connection, or an in-memory connection. The connection manager sees only this.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "p2p/core/error.hpp"
#include "p2p/core/stream.hpp"

namespace p2p {

class Muxer {
  public:
    virtual ~Muxer() = default;

    // Opens an outbound stream. Errc::too_many_streams when the remote's limit is reached and
    // the wait for a free slot ends by the connection closing.
    virtual asio::awaitable<Result<StreamPtr>> open_stream() = 0;

    // Waits for the next stream the remote opened. Once the connection has ended, every call
    // returns the cause: Errc::connection_closed for an orderly close by either side, or the
    // error that ended it (idle timeout, reset, protocol violation, I/O error).
    virtual asio::awaitable<Result<StreamPtr>> accept_stream() = 0;

    // Closes the connection gracefully; pending and later operations fail with connection_closed.
    // May be called from any thread, more than once.
    virtual void close() = 0;

    // The event loop where the connection reads and writes its packets (p2p/core/event_loops.hpp):
    // work on its streams runs best there, on the same thread. Empty when it has none of its own.
    virtual asio::any_io_executor executor() const { return {}; }
};

using MuxerPtr = std::unique_ptr<Muxer>;

}  // namespace p2p
