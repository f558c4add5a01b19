// Internal parts of the memory transport: a connection's shared state and its muxer ends.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <asio/experimental/concurrent_channel.hpp>

#include "p2p/core/muxer.hpp"
#include "pipe.hpp"

namespace p2p::memory {

struct ConnectionShared {
    ConnectionShared(asio::any_io_executor executor, const MemoryConfig& config);
    // Ends the connection for both sides: every stream ends with connection_closed.
    void close();
    // A new stream registered with the connection; nothing once it is closed.
    std::shared_ptr<StreamShared> new_stream();

    using Accept = asio::experimental::concurrent_channel<void(std::error_code,
                                                               std::shared_ptr<StreamShared>)>;
    asio::any_io_executor executor;
    MemoryConfig config;
    Accept accept[2];  // accept[i]: streams opened by side 1 - i, accepted by side i

  private:
    std::mutex mutex_;
    bool closed_ = false;
    std::vector<std::weak_ptr<StreamShared>> streams_;
};

class MemoryMuxer final : public Muxer {
  public:
    MemoryMuxer(std::shared_ptr<ConnectionShared> shared, int side)
        : shared_(std::move(shared)), side_(side) {}
    ~MemoryMuxer() override { close(); }

    asio::awaitable<Result<StreamPtr>> open_stream() override;
    asio::awaitable<Result<StreamPtr>> accept_stream() override;
    void close() override { shared_->close(); }

  private:
    std::shared_ptr<ConnectionShared> shared_;
    int side_;
};

}  // namespace p2p::memory
