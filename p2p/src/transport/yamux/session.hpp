// The Yamux session without I/O: bytes read from the connection go in through receive(), the
// owner's stream operations go in through the other calls, and everything to send comes out as
// one queue of encoded frames (take_output()). The owner writes that queue to the connection and
// wakes the waiters of the streams that take_changed() names. A large write may be framed where
// it lies (write_lent) and a waiting reader may lend its buffer (lend), so that the payload is
// not copied through the session's own buffers.
//
// Limits (Config): at most 512 streams; every stream starts with a 256 KiB receive window that
// grows (doubling, up to 16 MiB) when the remote keeps exhausting it while we keep reading, as
// long as all windows together stay within 1 GiB; outgoing data frames carry at most 16384
// bytes. Unread data per stream never exceeds its window, so memory stays bounded.
//
// A protocol violation (unknown frame type or version, a frame for a stream never opened, data
// beyond the receive window, a window overflow, a bad stream id) ends the session: a GoAway with
// the protocol-error code is queued and error() tells the reason. An inbound stream beyond the
// limit is refused with a reset; the session goes on.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "p2p/core/error.hpp"
#include "transport/yamux/error.hpp"
#include "transport/yamux/frame.hpp"
#include "transport/yamux/output_queue.hpp"
#include "transport/yamux/receive_buffer.hpp"

namespace p2p::yamux {

struct Config {
    std::size_t max_streams = 512;                           // open streams per connection
    std::uint64_t max_connection_receive_window = 1u << 30;  // all receive windows together
    std::uint32_t max_stream_receive_window = 16u << 20;     // one stream's window at most
    std::uint32_t split_send_size = 16384;                   // payload bytes per Data frame
};

// The dialer of the connection is the client (odd stream ids), the listener the server (even).
enum class Role { Client, Server };

class Session {
  public:
    explicit Session(Role role, Config config = {});

    // ---- input from the connection
    // Takes bytes in any split. Does nothing once the session has ended.
    void receive(ByteSpan bytes);
    // The connection ended under us: EOF (Errc::connection_closed) or an I/O error.
    void connection_lost(std::error_code error);

    // ---- the owner's operations
    // A new outbound stream (its SYN is queued). Errc::connection_closed once the session ended
    // or either side went away; Errc::too_many_streams at the stream limit.
    Result<StreamId> open_stream();
    // The next inbound stream not yet taken.
    std::optional<StreamId> accept_stream();
    // Queues as much of `data` as the stream's send window allows, in frames of at most
    // split_send_size; returns how many bytes were taken (0 when the window is closed).
    std::size_t write(StreamId id, ByteSpan data);
    // As write(), but the frames refer to `data` instead of copying it: the caller keeps those
    // bytes unchanged until the output holding them has been taken and written.
    std::size_t write_lent(StreamId id, ByteSpan data);
    // Moves unread bytes into `out` and grants the remote more window as the reader advances.
    std::size_t read(StreamId id, MutableByteSpan out);
    // The reader of `id` waits with `buffer`: until end_loan(), data arriving while nothing is
    // unread goes straight into it instead of into the stream's own buffer. A reset drops what
    // it holds, as it drops unread bytes.
    void lend(StreamId id, MutableByteSpan buffer);
    // Ends the loan: how many bytes went into the buffer, which now count as read.
    std::size_t end_loan(StreamId id);
    // Half-close (FIN).
    void close_stream(StreamId id);
    // Reset (RST): both directions end at once.
    void reset_stream(StreamId id);
    // The owner dropped its handle: a stream neither side finished is reset, one the remote
    // finished is closed; its slot is freed once both directions are over.
    void release_stream(StreamId id);
    // Queues a Ping with `opaque`; last_pong() reports the answer.
    void ping(std::uint32_t opaque);
    // Queues a GoAway (normal termination) and ends the session with Errc::connection_closed.
    void close();

    // ---- state
    struct StreamState {
        std::size_t readable = 0;  // unread bytes
        std::uint32_t send_window = 0;
        bool remote_finished = false;  // the remote sent FIN: reads end after `readable`
        bool local_closed = false;     // we sent FIN
        std::error_code error;         // stream_reset, or the session's error once it ended
    };
    // The state of a stream the owner holds (Errc::stream_closed error for an unknown id).
    StreamState stream(StreamId id) const;
    std::size_t stream_count() const { return streams_.size(); }
    // Inbound streams waiting for accept_stream().
    std::size_t pending_inbound() const { return inbound_.size(); }
    std::uint32_t receive_window(StreamId id) const;
    bool ended() const { return static_cast<bool>(error_); }
    // Why the session ended: connection_closed for an orderly end, else the reason.
    std::error_code error() const { return error_; }
    std::optional<std::uint32_t> last_pong() const { return last_pong_; }

    // ---- output
    // Encoded frames, in order, waiting to be written.
    std::size_t output_size() const { return output_.size(); }
    // Moves all waiting output into `into` (whose old contents are dropped; its capacity is
    // reused for the next output), copying what write_lent() queued.
    void take_output(Bytes& into) { output_.take(into); }
    // Moves all waiting output into `into` as pieces to write in order, without copying.
    void take_output(OutputQueue::Taken& into) { output_.take(into); }
    // Streams whose readable bytes, window or end changed since the last call.
    std::vector<StreamId> take_changed();

  private:
    struct Stream {
        std::uint32_t send_window = initial_window;
        std::uint32_t receive_window = initial_window;  // size of the window we grant
        std::uint32_t receive_credit = initial_window;  // what the remote may still send
        std::uint32_t unacknowledged = 0;               // read but not yet granted back
        bool credit_exhausted = false;                  // the remote used up the window
        ReceiveBuffer buffer;
        MutableByteSpan loan;         // a waiting reader's buffer
        std::size_t loan_filled = 0;  // bytes of it filled
        bool remote_finished = false;
        bool local_closed = false;
        bool reset = false;
        bool released = false;
        bool changed = false;
    };

    std::size_t queue_data(StreamId id, ByteSpan data, bool lent);
    void handle_header(const Header& header);
    void handle_stream_frame(const Header& header);
    void open_inbound(const Header& header);
    bool formerly_open(StreamId id) const;
    void finish_payload();
    void queue(FrameType type, std::uint16_t flags, StreamId id, std::uint32_t length);
    void grant_window(StreamId id, Stream& stream);
    void mark(StreamId id, Stream& stream);
    static void drop_unread(Stream& stream);
    void maybe_remove(StreamId id);
    void violation(Error error);
    void end(std::error_code error);
    bool is_local(StreamId id) const { return (id % 2 == 1) == (role_ == Role::Client); }

    Role role_;
    Config config_;
    std::unordered_map<StreamId, Stream> streams_;
    std::deque<StreamId> inbound_;  // opened by the remote, not yet accepted
    std::vector<StreamId> changed_;
    StreamId next_local_id_;
    StreamId last_remote_id_ = 0;
    std::uint64_t window_budget_used_ = 0;  // sum of all streams' receive windows
    bool local_go_away_ = false;
    bool remote_go_away_ = false;
    std::error_code error_;
    std::optional<std::uint32_t> last_pong_;
    OutputQueue output_;

    // Parsing state across receive() calls.
    std::uint8_t header_bytes_[header_size];
    std::size_t header_have_ = 0;
    std::uint32_t payload_left_ = 0;  // Data payload bytes still to come
    StreamId payload_stream_ = 0;     // 0: the payload is discarded
    bool payload_fin_ = false;        // the Data frame also carried FIN
};

}  // namespace p2p::yamux
