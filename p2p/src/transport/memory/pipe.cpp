/*
 * Carries bytes between the two ends of a stream through one bounded channel per direction. write
 * cuts its data into chunks and waits while the channel is full; read_some takes a chunk at a time
 * and keeps what did not fit in pending_. close sends an empty chunk as the end mark for one
 * direction, while reset ends both at once through the shared ended_ code, which reads, writes and
 * closes check first.
 */
#include "pipe.hpp"

#include <algorithm>
#include <cstring>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace p2p::memory {
namespace {

std::size_t chunks_in(const MemoryConfig& config) {
    // A window of 10 with chunks of 4 gives 2 slots; a window smaller than a chunk still gives 1,
    // so a chunk can be buffered without a reader waiting. chunk_size must not be 0.
    return std::max<std::size_t>(1, config.stream_window / config.chunk_size);
}

}  // namespace

StreamShared::StreamShared(asio::any_io_executor executor, const MemoryConfig& config)
    : chunk_size(config.chunk_size),
      direction{Channel(executor, chunks_in(config)), Channel(executor, chunks_in(config))} {}

void StreamShared::end(Errc reason) {
    int expected = 0;
    // Stored before the channels are shut, so that an operation woken by the shutdown finds the
    // reason in failure(). The exchange succeeds only from 0.
    ended_.compare_exchange_strong(expected, static_cast<int>(reason));
    for (auto& d : direction) {
        d.cancel();  // fails blocked writers
        d.close();   // fails blocked readers and everything later
    }
}

MemoryStream::MemoryStream(std::shared_ptr<StreamShared> shared, int side)
    : shared_(std::move(shared)), side_(side) {}

MemoryStream::~MemoryStream() {
    if (!write_closed_) {
        // A stream dropped without close() must not look like a clean end to the remote, so it is
        // reset.
        reset();
    } else if (!read_finished_) {
        // We are done writing but never read to the end: the remote's further writes fail.
        incoming().cancel();
        incoming().close();
    }
}

std::error_code MemoryStream::failure(std::error_code channel_error) const {
    // The shared reason comes first because the channel reports the same errors for a reset and
    // for a closed connection.
    if (const Errc reason = shared_->ended(); static_cast<int>(reason) != 0) return reason;
    if (channel_error == asio::experimental::error::channel_closed ||
        channel_error == asio::experimental::error::channel_cancelled)
        return Errc::stream_reset;  // the remote abandoned its reading side
    return Errc::cancelled;         // our own operation was cancelled
}

asio::awaitable<Result<std::size_t>> MemoryStream::read_some(MutableByteSpan buffer) {
    // An ended stream fails even when pending_ still holds unread bytes.
    if (static_cast<int>(shared_->ended()) != 0) co_return fail(shared_->ended());
    if (pending_at_ == pending_.size()) {
        if (read_finished_) co_return 0;
        std::error_code ec;
        auto chunk =
            co_await incoming().async_receive(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(failure(ec));
        if (chunk.empty()) {
            // write never sends an empty chunk, so this one came from close(). Remembering it lets
            // later reads return 0 at once instead of waiting for a chunk that will not come.
            read_finished_ = true;
            co_return 0;
        }
        pending_ = std::move(chunk);
        pending_at_ = 0;
    }
    // May return less than asked, and never joins two chunks: a 10-byte chunk read through a
    // 4-byte buffer gives 4, 4 and 2.
    const std::size_t n = std::min(buffer.size(), pending_.size() - pending_at_);
    std::memcpy(buffer.data(), pending_.data() + pending_at_, n);
    pending_at_ += n;
    co_return n;
}

asio::awaitable<Result<void>> MemoryStream::write(ByteSpan data) {
    if (static_cast<int>(shared_->ended()) != 0) co_return fail(shared_->ended());
    if (write_closed_) co_return fail(Errc::stream_closed);
    while (!data.empty()) {
        const std::size_t n = std::min(data.size(), shared_->chunk_size);
        Bytes chunk(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        std::error_code ec;
        co_await outgoing().async_send(std::error_code{}, std::move(chunk),
                                       asio::redirect_error(asio::use_awaitable, ec));
        // Chunks sent before the failure may already have been read by the remote; the error does
        // not say how many.
        if (ec) co_return fail(failure(ec));
        data = data.subspan(n);
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> MemoryStream::close() {
    if (static_cast<int>(shared_->ended()) != 0) co_return fail(shared_->ended());
    if (write_closed_) co_return Result<void>{};
    // Set before the wait for room, so that a write started meanwhile fails and a second close()
    // does not send another end mark.
    write_closed_ = true;
    std::error_code ec;
    co_await outgoing().async_send(std::error_code{}, Bytes{},
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(failure(ec));
    co_return Result<void>{};
}

void MemoryStream::reset() {
    // With both flags set, the destructor has nothing left to do after a reset.
    write_closed_ = true;
    read_finished_ = true;
    shared_->end(Errc::stream_reset);
}

}  // namespace p2p::memory
