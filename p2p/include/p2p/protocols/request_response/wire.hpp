// Request-response over one stream per request: the requester writes one varint-length-
// prefixed request and closes its side; the responder answers with one length-prefixed
// response and closes. Message bytes come from the codec; their size is limited on reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>

#include "p2p/core/error.hpp"
#include "p2p/core/stream.hpp"

namespace p2p::request_response {

// Reads one message of at most `max_size` bytes (Errc::message_too_large above, checked before
// anything is allocated), into `buffer` when it has the room (as read_frame).
asio::awaitable<Result<Bytes>> read_message(Stream& stream, std::size_t max_size,
                                            Bytes buffer = {});
// Writes one message and closes our side.
asio::awaitable<Result<void>> write_message(Stream& stream, ByteSpan message);
// Waits for the remote to close its side after its message; Errc::protocol_violation when more
// bytes come instead.
asio::awaitable<Result<void>> read_end(Stream& stream);

struct OutboundRequestId {
    std::uint64_t value = 0;
    friend auto operator<=>(const OutboundRequestId&, const OutboundRequestId&) = default;
};
struct InboundRequestId {
    std::uint64_t value = 0;
    friend auto operator<=>(const InboundRequestId&, const InboundRequestId&) = default;
};

// Why an exchange failed.
struct Failure {
    enum class Kind : std::uint8_t {
        DialFailure,           // the peer could not be reached (outbound)
        Timeout,               // no answer (outbound) or no response given (inbound) in time
        ConnectionClosed,      // the connection ended first
        UnsupportedProtocols,  // the remote speaks none of the protocols
        ResponseOmission,      // the program gave no response (inbound)
        Io,                    // the stream failed or the peer broke the framing or the codec
    };
    Kind kind = Kind::Io;
    std::error_code error{};
};

// "Timeout", "Io(p2p: message too large)", ...
std::string to_string(const Failure& failure);
// A stream or codec error as a Failure: timeouts as Timeout, "na" as UnsupportedProtocols.
Failure failure_of(std::error_code error);

}  // namespace p2p::request_response
