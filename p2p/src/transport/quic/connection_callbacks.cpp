// What ngtcp2 calls back into, from inside ngtcp2_conn_read_pkt and the write calls (so under
// the connection's lock).
#include "transport/quic/connection.hpp"

#include <algorithm>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "transport/quic/endpoint.hpp"

namespace p2p::quic {
namespace {

// The pointer is the raw one that connect and accept pass to ngtcp2 when they create the
// connection. It holds no reference, and stays valid because the destructor deletes the ngtcp2
// state together with the Connection.
Connection& self(void* user) {
    return *static_cast<Connection*>(user);
}

}  // namespace

ngtcp2_callbacks Connection::callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    // Goes through our own function, not straight to the crypto helper, since a server may have
    // let its TLS session go by then.
    cb.recv_crypto_data = on_recv_crypto_data;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = on_rand;
    cb.get_new_connection_id = on_get_new_connection_id;
    cb.remove_connection_id = on_remove_connection_id;
    cb.handshake_completed = on_handshake_completed;
    cb.recv_stream_data = on_recv_stream_data;
    cb.acked_stream_data_offset = on_acked_stream_data;
    cb.stream_open = on_stream_open;
    cb.stream_close = on_stream_close;
    cb.stream_reset = on_stream_reset;
    cb.extend_max_local_streams_bidi = on_extend_max_local_streams;
    cb.extend_max_stream_data = on_extend_max_stream_data;
    return cb;
}

void Connection::on_rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_RANDOM, dest, length);
}

// The id is generated first because the reset token is computed from it. Registering it with the
// endpoint takes the endpoint's lock under this connection's, which is the permitted order.
int Connection::on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                         std::size_t length, void* user) {
    Connection& c = self(user);
    c.endpoint_->generate_cid(*cid, length);
    c.endpoint_->reset_token(token, *cid);
    c.add_cid(*cid);
    return 0;
}

int Connection::on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    Connection& c = self(user);
    const CidKey key(*cid);
    c.endpoint_->unregister_cid(key);
    std::erase(c.cids_, key);
    return 0;
}

int Connection::on_recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level,
                                    std::uint64_t offset, const std::uint8_t* data,
                                    std::size_t length, void* user) {
    Connection& c = self(user);
    if (!c.session_) {
        // Handshake data after the handshake, with the session let go: refused as TLS refuses an
        // unexpected message.
        constexpr std::uint8_t unexpected_message = 10;
        // Records the cause on our side, as ngtcp2 itself only learns the alert and a generic
        // error code.
        c.binding_.failure = Errc::protocol_violation;
        ngtcp2_conn_set_tls_alert(conn, unexpected_message);
        return NGTCP2_ERR_CRYPTO;
    }
    return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, length, user);
}

// The handshake counts only if the peer's identity is known and libp2p was negotiated; otherwise
// the error makes the surrounding ngtcp2 call fail. The ALPN check reads the session, so
// release_tls must not run before this.
int Connection::on_handshake_completed(ngtcp2_conn*, void* user) {
    Connection& c = self(user);
    if (!c.binding_.remote_peer || !alpn_is_libp2p(c.session_.get())) {
        // A more specific failure recorded earlier is kept.
        if (!c.binding_.failure) c.binding_.failure = Errc::handshake_failed;
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c.phase_ = Phase::established;
    c.handshake_succeeded_ = true;
    // The phase is set first; the waiter is only posted to its executor, so it cannot run under
    // this lock.
    c.established_.complete({});
    if (c.server_) c.endpoint_->incoming_established(c.shared_from_this());
    return 0;
}

// Streams opened by the remote arrive here. Bit 0x2 of an id marks a unidirectional stream: a
// client's ids 0, 4 and 8 are taken, while 2 is ignored.
int Connection::on_stream_open(ngtcp2_conn*, std::int64_t id, void* user) {
    Connection& c = self(user);
    if (!ngtcp2_is_bidi_stream(id)) return 0;
    auto stream = std::make_shared<StreamState>(id, true);
    c.streams_.emplace(id, stream);
    if (c.acceptor_.pending())
        c.acceptor_.complete(std::move(stream));
    else
        c.inbound_.push_back(std::move(stream));
    return 0;
}

// The offset goes unused because ngtcp2 hands over stream data in order and without gaps. A FIN
// may come with no data, and still has to wake a waiting reader so that it sees the end.
int Connection::on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                    std::uint64_t, const std::uint8_t* data, std::size_t length,
                                    void* user, void*) {
    Connection& c = self(user);
    StreamState* stream = c.find(id);
    if (!stream || stream->local_reset || stream->handle_dropped) {
        // Nobody will read it: give the credit back at once.
        ngtcp2_conn_extend_max_stream_offset(c.conn_, id, length);
        // Discarded bytes also count against the connection's window; without this they would
        // shrink it for every other stream.
        ngtcp2_conn_extend_max_offset(c.conn_, length);
        return 0;
    }
    c.take_in(*stream, {data, length});
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream->fin_received = true;
    // The reader is woken once per turn of datagrams, with all they brought, not per packet.
    if (stream->reader.pending() && !stream->delivery_due) {
        // The flag keeps the id in the list once: three packets for one waiting reader add one
        // entry.
        stream->delivery_due = true;
        c.delivery_due_.push_back(id);
    }
    return 0;
}

int Connection::on_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                     std::uint64_t length, void* user, void*) {
    Connection& c = self(user);
    StreamState* stream = c.find(id);
    if (!stream) return 0;
    // Acknowledgements come in order, so everything below the sum is acknowledged: offset 4096
    // with length 1024 gives 5120. The room freed may let refill buffer more of a pending write.
    stream->sending.acknowledge(offset + length);
    c.refill(*stream);
    return 0;
}

int Connection::on_stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t,
                                void* user, void*) {
    Connection& c = self(user);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    // This copy keeps the state alive after the map entry is erased below.
    auto stream = it->second;
    // The peer's limit of open streams is ours to raise again.
    if (stream->remote) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    stream->closed_in_ngtcp2 = true;
    stream->sending = SendBuffer();
    if (!stream->fin_received) stream->reset_received = true;  // the remote's side never finished
    // Done now, not at the turn's end, because the stream is about to leave the table.
    if (stream->reader.pending()) {
        if (stream->fin_received)
            c.deliver(*stream);
        else
            stream->reader.complete(fail(Errc::stream_reset));
    }
    if (!stream->fin_sent && !stream->local_reset) {
        stream->write_failed = true;
        // The span points into the writer's own memory, which may go once the write completes, so
        // it is cleared first.
        stream->write_rest = {};
        stream->writer.complete(fail(Errc::stream_reset));
    }
    c.writable_.erase(id);
    c.streams_.erase(it);
    return 0;
}

// Ends only the remote's sending direction; the stream stays in the table until on_stream_close.
int Connection::on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t,
                                void* user, void*) {
    Connection& c = self(user);
    StreamState* stream = c.find(id);
    if (!stream) return 0;
    stream->reset_received = true;
    // Counted before the buffer is emptied: 3000 bytes buffered and 500 already copied for the
    // waiting reader return 3500 of credit.
    c.credit(*stream, stream->received.size() + undelivered(*stream));
    stream->received = RecvBuffer();
    stream->reader.complete(fail(Errc::stream_reset));
    return 0;
}

// Only sets a flag; the waiting openers are not served from inside the callback.
int Connection::on_extend_max_local_streams(ngtcp2_conn*, std::uint64_t, void* user) {
    self(user).streams_unblocked_ = true;
    return 0;
}

int Connection::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user,
                                          void*) {
    Connection& c = self(user);
    if (StreamState* stream = c.find(id)) {
        // Cleared before mark_writable, so that the stream no longer counts as blocked there.
        // Nothing is sent here, since ngtcp2's packet-writing calls must not be made from its
        // callbacks.
        stream->data_blocked = false;
        c.mark_writable(*stream);
    }
    return 0;
}

}  // namespace p2p::quic
