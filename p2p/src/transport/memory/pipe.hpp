// Internal parts of the memory transport: a stream's shared state (one bounded channel per
// direction) and a stream end.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include <asio/experimental/concurrent_channel.hpp>

#include "p2p/core/stream.hpp"
#include "p2p/transport/memory/memory_transport.hpp"

namespace p2p::memory {

// Chunks of one direction; an empty chunk is the writer's half-close.
using Channel = asio::experimental::concurrent_channel<void(std::error_code, Bytes)>;

struct StreamShared {
    StreamShared(asio::any_io_executor executor, const MemoryConfig& config);
    // Ends the stream for both sides with `reason` (stream_reset or connection_closed); the
    // first reason sticks. Pending and later operations fail with it.
    void end(Errc reason);
    Errc ended() const { return static_cast<Errc>(ended_.load()); }

    std::size_t chunk_size;
    Channel direction[2];  // direction[i]: written by side i, read by side 1 - i
    std::atomic<int> ended_{0};
};

class MemoryStream final : public Stream {
  public:
    MemoryStream(std::shared_ptr<StreamShared> shared, int side);
    ~MemoryStream() override;

    asio::awaitable<Result<std::size_t>> read_some(MutableByteSpan buffer) override;
    asio::awaitable<Result<void>> write(ByteSpan data) override;
    asio::awaitable<Result<void>> close() override;
    void reset() override;

  private:
    std::error_code failure(std::error_code channel_error) const;
    Channel& incoming() { return shared_->direction[1 - side_]; }
    Channel& outgoing() { return shared_->direction[side_]; }

    std::shared_ptr<StreamShared> shared_;
    int side_;
    Bytes pending_;  // received, not yet read
    std::size_t pending_at_ = 0;
    bool write_closed_ = false;
    bool read_finished_ = false;
};

}  // namespace p2p::memory
