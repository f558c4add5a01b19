// Datagrams in (receive) and out (flush: ngtcp2's packets, batched for segmentation offload).
#include "transport/quic/connection.hpp"

#include <cstring>

#include "transport/quic/address.hpp"
#include "transport/quic/endpoint.hpp"
#include "transport/quic/pacing.hpp"
#include "transport/quic/quic_error.hpp"

namespace p2p::quic {
namespace {

// Packets sent with one system call (UDP generic segmentation offload).
constexpr std::size_t max_batch_segments = 32;
// How often a closing connection answers the remote's packets with its CONNECTION_CLOSE.
constexpr int max_close_resends = 8;

}  // namespace

void Connection::receive(const asio::ip::udp::endpoint& from, ByteSpan datagram,
                         std::uint64_t now) {
    switch (phase_) {
        case Phase::gone:
        case Phase::draining:
            return;
        case Phase::closing:
            if (!close_packet_.empty() && close_resends_ < max_close_resends) {
                ++close_resends_;
                const ngtcp2_path p = path();
                endpoint_->send(p.remote, close_packet_.data(), close_packet_.size(), 0, nullptr);
            }
            return;
        case Phase::handshake:
        case Phase::established:
            break;
    }
    ngtcp2_sockaddr_union from_addr;
    ngtcp2_socklen from_len;
    copy_address(from, from_addr, from_len);
    const ngtcp2_path p{{&local_addr_.sa, local_len_}, {&from_addr.sa, from_len}, nullptr};
    const ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn_, &p, &pi, datagram.data(), datagram.size(), now);
    if (rv != 0) {
        handle_read_error(rv);
        return;
    }
    if (server_ && session_ && phase_ == Phase::established) release_tls();
    serve_open_waiters();
}

void Connection::flush() {
    deliver_due();
    if (phase_ != Phase::handshake && phase_ != Phase::established) return;
    auto keep = shared_from_this();
    if (endpoint_->blocked()) {
        endpoint_->wait_writable(keep);
        return;
    }
    // Packets of one size to one destination go out together as one GSO batch.
    std::uint8_t batch[max_batch_segments * max_packet_size];
    std::size_t batch_size = 0, segment = 0, segments = 0;
    ngtcp2_sockaddr_union batch_to;
    ngtcp2_socklen batch_to_len = 0;
    const auto send_batch = [&]() -> bool {
        if (batch_size == 0) return true;
        const ngtcp2_addr to{&batch_to.sa, batch_to_len};
        const bool sent = endpoint_->send(to, batch, batch_size, segment, keep);
        batch_size = segments = 0;
        return sent;
    };
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const std::uint64_t now = now_ns();
    // One turn writes what the pacer allows at once (with what it accrued while the turn was
    // late); the timer (ngtcp2's expiry includes the pacing deadline) brings the next turn.
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    const std::size_t quantum =
        turn_packets(ngtcp2_conn_get_send_quantum(conn_), stat.pacing_rate,
                     last_turn_ == 0 || now < last_turn_ ? 0 : now - last_turn_,
                     ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
    std::size_t written = 0;
    bool blocked = false;
    for (;;) {
        StreamState* stream = next_writable();
        std::int64_t stream_id = -1;
        ngtcp2_vec vectors[16];
        std::size_t count = 0;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
        if (stream) {
            flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            stream_id = stream->id;
            count = stream->sending.vectors(stream->sent_offset, vectors, std::size(vectors));
            std::uint64_t covered = stream->sent_offset;
            for (std::size_t i = 0; i < count; ++i) covered += vectors[i].len;
            if (stream->fin_requested && covered == stream->sending.end_offset())
                flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        std::uint8_t* packet = batch + batch_size;
        ngtcp2_ssize accepted = -1;
        const ngtcp2_ssize n =
            ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, packet, max_packet_size, &accepted,
                                      flags, stream_id, vectors, count, now);
        const auto account = [&] {
            if (!stream || accepted < 0) return;
            stream->sent_offset += static_cast<std::uint64_t>(accepted);
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) &&
                stream->sent_offset == stream->sending.end_offset())
                stream->fin_sent = true;
        };
        if (n < 0) {
            switch (n) {
                case NGTCP2_ERR_WRITE_MORE:
                    account();
                    continue;
                case NGTCP2_ERR_STREAM_DATA_BLOCKED:
                    stream->data_blocked = true;
                    continue;
                case NGTCP2_ERR_STREAM_SHUT_WR:
                case NGTCP2_ERR_STREAM_NOT_FOUND:
                    stream->write_failed = true;
                    stream->write_rest = {};
                    stream->writer.complete(fail(Errc::stream_reset));
                    continue;
                default:
                    send_batch();
                    fail_with_close(static_cast<int>(n), library_error(static_cast<int>(n)));
                    return;
            }
        }
        account();
        if (n == 0) break;
        ++written;
        const auto size = static_cast<std::size_t>(n);
        const bool same_destination =
            batch_size > 0 && ps.path.remote.addrlen == batch_to_len &&
            std::memcmp(ps.path.remote.addr, &batch_to, batch_to_len) == 0;
        if (batch_size > 0 && (!same_destination || size > segment)) {
            // It cannot join the batch: send the batch, then start a new one with it.
            std::uint8_t held[max_packet_size];
            std::memcpy(held, packet, size);
            if (!send_batch()) {
                blocked = true;
                endpoint_->send(ps.path.remote, held, size, 0, keep);
                break;
            }
            std::memcpy(batch, held, size);
        }
        if (batch_size == 0) {
            segment = size;
            std::memcpy(&batch_to, ps.path.remote.addr, ps.path.remote.addrlen);
            batch_to_len = ps.path.remote.addrlen;
        }
        batch_size += size;
        ++segments;
        // A shorter packet ends a batch; so does a full one.
        if ((size < segment || segments == max_batch_segments) && !send_batch()) {
            blocked = true;
            break;
        }
        if (written == quantum) break;
    }
    if (!blocked) send_batch();
    // Pacing starts with the first RTT sample of an established connection: paced by the
    // initial RTT guess (333 ms), the handshake's few packets would wait tens of milliseconds.
    if (written > 0 && ngtcp2_conn_get_handshake_completed(conn_)) {
        ngtcp2_conn_update_pkt_tx_time(conn_, now);
        last_turn_ = now;
    }
    arm_timer();
}

}  // namespace p2p::quic
