// Reading and writing varint-length-prefixed frames over a byte stream, as coroutines.
//
// They work on anything with the two awaitable members of p2p::Stream (the ByteStream concept
// below): a p2p::Stream, or a thin wrapper around a raw socket before any muxer exists. They
// never read past the frame they are asked for, so what follows stays in the stream for the next
// reader. None of them has a timeout: the caller bounds the whole exchange. Cancelling one in the
// middle of a frame leaves the stream at an unknown position; reset it then.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>

#include <asio/awaitable.hpp>

#include "p2p/core/bytes.hpp"
#include "p2p/core/error.hpp"
#include "p2p/core/varint.hpp"

namespace p2p {

template <typename S>
concept ByteStream = requires(S& stream, MutableByteSpan into, ByteSpan data) {
    { stream.read_some(into) } -> std::same_as<asio::awaitable<Result<std::size_t>>>;
    { stream.write(data) } -> std::same_as<asio::awaitable<Result<void>>>;
};

// Fills `buffer` completely. Errc::protocol_violation when the stream ends first; the stream's
// own error (stream_reset, connection_closed, ...) when it fails.
template <ByteStream S>
asio::awaitable<Result<void>> read_exact(S& stream, MutableByteSpan buffer) {
    while (!buffer.empty()) {
        auto got = co_await stream.read_some(buffer);
        if (!got) co_return fail(got.error());
        if (*got == 0) co_return fail(Errc::protocol_violation);
        buffer = buffer.subspan(*got);
    }
    co_return Result<void>{};
}

// Reads one varint, a byte at a time so nothing after it is consumed.
// Errc::stream_closed when the stream ends before its first byte, Errc::protocol_violation when
// it ends inside or the encoding is overlong, Errc::message_too_large above `max_value`.
template <ByteStream S>
asio::awaitable<Result<std::uint64_t>> read_varint(S& stream, std::uint64_t max_value) {
    std::array<std::uint8_t, max_varint_size> bytes{};
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        auto got = co_await stream.read_some(MutableByteSpan(bytes).subspan(size, 1));
        if (!got) co_return fail(got.error());
        if (*got == 0) co_return fail(size == 0 ? Errc::stream_closed : Errc::protocol_violation);
        auto decoded = decode_varint(ByteSpan(bytes).first(size + 1), max_value);
        if (!decoded) co_return fail(decoded.error());
        if (*decoded) co_return (*decoded)->value;
    }
    co_return fail(Errc::protocol_violation);  // not reached: decode_varint refuses 10 bytes
}

// Reads one frame of at most `max_size` payload bytes. The length is checked before the payload
// is read or allocated. Errors as read_varint, then as read_exact.
// The payload is read into `buffer` when it has the room: a buffer given back after an earlier
// frame of about the same size is then neither allocated again nor cleared (only bytes past its
// current size are); one without the room is replaced, not grown, so its contents are not
// copied.
template <ByteStream S>
asio::awaitable<Result<Bytes>> read_frame(S& stream, std::size_t max_size, Bytes buffer = {}) {
    auto size = co_await read_varint(stream, max_size);
    if (!size) co_return fail(size.error());
    const auto payload_size = static_cast<std::size_t>(*size);
    Bytes payload = std::move(buffer);
    if (payload.capacity() < payload_size) payload = Bytes();
    payload.resize(payload_size);
    auto filled = co_await read_exact(stream, payload);
    if (!filled) co_return fail(filled.error());
    co_return payload;
}

// A payload from this size on is written after its prefix, not copied behind it.
inline constexpr std::size_t frame_copy_limit = 64 * 1024;

// Writes the length prefix and the payload: in one write, or a large payload in a second write
// of its own instead of a copy.
template <ByteStream S>
asio::awaitable<Result<void>> write_frame(S& stream, ByteSpan payload) {
    if (payload.size() < frame_copy_limit) {
        const Bytes frame = encode_frame(payload);
        co_return co_await stream.write(frame);
    }
    const Bytes prefix = encode_varint(payload.size());
    if (auto w = co_await stream.write(prefix); !w) co_return w;
    co_return co_await stream.write(payload);
}

}  // namespace p2p
