// NegotiatedStream: a stream whose protocol has been agreed by multistream-select, as the swarm
// hands it to a connection handler.
//
// While a NegotiatedStream exists it keeps its connection from being idle (see
// SwarmConfig::idle_connection_timeout), unless its owner calls ignore_for_keep_alive(): a
// protocol that keeps a stream open between exchanges (ping's outbound stream, for example)
// does so, and decides through its handler's keep_alive() instead.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "p2p/core/stream.hpp"
#include "p2p/swarm/waker.hpp"

namespace p2p {

// The streams of one connection that keep it busy (those in negotiation included). Touched on
// the swarm's strand only; `on_idle` fires when the count drops to zero.
struct StreamCounter {
    std::size_t open = 0;
    Waker on_idle;
    void acquire() { ++open; }
    void release() {
        if (--open == 0) on_idle.wake();
    }
};

class NegotiatedStream final : public Stream {
  public:
    // Counts itself in `counter` until destroyed or ignore_for_keep_alive().
    NegotiatedStream(StreamPtr inner, std::string protocol, std::shared_ptr<StreamCounter> counter);
    ~NegotiatedStream() override;
    NegotiatedStream(const NegotiatedStream&) = delete;
    NegotiatedStream& operator=(const NegotiatedStream&) = delete;

    const std::string& protocol() const { return protocol_; }
    void ignore_for_keep_alive();

    asio::awaitable<Result<std::size_t>> read_some(MutableByteSpan buffer) override;
    asio::awaitable<Result<void>> write(ByteSpan data) override;
    asio::awaitable<Result<void>> close() override;
    void reset() override;

  private:
    StreamPtr inner_;
    std::string protocol_;
    std::shared_ptr<StreamCounter> counter_;  // null once ignored for keep-alive
};

using NegotiatedStreamPtr = std::unique_ptr<NegotiatedStream>;

}  // namespace p2p
