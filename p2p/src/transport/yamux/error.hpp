// Why a Yamux session or stream ended. Codes of their own category, so the reason reaches the
// connection manager as a readable text.
#pragma once

#include <system_error>

namespace p2p::yamux {

enum class Error {
    invalid_version = 1,    // a header's version is not 0
    invalid_frame_type,     // a header's type is not Data, WindowUpdate, Ping or GoAway
    invalid_stream_id,      // stream 0 for stream frames, a SYN with a reused or wrong-parity id
    unknown_stream,         // a frame for a stream that was never opened
    window_exceeded,        // more data than the stream's receive window allows
    send_window_overflow,   // window updates beyond 2^32 - 1
    remote_protocol_error,  // the remote went away reporting a protocol error
    remote_internal_error,  // the remote went away reporting an internal error
    stream_limit,           // the stream was refused: the connection has its maximum of streams
};

const std::error_category& error_category() noexcept;

inline std::error_code make_error_code(Error e) noexcept {
    return {static_cast<int>(e), error_category()};
}

}  // namespace p2p::yamux

template <>
struct std::is_error_code_enum<p2p::yamux::Error> : std::true_type {};
