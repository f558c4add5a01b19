/*
 * Builds and reads the messages with which two peers agree on a protocol, and keeps the state of
 * each side. Both sides open with start() and then feed each received message to on_message(),
 * which returns a Step holding bytes to send, an agreed protocol, both or neither. The first
 * message must be the protocol_id header. No I/O is done here.
 */
#include "p2p/core/multistream.hpp"

#include <algorithm>

#include "p2p/core/varint.hpp"

namespace p2p::multistream {
namespace {

void append_message(Bytes& out, std::string_view text) {
    // The length counts the newline too: "na" is sent as 3, 'n', 'a', '\n'.
    append_varint(out, text.size() + 1);
    const ByteSpan bytes = as_bytes(text);
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.push_back('\n');
}

}  // namespace

Bytes encode_message(std::string_view text) {
    Bytes out;
    append_message(out, text);
    return out;
}

// Expects the length prefix to be gone already. The view points into `payload`, which must outlive
// it.
Result<std::string_view> decode_message(ByteSpan payload) {
    if (payload.empty() || payload.back() != '\n') return fail(Errc::protocol_violation);
    return std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size() - 1);
}

Bytes encode_list(std::span<const std::string> protocols) {
    Bytes body;
    // Each name is a complete message with its own length, nested in one outer frame whose closing
    // newline is added below.
    for (const auto& protocol : protocols) append_message(body, protocol);
    body.push_back('\n');
    Bytes out;
    append_frame(out, body);
    return out;
}

DialerState::DialerState(std::vector<std::string> protocols) : protocols_(std::move(protocols)) {}

Bytes DialerState::start() const {
    Bytes out = encode_message(protocol_id);
    // The first proposal goes out with the header, without waiting for the listener's own header.
    if (!protocols_.empty()) append_message(out, protocols_.front());
    return out;
}

Result<Step> DialerState::on_message(std::string_view message) {
    if (!header_seen_) {
        if (message != protocol_id) return fail(Errc::protocol_violation);
        header_seen_ = true;
        // With nothing to propose there is nothing to wait for.
        if (protocols_.empty()) return fail(Errc::protocol_not_supported);
        return Step{};
    }
    if (current_ >= protocols_.size()) return fail(Errc::protocol_not_supported);
    // The listener accepts a proposal by echoing it.
    if (message == protocols_[current_]) return Step{{}, protocols_[current_]};
    if (message != not_available) return fail(Errc::protocol_violation);
    // A refusal moves on to the next proposal, in order of preference, until none is left.
    if (++current_ == protocols_.size()) return fail(Errc::protocol_not_supported);
    return Step{encode_message(protocols_[current_]), std::nullopt};
}

ListenerState::ListenerState(std::vector<std::string> supported)
    : supported_(std::move(supported)) {}

Bytes ListenerState::start() const {
    return encode_message(protocol_id);
}

Result<Step> ListenerState::on_message(std::string_view message) {
    if (!header_seen_) {
        if (message != protocol_id) return fail(Errc::protocol_violation);
        header_seen_ = true;
        return Step{};
    }
    // List requests count towards the limit as well, so a dialer cannot keep the negotiation going
    // forever.
    if (++proposals_ > max_proposals) return fail(Errc::protocol_violation);
    if (message == list_request) return Step{encode_list(supported_), std::nullopt};
    if (std::ranges::find(supported_, message) != supported_.end()) {
        return Step{encode_message(message), std::string(message)};
    }
    return Step{encode_message(not_available), std::nullopt};
}

}  // namespace p2p::multistream
