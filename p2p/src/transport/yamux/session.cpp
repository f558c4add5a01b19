/*
 * Turns incoming bytes into stream state and stream operations into queued frames, without I/O or
 * locks. receive() gathers a header, handle_header() acts on it, and a Data payload then goes to a
 * lent buffer, the stream's own buffer or nowhere before finish_payload() applies a FIN. Reading
 * pays window back through grant_window(); writing spends send_window in queue_data(). mark()
 * collects the streams whose waiters need waking. Once error_ is set, queue() adds nothing more,
 * while data already received stays readable. A stream leaves the map only in maybe_remove(),
 * after its owner has released it.
 */
#include "transport/yamux/session.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "transport/yamux/error.hpp"

namespace p2p::yamux {

Session::Session(Role role, Config config)
    : role_(role), config_(config), next_local_id_(role == Role::Client ? 1 : 2) {}

// ---- input

void Session::receive(ByteSpan bytes) {
    while (!bytes.empty() && !ended()) {
        // A frame's payload must be used up before the next header is parsed; payload_left_
        // carries the rest over to the next call. For 100 payload bytes arriving as 60 and 40, the
        // first call leaves 40 and the second runs finish_payload().
        if (payload_left_ > 0) {
            const std::size_t n = std::min<std::size_t>(payload_left_, bytes.size());
            if (auto it = streams_.find(payload_stream_);
                payload_stream_ != 0 && it != streams_.end()) {
                Stream& stream = it->second;
                if (stream.released) {
                    // Nobody reads any more: the data counts as read at once.
                    stream.unacknowledged += static_cast<std::uint32_t>(n);
                    grant_window(payload_stream_, stream);
                } else {
                    ByteSpan payload = bytes.first(n);
                    // The loan is used only while the buffer is empty, since otherwise new bytes
                    // would overtake older unread ones. With 100 bytes of loan left and 150
                    // arriving, 100 go to the reader and 50 to the buffer.
                    if (stream.buffer.size() == 0 && stream.loan_filled < stream.loan.size()) {
                        const std::size_t direct =
                            std::min(payload.size(), stream.loan.size() - stream.loan_filled);
                        std::memcpy(stream.loan.data() + stream.loan_filled, payload.data(),
                                    direct);
                        stream.loan_filled += direct;
                        payload = payload.subspan(direct);
                    }
                    stream.buffer.append(payload);
                    mark(payload_stream_, stream);
                }
            }
            payload_left_ -= static_cast<std::uint32_t>(n);
            bytes = bytes.subspan(n);
            if (payload_left_ == 0) finish_payload();
            continue;
        }
        const std::size_t n = std::min(header_size - header_have_, bytes.size());
        std::memcpy(header_bytes_ + header_have_, bytes.data(), n);
        header_have_ += n;
        bytes = bytes.subspan(n);
        if (header_have_ < header_size) break;
        header_have_ = 0;
        auto header = decode_header(ByteSpan(header_bytes_, header_size));
        if (!header) {
            violation(static_cast<Error>(header.error().value()));
            break;
        }
        handle_header(*header);
    }
}

void Session::connection_lost(std::error_code error) {
    end(error);
}

void Session::handle_header(const Header& header) {
    switch (header.type) {
        case FrameType::Ping:
            if (header.has(flag::syn)) {
                queue(FrameType::Ping, flag::ack, 0, header.length);
            } else if (header.has(flag::ack)) {
                last_pong_ = header.length;
            }
            return;
        case FrameType::GoAway:
            // A normal GoAway only stops open_stream() here; streams already open carry on.
            if (header.length == static_cast<std::uint32_t>(GoAwayCode::Normal)) {
                remote_go_away_ = true;
            } else if (header.length == static_cast<std::uint32_t>(GoAwayCode::ProtocolError)) {
                end(Error::remote_protocol_error);
            } else {
                end(Error::remote_internal_error);
            }
            return;
        case FrameType::Data:
        case FrameType::WindowUpdate:
            handle_stream_frame(header);
            return;
    }
}

// Ids rise on both sides, so one comparison tells past from future: a client whose next_local_id_
// is 5 has opened 1 and 3.
bool Session::formerly_open(StreamId id) const {
    return is_local(id) ? id < next_local_id_ : id <= last_remote_id_;
}

void Session::handle_stream_frame(const Header& header) {
    const StreamId id = header.stream_id;
    const bool data = header.type == FrameType::Data;
    if (id == 0) return violation(Error::invalid_stream_id);
    if (header.has(flag::syn)) {
        // A new remote id must have the remote's parity and be higher than the last one, so an id
        // is never used twice.
        if (is_local(id) || id <= last_remote_id_) return violation(Error::invalid_stream_id);
        // If this refuses the stream, the lookup below finds nothing, formerly_open() accepts the
        // id, and a payload on the same frame is skipped.
        open_inbound(header);
    }
    auto it = streams_.find(id);
    if (it == streams_.end()) {
        if (!formerly_open(id)) return violation(Error::unknown_stream);
        // A stream that is over here (or was refused): its late frames are dropped.
        if (data) {
            payload_left_ = header.length;
            payload_stream_ = 0;
            payload_fin_ = false;
        }
        return;
    }
    Stream& stream = it->second;
    if (data) {
        // The whole frame is charged when its header arrives, before its payload, which is what
        // keeps unread data within the window.
        if (header.length > stream.receive_credit) return violation(Error::window_exceeded);
        stream.receive_credit -= header.length;
        if (stream.receive_credit == 0) stream.credit_exhausted = true;
    }
    if (header.has(flag::rst)) {
        stream.reset = true;
        drop_unread(stream);
        mark(id, stream);
        if (data) {
            // The payload still follows on the connection and has to be skipped, or its bytes
            // would be parsed as the next header.
            payload_left_ = header.length;
            payload_stream_ = 0;
            payload_fin_ = false;
        }
        maybe_remove(id);
        return;
    }
    if (!data) {
        if (std::uint64_t{stream.send_window} + header.length >
            std::numeric_limits<std::uint32_t>::max())
            return violation(Error::send_window_overflow);
        stream.send_window += header.length;
        if (header.length > 0) mark(id, stream);
        payload_stream_ = id;
        payload_fin_ = header.has(flag::fin);
        finish_payload();
        return;
    }
    payload_stream_ = id;
    payload_fin_ = header.has(flag::fin);
    if (stream.remote_finished || stream.reset) {
        // Data after the remote's FIN, or on a stream we reset: dropped, and the stream ends.
        payload_stream_ = 0;
        payload_fin_ = false;
        // This may erase the stream if it was released, so `stream` must not be used afterwards.
        if (!stream.reset) reset_stream(id);
    }
    payload_left_ = header.length;
    if (payload_left_ == 0) finish_payload();
}

// Applies a FIN only once the frame's last payload byte has been handled, so a reader that sees
// remote_finished can count on `readable` being final. Both fields are reset first, ready for the
// next frame.
void Session::finish_payload() {
    const StreamId id = std::exchange(payload_stream_, 0);
    if (!std::exchange(payload_fin_, false) || id == 0) return;
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    it->second.remote_finished = true;
    mark(id, it->second);
    maybe_remove(id);
}

void Session::open_inbound(const Header& header) {
    const StreamId id = header.stream_id;
    last_remote_id_ = id;
    if (local_go_away_ || streams_.size() >= config_.max_streams) {
        // Refused: the remote sees a reset; the id now counts as over, so its frames are dropped.
        queue(FrameType::WindowUpdate, flag::rst, id, 0);
        return;
    }
    streams_.emplace(id, Stream{});
    window_budget_used_ += initial_window;
    inbound_.push_back(id);
    queue(FrameType::WindowUpdate, flag::ack, id, 0);
}

// ---- the owner's operations

Result<StreamId> Session::open_stream() {
    if (ended() || local_go_away_ || remote_go_away_) return fail(Errc::connection_closed);
    if (streams_.size() >= config_.max_streams ||
        next_local_id_ > std::numeric_limits<StreamId>::max() - 2)
        return fail(Errc::too_many_streams);
    const StreamId id = next_local_id_;
    next_local_id_ += 2;
    streams_.emplace(id, Stream{});
    window_budget_used_ += initial_window;
    queue(FrameType::WindowUpdate, flag::syn, id, 0);
    return id;
}

std::optional<StreamId> Session::accept_stream() {
    if (ended() || inbound_.empty()) return {};
    const StreamId id = inbound_.front();
    inbound_.pop_front();
    return id;
}

std::size_t Session::write(StreamId id, ByteSpan data) {
    return queue_data(id, data, false);
}

std::size_t Session::write_lent(StreamId id, ByteSpan data) {
    return queue_data(id, data, true);
}

std::size_t Session::queue_data(StreamId id, ByteSpan data, bool lent) {
    auto it = streams_.find(id);
    if (ended() || it == streams_.end()) return 0;
    Stream& stream = it->second;
    if (stream.reset || stream.local_closed) return 0;
    const std::size_t n = std::min<std::size_t>(data.size(), stream.send_window);
    // Rounds up to whole frames: 40000 bytes at a split size of 16384 need 3 headers, for payloads
    // of 16384, 16384 and 7232. split_send_size must not be 0.
    const std::size_t frames = (n + config_.split_send_size - 1) / config_.split_send_size;
    output_.reserve_owned(frames * header_size + (lent ? 0 : n));
    for (std::size_t at = 0; at < n;) {
        const std::size_t chunk = std::min<std::size_t>(n - at, config_.split_send_size);
        output_.append({FrameType::Data, 0, id, static_cast<std::uint32_t>(chunk)});
        if (lent)
            output_.append_lent(data.subspan(at, chunk));
        else
            output_.append_copy(data.subspan(at, chunk));
        at += chunk;
    }
    stream.send_window -= static_cast<std::uint32_t>(n);
    return n;
}

std::size_t Session::read(StreamId id, MutableByteSpan out) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return 0;
    Stream& stream = it->second;
    const std::size_t n = stream.buffer.read(out);
    stream.unacknowledged += static_cast<std::uint32_t>(n);
    grant_window(id, stream);
    return n;
}

void Session::lend(StreamId id, MutableByteSpan buffer) {
    if (auto it = streams_.find(id); it != streams_.end()) {
        it->second.loan = buffer;
        it->second.loan_filled = 0;
    }
}

std::size_t Session::end_loan(StreamId id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return 0;
    Stream& stream = it->second;
    // A reset in the meantime has set loan_filled to 0, so the reader then gets 0. Window for lent
    // bytes is granted here and not on arrival, so a slow reader still holds the remote back.
    const std::size_t n = std::exchange(stream.loan_filled, 0);
    stream.loan = {};
    stream.unacknowledged += static_cast<std::uint32_t>(n);
    grant_window(id, stream);
    return n;
}

void Session::close_stream(StreamId id) {
    auto it = streams_.find(id);
    if (ended() || it == streams_.end()) return;
    Stream& stream = it->second;
    if (stream.reset || stream.local_closed) return;
    stream.local_closed = true;
    queue(FrameType::WindowUpdate, flag::fin, id, 0);
    maybe_remove(id);
}

void Session::reset_stream(StreamId id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    Stream& stream = it->second;
    if (stream.reset) return;
    // With FIN both sent and received, the stream is already over for the remote, so no RST is
    // sent.
    if (!(stream.local_closed && stream.remote_finished))
        queue(FrameType::WindowUpdate, flag::rst, id, 0);
    stream.reset = true;
    drop_unread(stream);
    mark(id, stream);
    maybe_remove(id);
}

void Session::release_stream(StreamId id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    Stream& stream = it->second;
    // Set first, because close_stream() and reset_stream() end in maybe_remove(), which keeps a
    // stream that isn't released.
    stream.released = true;
    if (!stream.reset && !stream.local_closed) {
        if (stream.remote_finished) {
            close_stream(id);
            return;
        }
        reset_stream(id);
        return;
    }
    // Closed by us, still open from the remote: what is unread and what comes later is dropped,
    // with window granted, until the remote's FIN or reset.
    stream.unacknowledged += static_cast<std::uint32_t>(stream.buffer.size() + stream.loan_filled);
    drop_unread(stream);
    grant_window(id, stream);
    maybe_remove(id);
}

void Session::ping(std::uint32_t opaque) {
    queue(FrameType::Ping, flag::syn, 0, opaque);
}

void Session::close() {
    if (ended()) return;
    // Must come before end(), after which queue() drops frames; the owner still has to write the
    // output out.
    queue(FrameType::GoAway, 0, 0, static_cast<std::uint32_t>(GoAwayCode::Normal));
    local_go_away_ = true;
    end(Errc::connection_closed);
}

// ---- state

Session::StreamState Session::stream(StreamId id) const {
    auto it = streams_.find(id);
    if (it == streams_.end())
        return StreamState{0, 0, false, false, make_error_code(Errc::stream_closed)};
    const Stream& stream = it->second;
    std::error_code error;
    if (stream.reset) {
        error = make_error_code(Errc::stream_reset);
    } else if (ended()) {
        error = error_;
    }
    return StreamState{stream.buffer.size(), stream.send_window, stream.remote_finished,
                       stream.local_closed, error};
}

std::uint32_t Session::receive_window(StreamId id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? 0 : it->second.receive_window;
}

std::vector<StreamId> Session::take_changed() {
    std::vector<StreamId> changed;
    changed.swap(changed_);
    // Clearing the flags lets later changes be listed again. An id may belong to a stream already
    // erased, for which stream() returns stream_closed.
    for (StreamId id : changed) {
        if (auto it = streams_.find(id); it != streams_.end()) it->second.changed = false;
    }
    return changed;
}

// ---- helpers

void Session::queue(FrameType type, std::uint16_t flags, StreamId id, std::uint32_t length) {
    if (ended()) return;
    output_.append({type, flags, id, length});
}

// Gives back what was read once it reaches half the window, which spares a WindowUpdate per small
// read: with a 256 KiB window the first goes out at 128 KiB. While a stream is receiving,
// receive_credit, unread bytes, payload still to arrive and unacknowledged add up to
// receive_window.
void Session::grant_window(StreamId id, Stream& stream) {
    if (stream.remote_finished || stream.reset || ended()) return;
    if (stream.unacknowledged < stream.receive_window / 2) return;
    // The remote ran out of window while we kept reading: the window, not the reader, limits
    // the stream, so it doubles, within the stream's and the connection's limits. Room for
    // the initial window of every stream that could still open stays reserved.
    std::uint32_t growth = 0;
    if (stream.credit_exhausted && stream.receive_window < config_.max_stream_receive_window) {
        growth = std::min(stream.receive_window,
                          config_.max_stream_receive_window - stream.receive_window);
        const std::size_t open = std::min(streams_.size(), config_.max_streams);
        // With 3 of 512 streams open, 509 initial windows stay set aside; if growth would cut into
        // them it is skipped altogether, not reduced.
        const std::uint64_t reserved = std::uint64_t{config_.max_streams - open} * initial_window;
        if (window_budget_used_ + growth + reserved > config_.max_connection_receive_window)
            growth = 0;
    }
    stream.receive_window += growth;
    window_budget_used_ += growth;
    // If the remote spent all 256 KiB and 128 KiB were read, delta is 128 + 256 = 384 KiB; with
    // the 128 KiB still unread that makes the new 512 KiB window.
    const std::uint32_t delta = stream.unacknowledged + growth;
    stream.receive_credit += delta;
    stream.unacknowledged = 0;
    stream.credit_exhausted = false;
    queue(FrameType::WindowUpdate, 0, id, delta);
}

void Session::drop_unread(Stream& stream) {
    stream.buffer.clear();
    stream.loan = {};
    stream.loan_filled = 0;
}

void Session::mark(StreamId id, Stream& stream) {
    if (stream.changed) return;
    stream.changed = true;
    changed_.push_back(id);
}

// Erases the stream and returns its window to the connection's budget when the owner has let go
// and both directions are over. References to the stream are invalid afterwards, so callers do
// this last.
void Session::maybe_remove(StreamId id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    const Stream& stream = it->second;
    if (!stream.released) return;
    if (!stream.reset && !(stream.local_closed && stream.remote_finished)) return;
    window_budget_used_ -= stream.receive_window;
    streams_.erase(it);
}

void Session::violation(Error error) {
    queue(FrameType::GoAway, 0, 0, static_cast<std::uint32_t>(GoAwayCode::ProtocolError));
    end(error);
}

// The first reason sticks, so a connection lost after close() doesn't replace it. Streams stay in
// the map and are all marked, so that their waiters wake and see the error.
void Session::end(std::error_code error) {
    if (ended()) return;
    error_ = error;
    for (auto& [id, stream] : streams_) mark(id, stream);
}

}  // namespace p2p::yamux
