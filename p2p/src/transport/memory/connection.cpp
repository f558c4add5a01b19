/*
 * Opens, accepts and ends the streams of an in-memory connection. Opening creates a StreamShared,
 * registers it with the connection and sends it to the other side's accept channel; accepting
 * receives from the side's own channel, so both ends wrap the same state. Closing from either side
 * ends the registered streams still alive and shuts both channels, which fails waiting opens and
 * accepts.
 */
#include "connection.hpp"

#include <algorithm>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace p2p::memory {
ConnectionShared::ConnectionShared(asio::any_io_executor e, const MemoryConfig& c)
    : executor(e),
      config(c),
      accept{Accept(e, c.max_pending_streams), Accept(e, c.max_pending_streams)} {}

void ConnectionShared::close() {
    std::vector<std::weak_ptr<StreamShared>> streams;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        // Taken out under the lock so that end() runs without mutex_ held. As closed_ is set in
        // the same locked step, new_stream cannot register a stream that the loop below would
        // miss.
        streams.swap(streams_);
    }
    for (auto& weak : streams) {
        if (auto s = weak.lock()) s->end(Errc::connection_closed);
    }
    for (auto& a : accept) {
        a.cancel();
        a.close();
    }
}

std::shared_ptr<StreamShared> ConnectionShared::new_stream() {
    auto stream = std::make_shared<StreamShared>(executor, config);
    std::lock_guard lock(mutex_);
    if (closed_) return nullptr;
    // Streams that are gone leave expired entries; pruning on each open keeps the list from
    // growing over a long connection.
    std::erase_if(streams_, [](const auto& w) { return w.expired(); });
    streams_.push_back(stream);
    return stream;
}

asio::awaitable<Result<StreamPtr>> MemoryMuxer::open_stream() {
    auto stream = shared_->new_stream();
    if (!stream) co_return fail(Errc::connection_closed);
    // Waits while the remote has max_pending_streams streams it has not accepted.
    std::error_code ec;
    co_await shared_->accept[1 - side_].async_send(std::error_code{}, stream,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(Errc::connection_closed);
    // The end number follows who opened the stream, not side_: the opener is 0 and the accepter 1,
    // so they write to different directions.
    co_return std::make_unique<MemoryStream>(std::move(stream), 0);
}

asio::awaitable<Result<StreamPtr>> MemoryMuxer::accept_stream() {
    std::error_code ec;
    auto stream = co_await shared_->accept[side_].async_receive(
        asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !stream) co_return fail(Errc::connection_closed);
    co_return std::make_unique<MemoryStream>(std::move(stream), 1);
}

}  // namespace p2p::memory
