/*
 * Adapts a QUIC connection to the Muxer and Stream interfaces. Calls take the connection's mutex
 * and forward to it; those that may wait pass it a completion, through which the suspended
 * coroutine gets its result. Opened and accepted stream states are wrapped in streams that share
 * the connection and endpoint. The free functions build the transport's record around a muxer, or
 * get back from a plain Muxer to the QUIC one by a cast.
 */
#include "transport/quic/muxer.hpp"

#include <mutex>

#include "p2p/transport/quic/quic_transport.hpp"
#include "transport/quic/address.hpp"
#include "transport/quic/connection.hpp"
#include "transport/quic/endpoint.hpp"

namespace p2p::quic {
namespace {

// Shares ownership of all it uses, so it can outlive the muxer that made it. Pending calls capture
// `this`, so the stream itself must stay until they finish.
class QuicStream final : public Stream {
  public:
    QuicStream(std::shared_ptr<Connection> connection, std::shared_ptr<StreamState> state,
               std::shared_ptr<Endpoint> endpoint)
        : connection_(std::move(connection)),
          state_(std::move(state)),
          endpoint_(std::move(endpoint)) {}

    ~QuicStream() override {
        // The guard unlocks at the end of the body, before the members are released, so the mutex
        // is not held if this stream had the last reference to the connection.
        std::lock_guard lock(connection_->mutex());
        connection_->drop_stream(*state_);
    }

    asio::awaitable<Result<std::size_t>> read_some(MutableByteSpan buffer) override {
        // An empty buffer completes at once with 0 and never waits for data.
        if (buffer.empty()) co_return std::size_t{0};
        co_return co_await suspend<Result<std::size_t>>(
            [this, buffer](Completion<Result<std::size_t>> done) {
                // Held only while the read is handed over, not while the coroutine is suspended.
                // `buffer` is a view: its memory must last until the read completes.
                std::lock_guard lock(connection_->mutex());
                connection_->read(*state_, buffer, std::move(done));
            });
    }

    asio::awaitable<Result<void>> write(ByteSpan data) override {
        if (data.empty()) co_return Result<void>{};
        co_return co_await suspend<Result<void>>([this, data](Completion<Result<void>> done) {
            std::lock_guard lock(connection_->mutex());
            connection_->write(*state_, data, std::move(done));
        });
    }

    asio::awaitable<Result<void>> close() override {
        // This lock lives in the coroutine's frame, which works because nothing here suspends; a
        // co_await added below it would keep the mutex locked across the wait.
        std::lock_guard lock(connection_->mutex());
        co_return connection_->close_stream(*state_);
    }

    void reset() override {
        std::lock_guard lock(connection_->mutex());
        connection_->reset_stream(*state_);
    }

  private:
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<StreamState> state_;
    // Not called here; it keeps the endpoint alive as long as the stream.
    std::shared_ptr<Endpoint> endpoint_;
};

}  // namespace

class QuicMuxer final : public Muxer {
  public:
    QuicMuxer(std::shared_ptr<Connection> connection, std::shared_ptr<Endpoint> endpoint)
        : connection_(std::move(connection)), endpoint_(std::move(endpoint)) {}
    // Closes the connection even if streams still share it. After an explicit close() this is a
    // second call, so the connection must accept a repeat.
    ~QuicMuxer() override { close(); }

    asio::awaitable<Result<StreamPtr>> open_stream() override {
        co_return wrap(co_await suspend<Result<std::shared_ptr<StreamState>>>(
            [this](Completion<Result<std::shared_ptr<StreamState>>> done) {
                std::lock_guard lock(connection_->mutex());
                connection_->open_stream(std::move(done));
            }));
    }

    asio::awaitable<Result<StreamPtr>> accept_stream() override {
        co_return wrap(co_await suspend<Result<std::shared_ptr<StreamState>>>(
            [this](Completion<Result<std::shared_ptr<StreamState>>> done) {
                std::lock_guard lock(connection_->mutex());
                connection_->accept_stream(std::move(done));
            }));
    }

    void close() override {
        std::lock_guard lock(connection_->mutex());
        connection_->close();
    }

    asio::any_io_executor executor() const override {
        return endpoint_ ? endpoint_->executor() : asio::any_io_executor{};
    }

    std::string cipher() const {
        std::lock_guard lock(connection_->mutex());
        return connection_->cipher();
    }

    const std::shared_ptr<Connection>& connection() const { return connection_; }

  private:
    // Passes an error through unchanged; a state becomes a stream with its own references to the
    // connection and endpoint.
    Result<StreamPtr> wrap(Result<std::shared_ptr<StreamState>> state) {
        if (!state) return fail(state.error());
        return std::make_unique<QuicStream>(connection_, std::move(*state), endpoint_);
    }

    std::shared_ptr<Connection> connection_;
    std::shared_ptr<Endpoint> endpoint_;
};

p2p::Connection make_connection_record(std::shared_ptr<Connection> connection,
                                       const Multiaddr& local) {
    // The remote peer must already be known, as it is dereferenced unchecked. Peer, address and
    // endpoint are read before `connection` is moved into the muxer.
    const PeerId peer = *connection->remote_peer();
    const Multiaddr remote = to_multiaddr(connection->remote());
    auto endpoint = connection->endpoint();
    return p2p::Connection{peer,
                           std::make_unique<QuicMuxer>(std::move(connection), std::move(endpoint)),
                           local, remote};
}

std::shared_ptr<Connection> connection_of(const Muxer& muxer) {
    const auto* quic = dynamic_cast<const QuicMuxer*>(&muxer);
    return quic ? quic->connection() : nullptr;
}

std::optional<std::string> negotiated_cipher(const Muxer& muxer) {
    if (const auto* quic = dynamic_cast<const QuicMuxer*>(&muxer)) return quic->cipher();
    return std::nullopt;
}

}  // namespace p2p::quic
