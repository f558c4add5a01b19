// The connection's one timer: ngtcp2's expiry (loss detection, acknowledgements, pacing, idle
// and handshake limits, keep-alive) while it lives, then the end of closing or draining.
#include "transport/quic/connection.hpp"

#include <chrono>

#include "transport/quic/endpoint.hpp"
#include "transport/quic/quic_error.hpp"

namespace p2p::quic {

void Connection::arm_timer() {
    // In closing and draining the deadline set on entry must stand, so ngtcp2's expiry no longer
    // counts.
    if (phase_ != Phase::handshake && phase_ != Phase::established) return;
    arm_timer_at(ngtcp2_conn_get_expiry(conn_));
}

void Connection::arm_timer_at(std::uint64_t deadline) {
    if (deadline == timer_deadline_) return;
    timer_deadline_ = deadline;
    // ngtcp2 reports UINT64_MAX when it has nothing to wait for.
    if (deadline == UINT64_MAX) {
        timer_.cancel();
        return;
    }
    timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
    // The weak pointer keeps a waiting timer from holding the connection alive. The lock is
    // declared after c, so mutex_ is released before this reference goes.
    timer_.async_wait([weak = weak_from_this(), deadline](const std::error_code& ec) {
        if (ec) return;
        auto c = weak.lock();
        if (!c) return;
        auto endpoint = c->endpoint();
        if (!endpoint) return;
        std::lock_guard lock(c->mutex_);
        c->on_timer(deadline);
    });
}

void Connection::on_timer(std::uint64_t deadline) {
    if (deadline != timer_deadline_) return;  // superseded by a later arm
    // Forgets the fired deadline; otherwise arm_timer_at() would take an equal new one as already
    // armed and skip it.
    timer_deadline_ = UINT64_MAX;
    switch (phase_) {
        case Phase::gone:
            return;
        case Phase::closing:
        case Phase::draining:
            finish();
            return;
        case Phase::handshake:
        case Phase::established:
            break;
    }
    const int rv = ngtcp2_conn_handle_expiry(conn_, now_ns());
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        // Both timeouts end without a close packet. The cause is set first so that finish() cannot
        // report connection_closed instead.
        end_for_user(Errc::timeout);
        finish();
        return;
    }
    if (rv != 0) {
        fail_with_close(rv, library_error(rv));
        return;
    }
    // Sends what the expiry made due; unless the socket is blocked, it also arms the next
    // deadline.
    flush();
}

}  // namespace p2p::quic
