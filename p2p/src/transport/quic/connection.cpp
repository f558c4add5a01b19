#include "transport/quic/connection.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "transport/quic/endpoint.hpp"
#include "transport/quic/page_pool.hpp"
#include "transport/quic/quic_error.hpp"

namespace p2p::quic {
namespace {

// A write is taken in once the stream buffers less than this; beyond, the writer waits for
// the peer's acknowledgements (which follow its flow-control credit).
constexpr std::size_t send_buffer_limit = 4 * 1024 * 1024;
constexpr std::size_t max_packet_size = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
// Packets sent with one system call (UDP generic segmentation offload).
constexpr std::size_t max_batch_segments = 32;
// How often a closing connection answers the remote's packets with its CONNECTION_CLOSE.
constexpr int max_close_resends = 8;

std::uint32_t supported_versions[] = {NGTCP2_PROTO_VER_V1};

Connection& self(void* user) {
    return *static_cast<Connection*>(user);
}

void copy_address(const asio::ip::udp::endpoint& endpoint, ngtcp2_sockaddr_union& out,
                  ngtcp2_socklen& length) {
    length = static_cast<ngtcp2_socklen>(endpoint.size());
    std::memcpy(&out, endpoint.data(), endpoint.size());
}

}  // namespace

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

Connection::Connection(const std::shared_ptr<Endpoint>& endpoint,
                       const asio::ip::udp::endpoint& remote)
    : endpoint_(endpoint.get()),
      endpoint_owner_(endpoint),
      remote_(remote),
      timer_(endpoint->executor()) {
    copy_address(endpoint_->local(), local_addr_, local_len_);
    copy_address(remote, remote_addr_, remote_len_);
}

Connection::~Connection() {
    if (conn_) ngtcp2_conn_del(conn_);
}

ngtcp2_path Connection::path() {
    return ngtcp2_path{{&local_addr_.sa, local_len_}, {&remote_addr_.sa, remote_len_}, nullptr};
}

void Connection::configure(ngtcp2_settings& settings, ngtcp2_transport_params& params,
                           std::uint64_t now) {
    const Config& config = endpoint_->config();
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now;
    settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    settings.max_window = config.max_connection_data;
    settings.max_stream_window = config.max_stream_data;
    settings.handshake_timeout =
        static_cast<ngtcp2_duration>(config.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
    settings.preferred_versions = supported_versions;
    settings.preferred_versionslen = 1;
    settings.other_versions = supported_versions;
    settings.other_versionslen = 1;
    settings.max_tx_udp_payload_size = std::min(config.mtu_upper_bound, max_packet_size);
    settings.no_pmtud = config.mtu_discovery ? 0 : 1;

    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = config.max_stream_data;
    params.initial_max_stream_data_bidi_remote = config.max_stream_data;
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = config.max_connection_data;
    params.initial_max_streams_bidi = config.max_concurrent_streams;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout =
        static_cast<ngtcp2_duration>(config.max_idle_timeout.count()) * NGTCP2_MILLISECONDS;
    params.max_datagram_frame_size = 0;
}

ngtcp2_callbacks Connection::callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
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

Result<void> Connection::start_tls(bool server) {
    server_ = server;
    binding_.conn = conn_;
    auto session = endpoint_->tls().make_session(server, binding_);
    if (!session) return fail(session.error());
    session_ = std::move(*session);
    ngtcp2_conn_set_tls_native_handle(conn_, session_.get());
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(endpoint_->config().keep_alive_interval.count()) *
                   NGTCP2_MILLISECONDS);
    return {};
}

Result<std::shared_ptr<Connection>> Connection::connect(const std::shared_ptr<Endpoint>& endpoint,
                                                        const asio::ip::udp::endpoint& remote,
                                                        std::optional<PeerId> expected_peer) {
    std::shared_ptr<Connection> c(new Connection(endpoint, remote));
    std::lock_guard lock(c->mutex_);  // the receive loop finds it once its id is registered
    c->binding_.expected_peer = std::move(expected_peer);
    ngtcp2_cid dcid, scid;
    endpoint->generate_cid(dcid, 18);
    endpoint->generate_cid(scid, Endpoint::cid_length);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    c->configure(settings, params, now_ns());
    const ngtcp2_callbacks cb = callbacks(false);
    const ngtcp2_path path = c->path();
    const int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                          &settings, &params, connection_memory(), c.get());
    if (rv != 0) return fail(library_error(rv));
    if (auto started = c->start_tls(false); !started) return fail(started.error());
    endpoint->adopt(c);
    c->add_cid(scid);
    c->flush();
    return c;
}

Result<std::shared_ptr<Connection>> Connection::accept(const std::shared_ptr<Endpoint>& endpoint,
                                                       const ngtcp2_pkt_hd& hd,
                                                       const asio::ip::udp::endpoint& remote,
                                                       std::optional<ngtcp2_cid> original_dcid) {
    std::shared_ptr<Connection> c(new Connection(endpoint, remote));
    std::lock_guard lock(c->mutex_);
    ngtcp2_cid scid;
    endpoint->generate_cid(scid, Endpoint::cid_length);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    c->configure(settings, params, now_ns());
    if (original_dcid) {
        // The client proved its address with our Retry token.
        params.original_dcid = *original_dcid;
        params.retry_scid = hd.dcid;
        params.retry_scid_present = 1;
        settings.token = hd.token;
    } else {
        params.original_dcid = hd.dcid;
    }
    params.stateless_reset_token_present = 1;
    endpoint->reset_token(params.stateless_reset_token, scid);
    const ngtcp2_callbacks cb = callbacks(true);
    const ngtcp2_path path = c->path();
    const int rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &path, hd.version, &cb,
                                          &settings, &params, connection_memory(), c.get());
    if (rv != 0) return fail(library_error(rv));
    if (auto started = c->start_tls(true); !started) return fail(started.error());
    endpoint->adopt(c);
    c->add_cid(scid);
    c->add_cid(hd.dcid);
    return c;
}

std::string Connection::cipher() const {
    return session_ ? cipher_name(session_.get()) : cipher_;
}

// A server's handshake is confirmed once it completes, and a TLS 1.3 client sends nothing after
// its Finished (QUIC has no KeyUpdate message; ngtcp2 updates keys itself): the session's ~20 KiB
// of handshake state can go. A client keeps its session, which receives the server's tickets.
void Connection::release_tls() {
    cipher_ = cipher_name(session_.get());
    ngtcp2_conn_set_tls_native_handle(conn_, nullptr);
    session_.reset();
}

void Connection::add_cid(const ngtcp2_cid& cid) {
    cids_.emplace_back(cid);
    endpoint_->register_cid(cids_.back(), *this);
}

// ---- receiving and sending ----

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
    // One turn writes what the pacer allows at once; the timer (ngtcp2's expiry includes the
    // pacing deadline) brings the next turn.
    const std::size_t quantum = std::clamp<std::size_t>(
        ngtcp2_conn_get_send_quantum(conn_) / ngtcp2_conn_get_max_tx_udp_payload_size(conn_), 1,
        max_batch_segments);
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
    if (written > 0 && ngtcp2_conn_get_handshake_completed(conn_))
        ngtcp2_conn_update_pkt_tx_time(conn_, now);
    arm_timer();
}

// ---- errors and the end of the connection ----

void Connection::handle_read_error(int rv) {
    switch (rv) {
        case NGTCP2_ERR_DRAINING: {
            ngtcp2_connection_close_error error;
            ngtcp2_conn_get_connection_close_error(conn_, &error);
            const bool application =
                error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
            enter_draining(error.error_code == 0 ? make_error_code(Errc::connection_closed)
                                                 : remote_error(error.error_code, application));
            return;
        }
        case NGTCP2_ERR_DROP_CONN:
            end_for_user(phase_ == Phase::handshake ? make_error_code(Errc::handshake_failed)
                                                    : make_error_code(Errc::connection_closed));
            finish();
            return;
        case NGTCP2_ERR_CRYPTO: {
            ngtcp2_connection_close_error error;
            ngtcp2_connection_close_error_default(&error);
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
    end_for_user(cause);
    phase_ = Phase::closing;
    arm_timer_at(now_ns() + 3 * ngtcp2_conn_get_pto(conn_));
}

void Connection::enter_draining(std::error_code cause) {
    end_for_user(cause);
    phase_ = Phase::draining;
    arm_timer_at(now_ns() + 3 * ngtcp2_conn_get_pto(conn_));
}

void Connection::end_for_user(std::error_code cause) {
    if (cause_) return;
    cause_ = cause;
    const bool was_handshake = phase_ == Phase::handshake;
    established_.complete(fail(cause));
    if (was_handshake && server_) endpoint_->incoming_failed(*this, cause);
    acceptor_.complete(fail(cause));
    for (auto& opener : openers_) opener(fail(Errc::too_many_streams));
    openers_.clear();
    inbound_.clear();
    for (auto& [id, stream] : streams_) {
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

// ---- timers ----

void Connection::arm_timer() {
    if (phase_ != Phase::handshake && phase_ != Phase::established) return;
    arm_timer_at(ngtcp2_conn_get_expiry(conn_));
}

void Connection::arm_timer_at(std::uint64_t deadline) {
    if (deadline == timer_deadline_) return;
    timer_deadline_ = deadline;
    if (deadline == UINT64_MAX) {
        timer_.cancel();
        return;
    }
    timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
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
        end_for_user(Errc::timeout);
        finish();
        return;
    }
    if (rv != 0) {
        fail_with_close(rv, library_error(rv));
        return;
    }
    flush();
}

// ---- ngtcp2 callbacks ----

void Connection::on_rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_RANDOM, dest, length);
}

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
        c.binding_.failure = Errc::protocol_violation;
        ngtcp2_conn_set_tls_alert(conn, unexpected_message);
        return NGTCP2_ERR_CRYPTO;
    }
    return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, length, user);
}

int Connection::on_handshake_completed(ngtcp2_conn*, void* user) {
    Connection& c = self(user);
    if (!c.binding_.remote_peer || !alpn_is_libp2p(c.session_.get())) {
        if (!c.binding_.failure) c.binding_.failure = Errc::handshake_failed;
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c.phase_ = Phase::established;
    c.established_.complete({});
    if (c.server_) c.endpoint_->incoming_established(c.shared_from_this());
    return 0;
}

StreamState* Connection::find(std::int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
}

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

int Connection::on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                    std::uint64_t, const std::uint8_t* data, std::size_t length,
                                    void* user, void*) {
    Connection& c = self(user);
    StreamState* stream = c.find(id);
    if (!stream || stream->local_reset || stream->handle_dropped) {
        // Nobody will read it: give the credit back at once.
        ngtcp2_conn_extend_max_stream_offset(c.conn_, id, length);
        ngtcp2_conn_extend_max_offset(c.conn_, length);
        return 0;
    }
    c.take_in(*stream, {data, length});
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream->fin_received = true;
    // The reader is woken once per turn of datagrams, with all they brought, not per packet.
    if (stream->reader.pending() && !stream->delivery_due) {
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
    stream->sending.acknowledge(offset + length);
    c.refill(*stream);
    return 0;
}

int Connection::on_stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t,
                                void* user, void*) {
    Connection& c = self(user);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    auto stream = it->second;
    // The peer's limit of open streams is ours to raise again.
    if (stream->remote) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    stream->closed_in_ngtcp2 = true;
    stream->sending = SendBuffer();
    if (!stream->fin_received) stream->reset_received = true;  // the remote's side never finished
    if (stream->reader.pending()) {
        if (stream->fin_received)
            c.deliver(*stream);
        else
            stream->reader.complete(fail(Errc::stream_reset));
    }
    if (!stream->fin_sent && !stream->local_reset) {
        stream->write_failed = true;
        stream->write_rest = {};
        stream->writer.complete(fail(Errc::stream_reset));
    }
    c.writable_.erase(id);
    c.streams_.erase(it);
    return 0;
}

int Connection::on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t,
                                void* user, void*) {
    Connection& c = self(user);
    StreamState* stream = c.find(id);
    if (!stream) return 0;
    stream->reset_received = true;
    c.credit(*stream, stream->received.size() + undelivered(*stream));
    stream->received = RecvBuffer();
    stream->reader.complete(fail(Errc::stream_reset));
    return 0;
}

int Connection::on_extend_max_local_streams(ngtcp2_conn*, std::uint64_t, void* user) {
    self(user).streams_unblocked_ = true;
    return 0;
}

int Connection::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user,
                                          void*) {
    Connection& c = self(user);
    if (StreamState* stream = c.find(id)) {
        stream->data_blocked = false;
        c.mark_writable(*stream);
    }
    return 0;
}

// ---- streams ----

void Connection::credit(StreamState& stream, std::size_t consumed) {
    if (consumed == 0 || !conn_ || ended()) return;
    if (!stream.closed_in_ngtcp2) ngtcp2_conn_extend_max_stream_offset(conn_, stream.id, consumed);
    ngtcp2_conn_extend_max_offset(conn_, consumed);
}

void Connection::take_in(StreamState& stream, ByteSpan data) {
    if (stream.reader.pending() && stream.received.size() == 0) {
        const std::size_t n = std::min(data.size(), stream.read_target.size() - stream.read_filled);
        std::memcpy(stream.read_target.data() + stream.read_filled, data.data(), n);
        stream.read_filled += n;
        data = data.subspan(n);
    }
    if (!data.empty()) stream.received.append(data);
}

std::size_t Connection::undelivered(const StreamState& stream) {
    return stream.reader.pending() ? stream.read_filled : 0;
}

// Hands what arrived (or the end of the stream) to a waiting reader.
void Connection::deliver(StreamState& stream) {
    stream.delivery_due = false;
    if (!stream.reader.pending()) return;
    std::size_t n = stream.read_filled;
    if (stream.received.size() > 0) n += stream.received.take(stream.read_target.subspan(n));
    if (n > 0) {
        stream.read_filled = 0;
        credit(stream, n);
        stream.reader.complete(n);
    } else if (stream.fin_received) {
        stream.reader.complete(std::size_t{0});
    }
}

void Connection::deliver_due() {
    for (const std::int64_t id : std::exchange(delivery_due_, {})) {
        if (StreamState* stream = find(id)) deliver(*stream);
    }
}

// Moves more of a pending write into the send buffer as acknowledgements free room.
void Connection::refill(StreamState& stream) {
    if (!stream.writer.pending()) return;
    if (stream.sending.size() < send_buffer_limit && !stream.write_rest.empty()) {
        const std::size_t n =
            std::min(send_buffer_limit - stream.sending.size(), stream.write_rest.size());
        stream.sending.append(stream.write_rest.first(n));
        stream.write_rest = stream.write_rest.subspan(n);
        mark_writable(stream);
    }
    if (stream.write_rest.empty()) stream.writer.complete({});
}

void Connection::mark_writable(StreamState& stream) {
    if (stream.closed_in_ngtcp2 || stream.local_reset || stream.write_failed || stream.data_blocked)
        return;
    if (stream.sent_offset < stream.sending.end_offset() ||
        (stream.fin_requested && !stream.fin_sent))
        writable_.insert(stream.id);
}

StreamState* Connection::next_writable() {
    while (!writable_.empty()) {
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
        writable_.erase(it);
    }
    return nullptr;
}

void Connection::serve_open_waiters() {
    if (!streams_unblocked_) return;
    streams_unblocked_ = false;
    while (!openers_.empty() && !ended()) {
        std::int64_t id = -1;
        if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) break;
        auto stream = std::make_shared<StreamState>(id, false);
        streams_.emplace(id, stream);
        auto opener = std::move(openers_.front());
        openers_.erase(openers_.begin());
        opener(std::move(stream));
    }
}

void Connection::wait_established(Completion<Result<void>> done) {
    if (cause_) return done(fail(cause_));
    if (phase_ == Phase::established) return done({});
    established_.wait(std::move(done));
}

void Connection::open_stream(Completion<Result<std::shared_ptr<StreamState>>> done) {
    if (cause_) return done(fail(Errc::connection_closed));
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
    if (acceptor_.pending()) return done(fail(Errc::protocol_violation));
    acceptor_.wait(std::move(done));
}

void Connection::read(StreamState& stream, MutableByteSpan buffer,
                      Completion<Result<std::size_t>> done) {
    if (stream.reset_received || stream.local_reset) return done(fail(Errc::stream_reset));
    if (stream.received.size() > 0) {
        const std::size_t n = stream.received.take(buffer);
        credit(stream, n);
        flush();
        return done(n);
    }
    if (stream.fin_received) return done(std::size_t{0});
    if (cause_ || stream.closed_in_ngtcp2) return done(fail(Errc::connection_closed));
    stream.read_target = buffer;
    stream.read_filled = 0;
    stream.reader.wait(std::move(done));
}

void Connection::write(StreamState& stream, ByteSpan data, Completion<Result<void>> done) {
    if (stream.local_reset || stream.write_failed) return done(fail(Errc::stream_reset));
    if (stream.fin_requested) return done(fail(Errc::stream_closed));
    if (cause_ || stream.closed_in_ngtcp2) return done(fail(Errc::connection_closed));
    stream.write_rest = data;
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
