// Errors, closing and draining, and the end of the connection.
#include "transport/quic/connection.hpp"

#include "transport/quic/endpoint.hpp"
#include "transport/quic/quic_error.hpp"

namespace p2p::quic {

// Each branch ends the connection: a close from the peer leads to draining, a dropped connection
// to an immediate finish(), and other errors to a CONNECTION_CLOSE packet followed by closing.
void Connection::handle_read_error(int rv) {
    switch (rv) {
        case NGTCP2_ERR_DRAINING: {
            ngtcp2_connection_close_error error;
            ngtcp2_conn_get_connection_close_error(conn_, &error);
            const bool application =
                error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
            // Code 0 is a close without an error, so users see connection_closed. For other codes,
            // the type tells remote_error whether the number is an application or a transport
            // code.
            enter_draining(error.error_code == 0 ? make_error_code(Errc::connection_closed)
                                                 : remote_error(error.error_code, application));
            return;
        }
        case NGTCP2_ERR_DROP_CONN:
            // No close packet goes out here. The cause is recorded before finish(), whose own
            // end_for_user() would otherwise report connection_closed even for a failed handshake.
            end_for_user(phase_ == Phase::handshake ? make_error_code(Errc::handshake_failed)
                                                    : make_error_code(Errc::connection_closed));
            finish();
            return;
        case NGTCP2_ERR_CRYPTO: {
            ngtcp2_connection_close_error error;
            ngtcp2_connection_close_error_default(&error);
            // The alert travels as a QUIC crypto error, 0x100 plus the alert number: alert 42
            // (0x2a) is sent as 0x12a.
            ngtcp2_connection_close_error_set_transport_error_tls_alert(
                &error, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
            send_close(error);
            enter_closing(binding_.failure ? binding_.failure
                                           : make_error_code(Errc::handshake_failed));
            return;
        }
        default:
            fail_with_close(rv, binding_.failure ? binding_.failure : library_error(rv));
    }
}

void Connection::fail_with_close(int liberr, std::error_code cause) {
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
    send_close(error);
    enter_closing(cause);
}

void Connection::send_close(const ngtcp2_connection_close_error& error) {
    std::uint8_t packet[max_packet_size];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, packet,
                                                              sizeof packet, &error, now_ns());
    if (n <= 0) return;
    // Kept so that receive() can repeat the same bytes while the connection is closing.
    close_packet_.assign(packet, packet + n);
    endpoint_->send(ps.path.remote, close_packet_.data(), close_packet_.size(), 0, nullptr);
}

void Connection::close() {
    if (phase_ != Phase::handshake && phase_ != Phase::established) return;
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_connection_close_error_set_application_error(&error, 0, nullptr, 0);
    send_close(error);
    enter_closing(Errc::connection_closed);
}

// The connection keeps answering for three PTOs after a close, then disappears.
void Connection::enter_closing(std::error_code cause) {
    // Must run before phase_ changes: end_for_user() reads the old phase to tell whether an
    // incoming handshake failed.
    end_for_user(cause);
    phase_ = Phase::closing;
    // With a PTO of 100 ms the deadline is 300 ms from now; on_timer() then calls finish().
    arm_timer_at(now_ns() + 3 * ngtcp2_conn_get_pto(conn_));
}

void Connection::enter_draining(std::error_code cause) {
    end_for_user(cause);
    phase_ = Phase::draining;
    arm_timer_at(now_ns() + 3 * ngtcp2_conn_get_pto(conn_));
}

void Connection::end_for_user(std::error_code cause) {
    // The first cause wins; later calls, such as the one in finish(), change nothing.
    if (cause_) return;
    cause_ = cause;
    const bool was_handshake = phase_ == Phase::handshake;
    established_.complete(fail(cause));
    if (was_handshake && server_) endpoint_->incoming_failed(*this, cause);
    acceptor_.complete(fail(cause));
    // An opener that asks for another stream from its callback is refused because cause_ is
    // already set, so openers_ does not grow during this loop.
    for (auto& opener : openers_) opener(fail(Errc::too_many_streams));
    openers_.clear();
    inbound_.clear();
    for (auto& [id, stream] : streams_) {
        // Only the waiting operations end here. Received bytes stay in the stream, and read()
        // looks at them before cause_, so they can still be read.
        stream->reader.complete(fail(Errc::connection_closed));
        stream->writer.complete(fail(Errc::connection_closed));
        stream->write_rest = {};
    }
    writable_.clear();
}

void Connection::finish() {
    if (phase_ == Phase::gone) return;
    end_for_user(make_error_code(Errc::connection_closed));
    phase_ = Phase::gone;
    timer_.cancel();
    for (const auto& cid : cids_) endpoint_->unregister_cid(cid);
    cids_.clear();
    streams_.clear();
    endpoint_->release(*this);  // may destroy *this
}

}  // namespace p2p::quic
