// Ping "/ipfs/ping/1.0.0": the dialer writes 32 random bytes, the listener echoes them; the
// dialer may ping again on the same stream. Both directions are free functions over a stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include <asio/awaitable.hpp>

#include "p2p/core/error.hpp"
#include "p2p/core/stream.hpp"

namespace p2p::ping {

inline constexpr std::string_view protocol_name = "/ipfs/ping/1.0.0";
inline constexpr std::size_t payload_size = 32;

using Rtt = std::chrono::steady_clock::duration;

// One ping: writes 32 random bytes and waits for their echo. The round-trip time, or the
// stream's error; Errc::stream_closed when the remote ended the stream instead of answering,
// Errc::protocol_violation when the echo differs or the stream ends inside it.
// No time limit of its own: wrap it in within().
asio::awaitable<Result<Rtt>> send_ping(Stream& stream);

// Echoes pings until the remote ends its side, then ends ours. Each wait for the next ping, and
// each echo's write (a remote that does not read its echoes), is limited to `idle_limit`: past
// it the stream is reset, which releases its buffers, and the result is Errc::timeout.
// Errc::protocol_violation when the stream ends inside a ping.
asio::awaitable<Result<void>> echo_pings(Stream& stream, std::chrono::milliseconds idle_limit);

}  // namespace p2p::ping
