// Length-prefixed messages on a stream (an unsigned varint length, then the bytes), as Kademlia
// and circuit relay exchange them, and a watchdog that puts a deadline on stream operations.
//
// read_frame never reads past the end of its frame: on a relay's hop stream the bytes after the
// message belong to the circuit.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "p2p/core/bytes.hpp"
#include "p2p/core/error.hpp"
#include "p2p/core/stream.hpp"

namespace p2p::framed {

// The next frame's payload. Errc::message_too_large when the announced length exceeds
// `max_size` (nothing more is read), Errc::protocol_violation for a malformed prefix,
// Errc::connection_closed when the stream ends before or inside the frame, or the stream's
// own error.
asio::awaitable<Result<Bytes>> read_frame(Stream& stream, std::size_t max_size);
// Writes the length prefix and the payload in one write.
asio::awaitable<Result<void>> write_frame(Stream& stream, ByteSpan payload);

// Resets `stream` if it is still alive when `timeout` has passed, which ends any operation
// pending on it with an error. Disarmed by destruction; must live on the executor of the
// coroutine that uses the stream.
class Watchdog {
public:
    Watchdog(const asio::any_io_executor& executor, Stream& stream,
             std::chrono::steady_clock::duration timeout);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // True once the deadline passed and the stream was reset.
    bool fired() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace p2p::framed
