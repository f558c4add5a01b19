// Setting up a connection: ngtcp2's settings and transport parameters, the TLS session, the
// two factories.
#include "transport/quic/connection.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include <ngtcp2/ngtcp2_crypto.h>

#include "transport/quic/address.hpp"
#include "transport/quic/endpoint.hpp"
#include "transport/quic/page_pool.hpp"
#include "transport/quic/quic_error.hpp"

namespace p2p::quic {
namespace {

std::uint32_t supported_versions[] = {NGTCP2_PROTO_VER_V1};

// The first byte of each dial's initial destination id, taken in turn (the other 17 bytes are
// random). A listener that picks its socket for a handshake by that byte modulo its sockets (as
// ours does) so spreads our consecutive dials evenly over them, where random bytes would put
// some on one socket, and so on one thread.
std::atomic<std::uint8_t> next_initial_byte{0};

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
    // BBR v2 paces at the measured delivery rate and backs off when losses pass a threshold.
    // A loss-based controller (CUBIC, Reno) cuts its window by 30 % at every loss and then
    // grows it by about one packet per round trip: over 20 ms each way with 1 % of the packets
    // lost it settled near 30 KB and moved 0.6 MiB/s, where BBR v2 moved 15 MiB/s.
    settings.cc_algo = NGTCP2_CC_ALGO_BBR2;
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
    dcid.data[0] = next_initial_byte.fetch_add(1, std::memory_order_relaxed);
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

}  // namespace p2p::quic
