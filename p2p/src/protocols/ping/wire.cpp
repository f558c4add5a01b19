#include "p2p/protocols/ping/wire.hpp"

#include <openssl/rand.h>

#include <array>
#include <memory>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "p2p/core/frame_io.hpp"
#include "p2p/core/timeout.hpp"

namespace p2p::ping {
namespace {

using Payload = std::array<std::uint8_t, payload_size>;

// Fills `payload`; false when the stream ended cleanly before its first byte.
asio::awaitable<Result<bool>> read_payload(Stream& stream, Payload& payload) {
    std::size_t got = 0;
    while (got < payload.size()) {
        auto n = co_await stream.read_some(MutableByteSpan(payload).subspan(got));
        if (!n) co_return fail(n.error());
        if (*n == 0) {
            if (got == 0) co_return false;
            co_return fail(Errc::protocol_violation);
        }
        got += *n;
    }
    co_return true;
}

}  // namespace

asio::awaitable<Result<Rtt>> send_ping(Stream& stream) {
    Payload sent{};
    if (RAND_bytes(sent.data(), static_cast<int>(sent.size())) != 1)
        co_return fail(std::make_error_code(std::errc::io_error));
    const auto start = std::chrono::steady_clock::now();
    if (auto w = co_await stream.write(sent); !w) co_return fail(w.error());
    Payload echoed{};
    auto got = co_await read_payload(stream, echoed);
    if (!got) co_return fail(got.error());
    if (!*got) co_return fail(Errc::stream_closed);
    if (echoed != sent) co_return fail(Errc::protocol_violation);
    co_return std::chrono::steady_clock::now() - start;
}

asio::awaitable<Result<void>> echo_pings(Stream& stream, std::chrono::milliseconds idle_limit) {
    for (;;) {
        Payload payload{};
        auto got = co_await within(stream, idle_limit, read_payload(stream, payload));
        if (!got) co_return fail(got.error());
        if (!*got) co_return co_await stream.close();
        // A peer that stops reading our echoes must not hold the stream and its buffers (its
        // pings pile up behind the blocked echo): the write has the same limit as the wait.
        if (auto w = co_await within(stream, idle_limit, stream.write(payload)); !w)
            co_return fail(w.error());
    }
}

}  // namespace p2p::ping
