// The stream interface: opening and accepting streams, reading and writing them, their ends,
// and the buffers and flow-control credit behind them.
#include "transport/quic/connection.hpp"

#include <algorithm>
#include <cstring>

#include "transport/quic/quic_error.hpp"

namespace p2p::quic {
namespace {

// A write is taken in once the stream buffers less than this; beyond, the writer waits for
// the peer's acknowledgements (which follow its flow-control credit).
constexpr std::size_t send_buffer_limit = 4 * 1024 * 1024;

}  // namespace

StreamState* Connection::find(std::int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
}

// Returns flow-control credit for bytes the user consumed or gave up. A stream already closed in
// ngtcp2 has no window left to extend, but its bytes still count against the connection's: 1000
// such bytes raise only the connection offset.
void Connection::credit(StreamState& stream, std::size_t consumed) {
    if (consumed == 0 || !conn_ || ended()) return;
    if (!stream.closed_in_ngtcp2) ngtcp2_conn_extend_max_stream_offset(conn_, stream.id, consumed);
    ngtcp2_conn_extend_max_offset(conn_, consumed);
}

void Connection::take_in(StreamState& stream, ByteSpan data) {
    // Bytes may go straight into the reader's buffer only while nothing is queued ahead of them,
    // or they would overtake older data. With a 100-byte target already holding 60, 70 new bytes
    // split into 40 copied there and 30 appended to received.
    if (stream.reader.pending() && stream.received.size() == 0) {
        const std::size_t n = std::min(data.size(), stream.read_target.size() - stream.read_filled);
        std::memcpy(stream.read_target.data() + stream.read_filled, data.data(), n);
        stream.read_filled += n;
        data = data.subspan(n);
    }
    if (!data.empty()) stream.received.append(data);
}

std::size_t Connection::undelivered(const StreamState& stream) {
    // These bytes sit in the reader's buffer but have not been credited yet; deliver() does that
    // when it completes the read.
    return stream.reader.pending() ? stream.read_filled : 0;
}

// Hands what arrived (or the end of the stream) to a waiting reader.
void Connection::deliver(StreamState& stream) {
    stream.delivery_due = false;
    if (!stream.reader.pending()) return;
    std::size_t n = stream.read_filled;
    if (stream.received.size() > 0) n += stream.received.take(stream.read_target.subspan(n));
    // Data goes before the end of the stream: if both have arrived, this read gets the bytes and
    // the next one gets 0. With neither, the reader keeps waiting.
    if (n > 0) {
        stream.read_filled = 0;
        credit(stream, n);
        stream.reader.complete(n);
    } else if (stream.fin_received) {
        stream.reader.complete(std::size_t{0});
    }
}

void Connection::deliver_due() {
    // The list is swapped out first, so an id added during a delivery waits for the next pass. Ids
    // are looked up again because a stream may have left the map meanwhile.
    for (const std::int64_t id : std::exchange(delivery_due_, {})) {
        if (StreamState* stream = find(id)) deliver(*stream);
    }
}

// Moves more of a pending write into the send buffer as acknowledgements free room.
void Connection::refill(StreamState& stream) {
    if (!stream.writer.pending()) return;
    // With 3 MiB buffered, a 5 MiB write moves in 1 MiB and leaves 4 MiB in write_rest for later
    // calls.
    if (stream.sending.size() < send_buffer_limit && !stream.write_rest.empty()) {
        const std::size_t n =
            std::min(send_buffer_limit - stream.sending.size(), stream.write_rest.size());
        stream.sending.append(stream.write_rest.first(n));
        stream.write_rest = stream.write_rest.subspan(n);
        mark_writable(stream);
    }
    // The write completes once all of it is in the send buffer, not when the peer has acknowledged
    // it. An empty write therefore completes at once.
    if (stream.write_rest.empty()) stream.writer.complete({});
}

void Connection::mark_writable(StreamState& stream) {
    if (stream.closed_in_ngtcp2 || stream.local_reset || stream.write_failed || stream.data_blocked)
        return;
    // A requested end that has not been sent qualifies by itself, so closing a stream with no data
    // left still gets its FIN out.
    if (stream.sent_offset < stream.sending.end_offset() ||
        (stream.fin_requested && !stream.fin_sent))
        writable_.insert(stream.id);
}

StreamState* Connection::next_writable() {
    while (!writable_.empty()) {
        // Round robin by stream id: with 0, 4 and 8 writable and the cursor at 4, the next is 8,
        // then the search wraps to 0. A returned stream stays in the set for its next turn.
        auto it = writable_.upper_bound(write_cursor_);
        if (it == writable_.end()) it = writable_.begin();
        const std::int64_t id = *it;
        StreamState* stream = find(id);
        if (stream && !stream->closed_in_ngtcp2 && !stream->local_reset && !stream->write_failed &&
            !stream->data_blocked &&
            (stream->sent_offset < stream->sending.end_offset() ||
             (stream->fin_requested && !stream->fin_sent))) {
            write_cursor_ = id;
            return stream;
        }
        // Entries that no longer qualify are removed here. flush() relies on this: it marks a
        // stream blocked or failed and loops, and the stream then drops out.
        writable_.erase(it);
    }
    return nullptr;
}

void Connection::serve_open_waiters() {
    if (!streams_unblocked_) return;
    streams_unblocked_ = false;
    // ended() is checked each time round because an opener's callback may close the connection.
    while (!openers_.empty() && !ended()) {
        std::int64_t id = -1;
        if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) break;
        auto stream = std::make_shared<StreamState>(id, false);
        streams_.emplace(id, stream);
        // Taken out of the queue before it is called, since the callback may itself call
        // open_stream() and change openers_.
        auto opener = std::move(openers_.front());
        openers_.erase(openers_.begin());
        opener(std::move(stream));
    }
}

// A dial asks once its first packet is out; by then the remote may have completed the
// handshake and closed the connection. Asked before, the answer was a success: asked after, it is
// too, so that what a dial gets does not depend on how soon its coroutine ran.
void Connection::wait_established(Completion<Result<void>> done) {
    if (handshake_succeeded_) return done({});
    if (cause_) return done(fail(cause_));
    established_.wait(std::move(done));
}

void Connection::open_stream(Completion<Result<std::shared_ptr<StreamState>>> done) {
    if (cause_) return done(fail(Errc::connection_closed));
    // A new request tries at once only when nobody is waiting, so it cannot overtake earlier ones.
    // When the peer's stream limit blocks it, it joins the queue for serve_open_waiters().
    if (openers_.empty()) {
        std::int64_t id = -1;
        const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
        if (rv == 0) {
            auto stream = std::make_shared<StreamState>(id, false);
            streams_.emplace(id, stream);
            return done(std::move(stream));
        }
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) return done(fail(library_error(rv)));
    }
    openers_.push_back(std::move(done));
}

void Connection::accept_stream(Completion<Result<std::shared_ptr<StreamState>>> done) {
    if (!inbound_.empty()) {
        auto stream = std::move(inbound_.front());
        inbound_.erase(inbound_.begin());
        return done(std::move(stream));
    }
    if (cause_) return done(fail(cause_));
    // Only one accept can wait at a time; a second one fails and leaves the first in place.
    if (acceptor_.pending()) return done(fail(Errc::protocol_violation));
    acceptor_.wait(std::move(done));
}

void Connection::read(StreamState& stream, MutableByteSpan buffer,
                      Completion<Result<std::size_t>> done) {
    if (stream.reset_received || stream.local_reset) return done(fail(Errc::stream_reset));
    // Buffered bytes come before the end of the stream and before a closed connection, so neither
    // hides data that already arrived.
    if (stream.received.size() > 0) {
        const std::size_t n = stream.received.take(buffer);
        credit(stream, n);
        // Sends the window updates that the credit just made possible.
        flush();
        return done(n);
    }
    if (stream.fin_received) return done(std::size_t{0});
    if (cause_ || stream.closed_in_ngtcp2) return done(fail(Errc::connection_closed));
    // The buffer must stay valid until done runs, because take_in() writes into it directly.
    stream.read_target = buffer;
    stream.read_filled = 0;
    stream.reader.wait(std::move(done));
}

void Connection::write(StreamState& stream, ByteSpan data, Completion<Result<void>> done) {
    if (stream.local_reset || stream.write_failed) return done(fail(Errc::stream_reset));
    if (stream.fin_requested) return done(fail(Errc::stream_closed));
    if (cause_ || stream.closed_in_ngtcp2) return done(fail(Errc::connection_closed));
    stream.write_rest = data;
    // The writer must be waiting before refill(), which does nothing without one. data must
    // outlive the write, as write_rest refers to the part not yet buffered.
    stream.writer.wait(std::move(done));
    refill(stream);
    flush();
}

Result<void> Connection::close_stream(StreamState& stream) {
    if (stream.local_reset || stream.write_failed) return fail(Errc::stream_reset);
    if (stream.fin_requested) return {};
    if (cause_) return fail(Errc::connection_closed);
    stream.fin_requested = true;
    mark_writable(stream);
    flush();
    return {};
}

void Connection::reset_stream(StreamState& stream) {
    if (stream.local_reset) return;
    stream.local_reset = true;
    // Must precede the clearing of received and the reader's completion, since undelivered()
    // returns 0 once no read is pending. With 300 bytes queued and 200 in the reader's buffer, 500
    // are credited.
    credit(stream, stream.received.size() + undelivered(stream));
    stream.received = RecvBuffer();
    stream.write_rest = {};
    stream.reader.complete(fail(Errc::stream_reset));
    stream.writer.complete(fail(Errc::stream_reset));
    writable_.erase(stream.id);
    if (!stream.closed_in_ngtcp2 && !ended()) {
        ngtcp2_conn_shutdown_stream(conn_, stream.id, 0);
        flush();
    }
}

// The handle is gone: whatever was not finished is abandoned, so the peer is not left waiting.
void Connection::drop_stream(StreamState& stream) {
    stream.handle_dropped = true;
    // Without a requested FIN the whole stream is reset. After one, the buffered data and FIN may
    // still go out, and only the receiving side is stopped, if the peer could still be sending.
    if (!stream.fin_requested && !stream.local_reset) {
        reset_stream(stream);
        return;
    }
    credit(stream, stream.received.size());
    stream.received = RecvBuffer();
    if (!stream.closed_in_ngtcp2 && !ended() && !stream.fin_received && !stream.reset_received &&
        !stream.local_reset) {
        ngtcp2_conn_shutdown_stream_read(conn_, stream.id, 0);
        flush();
    }
}

}  // namespace p2p::quic
