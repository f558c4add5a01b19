// multistream-select 1.0 ("/multistream/1.0.0"): how two peers agree on the protocol of a new
// stream, or of a raw connection before security and muxing exist.
//
// Wire: every message is a varint length, UTF-8 text and '\n' (the length counts the newline).
// Both sides first send the header "/multistream/1.0.0". The dialer then proposes protocols one
// at a time in its order of preference; the listener echoes a protocol it speaks, or answers
// "na". A listener also answers "ls" with the list of its protocols. Once a protocol is echoed,
// the stream belongs to it: nothing after the echo is read here.
//
// The negotiation itself is I/O-free (DialerState, ListenerState: messages in, bytes out).
// select() and accept() drive it over anything that satisfies ByteStream (frame_io.hpp): a
// p2p::Stream, or, for the connection upgrade, a small wrapper giving a raw socket the two members
// `read_some(MutableByteSpan) -> awaitable<Result<size_t>>` and `write(ByteSpan) ->
// awaitable<Result<void>>`. Over a ReadAhead (read_ahead.hpp) the messages take fewer reads,
// and the caller passes on what was read past them (the swarm does). They have no timeout: the
// caller bounds the negotiation (the swarm's negotiation timeout) and resets the stream when it
// fails.
//
// Limits: a message may be at most max_message_size bytes; a listener answers at most
// max_proposals proposals. The simultaneous-open extension is not supported.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "p2p/core/bytes.hpp"
#include "p2p/core/error.hpp"
#include "p2p/core/frame_io.hpp"

namespace p2p::multistream {

inline constexpr std::string_view protocol_id = "/multistream/1.0.0";
inline constexpr std::string_view not_available = "na";
inline constexpr std::string_view list_request = "ls";
// Longest message we read, newline included; protocol ids are short paths.
inline constexpr std::size_t max_message_size = 1024;
// Proposals ("ls" included) a listener answers before it gives up on the dialer.
inline constexpr std::size_t max_proposals = 32;

// One message: varint length, `text`, '\n'.
Bytes encode_message(std::string_view text);
// The text of a received frame without its newline; Errc::protocol_violation when the payload
// does not end with '\n'.
Result<std::string_view> decode_message(ByteSpan payload);
// The answer to "ls": one message holding each protocol as its own message, then '\n'.
Bytes encode_list(std::span<const std::string> protocols);

// What to do after a message: write `send` (possibly empty), and when `selected` is set the
// negotiation is over and the stream speaks that protocol.
struct Step {
    Bytes send;
    std::optional<std::string> selected;
};

class DialerState {
  public:
    // `protocols` in order of preference; with none, the negotiation fails with
    // Errc::protocol_not_supported once the listener's header arrives.
    explicit DialerState(std::vector<std::string> protocols);

    // The opening bytes: the header and the first proposal together, which saves a round trip.
    Bytes start() const;
    // Handles the next message of the listener (text without newline). The first must be the
    // header. Errc::protocol_not_supported after "na" to the last proposal;
    // Errc::protocol_violation for a wrong header or an answer other than the proposal or "na".
    Result<Step> on_message(std::string_view message);

  private:
    std::vector<std::string> protocols_;
    std::size_t current_ = 0;
    bool header_seen_ = false;
};

class ListenerState {
  public:
    // The protocols this side speaks, in the order "ls" lists them.
    explicit ListenerState(std::vector<std::string> supported);

    // The opening bytes: the header.
    Bytes start() const;
    // Handles the next message of the dialer. The first must be the header; then each proposal
    // is echoed when supported, answered "na" when not, and "ls" gets the list.
    // Errc::protocol_violation for a wrong header or more than max_proposals proposals.
    Result<Step> on_message(std::string_view message);

  private:
    std::vector<std::string> supported_;
    std::size_t proposals_ = 0;
    bool header_seen_ = false;
};

// Drives `state` over `stream` until a protocol is agreed or the negotiation fails. Errors of the
// stream and of read_frame (Errc::stream_closed when the remote ends the stream,
// Errc::message_too_large for a message over max_message_size) pass through.
template <typename State, ByteStream S>
asio::awaitable<Result<std::string>> negotiate(S& stream, State state) {
    if (auto sent = co_await stream.write(state.start()); !sent) co_return fail(sent.error());
    for (;;) {
        auto frame = co_await read_frame(stream, max_message_size);
        if (!frame) co_return fail(frame.error());
        auto message = decode_message(*frame);
        if (!message) co_return fail(message.error());
        auto step = state.on_message(*message);
        if (!step) co_return fail(step.error());
        if (!step->send.empty()) {
            if (auto sent = co_await stream.write(step->send); !sent) co_return fail(sent.error());
        }
        if (step->selected) co_return std::move(*step->selected);
    }
}

// Dialer side: the protocol the listener accepted, the first of `protocols` it speaks.
template <ByteStream S>
asio::awaitable<Result<std::string>> select(S& stream, std::vector<std::string> protocols) {
    co_return co_await negotiate(stream, DialerState(std::move(protocols)));
}

// Listener side: the protocol the dialer proposed and we speak.
template <ByteStream S>
asio::awaitable<Result<std::string>> accept(S& stream, std::vector<std::string> supported) {
    co_return co_await negotiate(stream, ListenerState(std::move(supported)));
}

}  // namespace p2p::multistream
