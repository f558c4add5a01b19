/*
 * Reads and writes length-prefixed frames on a stream, and resets a stream when a time limit runs
 * out. The watchdog works beside the reads and writes: its timer resets the stream, and fired()
 * then tells a timeout from other failures.
 */
#include "protocols/framed.hpp"

#include <array>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace p2p::framed {

asio::awaitable<Result<Bytes>> read_frame(Stream& stream, std::size_t max_size) {
    std::uint64_t length = 0;
    for (unsigned shift = 0;; shift += 7) {
        if (shift > 63) co_return fail(Errc::protocol_violation);
        // One byte at a time, so that nothing after the length is taken from the stream by
        // mistake.
        std::array<std::uint8_t, 1> byte{};
        auto n = co_await stream.read_some(byte);
        if (!n) co_return fail(n.error());
        if (*n == 0) co_return fail(Errc::connection_closed);
        length |= static_cast<std::uint64_t>(byte[0] & 0x7f) << shift;
        // Checked after each byte and before the payload is allocated, so a peer cannot make this
        // side reserve more than max_size.
        if (length > max_size) co_return fail(Errc::message_too_large);
        if ((byte[0] & 0x80) == 0) break;
    }
    Bytes payload(static_cast<std::size_t>(length));
    std::size_t have = 0;
    while (have < payload.size()) {
        // A read may return less than asked, so it is repeated for the remainder; an empty payload
        // skips the loop.
        auto n = co_await stream.read_some(MutableByteSpan(payload).subspan(have));
        if (!n) co_return fail(n.error());
        if (*n == 0) co_return fail(Errc::connection_closed);
        have += *n;
    }
    co_return payload;
}

asio::awaitable<Result<void>> write_frame(Stream& stream, ByteSpan payload) {
    // Length and payload leave in a single write; 10 bytes is the longest length prefix.
    Bytes out;
    out.reserve(payload.size() + 10);
    std::uint64_t length = payload.size();
    while (length >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(length | 0x80));
        length >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), payload.begin(), payload.end());
    co_return co_await stream.write(out);
}

// Shared with the timer's handler, which may run after the Watchdog is gone. There is no lock, so
// the handler and the destructor must not run at the same time.
struct Watchdog::State {
    explicit State(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    Stream* stream = nullptr;
    bool fired = false;
};

Watchdog::Watchdog(const asio::any_io_executor& executor, Stream& stream,
                   std::chrono::steady_clock::duration timeout)
    : state_(std::make_shared<State>(executor)) {
    state_->stream = &stream;
    state_->timer.expires_after(timeout);
    state_->timer.async_wait([state = state_](std::error_code ec) {
        if (ec || state->stream == nullptr) return;
        state->fired = true;
        state->stream->reset();
    });
}

Watchdog::~Watchdog() {
    // Cancelling does not stop a handler already queued with success, so the null pointer tells it
    // to leave the stream alone. The stream must outlive the Watchdog.
    state_->stream = nullptr;
    state_->timer.cancel();
}

bool Watchdog::fired() const { return state_->fired; }

}  // namespace p2p::framed
