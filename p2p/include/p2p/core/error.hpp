// The stack's error codes. Every fallible operation of p2p returns Result<T>, an expected value
// or a std::error_code; codes of the system and of Asio pass through unchanged, and the stack's
// own conditions use Errc below. error_code::message() is the readable text shown to users.
#pragma once

#include <expected>
#include <system_error>

namespace p2p {

enum class Errc {
    connection_closed = 1,   // the connection ended while the operation was pending
    stream_reset,            // the remote (or we) reset the stream
    stream_closed,           // write after close, or the stream is already finished
    protocol_violation,      // the remote broke the wire protocol
    message_too_large,       // a frame or message is larger than its limit
    timeout,                 // the operation did not complete in time
    protocol_not_supported,  // multistream-select: the remote answered "na" to every offer
    peer_id_mismatch,        // the remote authenticated as another peer than the one dialled
    handshake_failed,        // the security handshake failed
    invalid_key,             // a key or signature could not be decoded or did not verify
    unsupported_address,     // no transport handles this multiaddr
    invalid_multiaddr,       // a multiaddr could not be parsed
    too_many_streams,        // a stream limit was reached
    connection_refused,      // a behaviour or a limit refused the connection
    cancelled,               // the operation was abandoned by its owner
};

const std::error_category& p2p_category() noexcept;

inline std::error_code make_error_code(Errc e) noexcept {
    return {static_cast<int>(e), p2p_category()};
}

template <typename T>
using Result = std::expected<T, std::error_code>;

// The error of a Result, for `return fail(Errc::timeout);`.
inline std::unexpected<std::error_code> fail(std::error_code ec) {
    return std::unexpected(ec);
}
inline std::unexpected<std::error_code> fail(Errc e) {
    return std::unexpected(make_error_code(e));
}

}  // namespace p2p

template <>
struct std::is_error_code_enum<p2p::Errc> : std::true_type {};
