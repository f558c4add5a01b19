// One QUIC connection on an Endpoint: the ngtcp2 state machine, its TLS session, its streams and
// its timer. Every member function but the factories runs under the connection's own mutex (the
// caller holds it, and a reference to the connection); waiting operations take a Completion,
// which resumes the waiting coroutine outside the lock.
//
// Three kinds of caller take that mutex, on any thread: the endpoint's receive loop (datagrams
// in, then flush, on the endpoint's strand), the connection's timer, and the users of its
// stream and muxer handles. Nothing else about the connection is shared between threads.
//
// Its parts, one file each: set-up and the factories (connection.cpp); datagrams in and the
// batched sending of packets (connection_packets.cpp); errors, closing and draining
// (connection_close.cpp); the timer (connection_timers.cpp); what ngtcp2 calls back
// (connection_callbacks.cpp); the streams (connection_streams.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <ngtcp2/ngtcp2.h>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "p2p/core/error.hpp"
#include "p2p/core/peer_id.hpp"
#include "transport/quic/buffers.hpp"
#include "transport/quic/cid.hpp"
#include "transport/quic/completion.hpp"
#include "transport/quic/tls.hpp"

namespace p2p::quic {

class Endpoint;

// The state of one bidirectional stream, shared by the connection and the Stream handle.
struct StreamState {
    explicit StreamState(std::int64_t stream_id, bool opened_by_remote)
        : id(stream_id), remote(opened_by_remote) {}

    const std::int64_t id;
    const bool remote;

    RecvBuffer received;
    bool fin_received = false;
    bool reset_received = false;
    Waiter<Result<std::size_t>> reader;
    MutableByteSpan read_target;
    // Bytes of this turn's packets already copied into the waiting reader's read_target; the
    // reader gets them (and the rest of what arrived) once, at the end of the turn.
    std::size_t read_filled = 0;
    bool delivery_due = false;

    SendBuffer sending;
    std::uint64_t sent_offset = 0;  // bytes handed to ngtcp2
    ByteSpan write_rest;            // the part of a pending write not yet buffered
    Waiter<Result<void>> writer;
    bool fin_requested = false;
    bool fin_sent = false;
    bool write_failed = false;  // the remote asked us to stop sending
    bool data_blocked = false;  // waiting for the remote's flow-control credit

    bool local_reset = false;
    bool closed_in_ngtcp2 = false;  // ngtcp2 forgot the stream
    bool handle_dropped = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // A client connection to `remote` through `endpoint`; sends its first packet at once.
    // Both factories take the new connection's lock themselves.
    static Result<std::shared_ptr<Connection>> connect(const std::shared_ptr<Endpoint>& endpoint,
                                                       const asio::ip::udp::endpoint& remote,
                                                       std::optional<PeerId> expected_peer);
    // A server connection for a client's first Initial packet (header `hd`), or for its Initial
    // after our Retry: then `original_dcid` is the one its first Initial carried (from the
    // token), and `hd`'s destination id the one our Retry gave it.
    static Result<std::shared_ptr<Connection>> accept(
        const std::shared_ptr<Endpoint>& endpoint, const ngtcp2_pkt_hd& hd,
        const asio::ip::udp::endpoint& remote,
        std::optional<ngtcp2_cid> original_dcid = std::nullopt);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    std::mutex& mutex() { return mutex_; }

    // One datagram for this connection, read at `now` (ngtcp2 timestamp).
    void receive(const asio::ip::udp::endpoint& from, ByteSpan datagram, std::uint64_t now);
    // Writes every packet ngtcp2 has ready; stops early when the socket is full (the endpoint
    // calls again once it drains).
    void flush();

    bool ended() const { return phase_ >= Phase::closing; }
    bool gone() const { return phase_ == Phase::gone; }
    const asio::ip::udp::endpoint& remote() const { return remote_; }
    std::shared_ptr<Endpoint> endpoint() const { return endpoint_owner_.lock(); }
    const std::optional<PeerId>& remote_peer() const { return binding_.remote_peer; }
    std::string cipher() const;

    // Completes once the handshake succeeded and the peer authenticated, or with the cause.
    // A handshake that succeeded stays a success when the connection has ended since.
    void wait_established(Completion<Result<void>> done);

    // Muxer operations.
    void open_stream(Completion<Result<std::shared_ptr<StreamState>>> done);
    void accept_stream(Completion<Result<std::shared_ptr<StreamState>>> done);
    void close();

    // Stream operations.
    void read(StreamState& stream, MutableByteSpan buffer, Completion<Result<std::size_t>> done);
    void write(StreamState& stream, ByteSpan data, Completion<Result<void>> done);
    Result<void> close_stream(StreamState& stream);
    void reset_stream(StreamState& stream);
    void drop_stream(StreamState& stream);

  private:
    friend struct ConnectionProbe;  // tests reach into the ngtcp2 state
    enum class Phase { handshake, established, closing, draining, gone };

    Connection(const std::shared_ptr<Endpoint>& endpoint, const asio::ip::udp::endpoint& remote);
    Result<void> start_tls(bool server);
    void configure(ngtcp2_settings& settings, ngtcp2_transport_params& params, std::uint64_t now);
    ngtcp2_path path();

    void release_tls();

    // ngtcp2 callbacks.
    static int on_recv_crypto_data(ngtcp2_conn*, ngtcp2_crypto_level level, std::uint64_t offset,
                                   const std::uint8_t* data, std::size_t length, void* user);
    static int on_handshake_completed(ngtcp2_conn*, void* user);
    static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                   std::uint64_t offset, const std::uint8_t* data,
                                   std::size_t length, void* user, void* stream_user);
    static int on_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                    std::uint64_t length, void* user, void* stream_user);
    static int on_stream_open(ngtcp2_conn*, std::int64_t id, void* user);
    static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                               std::uint64_t code, void* user, void* stream_user);
    static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t final_size,
                               std::uint64_t code, void* user, void* stream_user);
    static int on_extend_max_local_streams(ngtcp2_conn*, std::uint64_t max_streams, void* user);
    static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t max_data,
                                         void* user, void* stream_user);
    static int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                        std::size_t length, void* user);
    static int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
    static void on_rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*);
    static ngtcp2_callbacks callbacks(bool server);

    void add_cid(const ngtcp2_cid& cid);
    StreamState* find(std::int64_t id);
    // Takes received stream data: straight into a waiting reader's buffer while it has room,
    // else into the stream's buffer.
    void take_in(StreamState& stream, ByteSpan data);
    void deliver(StreamState& stream);
    // Completes the readers that this turn's packets brought data to, once each.
    void deliver_due();
    // What the waiting reader was handed and not yet given (credit it when the read fails).
    static std::size_t undelivered(const StreamState& stream);
    void refill(StreamState& stream);
    void credit(StreamState& stream, std::size_t consumed);
    void mark_writable(StreamState& stream);
    StreamState* next_writable();
    void serve_open_waiters();
    void forget_if_done(StreamState& stream);

    void handle_read_error(int rv);
    void fail_with_close(int liberr, std::error_code cause);
    void send_close(const ngtcp2_connection_close_error& error);
    void enter_closing(std::error_code cause);
    void enter_draining(std::error_code cause);
    void end_for_user(std::error_code cause);
    void finish();

    void arm_timer();
    void arm_timer_at(std::uint64_t deadline);
    void on_timer(std::uint64_t deadline);

    // The largest UDP payload a connection sends or is asked to accept.
    static constexpr std::size_t max_packet_size = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;

    // Lock order: this connection's mutex first, then its Endpoint's (sending, the tables of
    // connection ids, listener events), then the EndpointGroup's event queue; the PagePool's
    // (ngtcp2's memory, under this one) is taken last and takes nothing. Never two connections'
    // mutexes at once, and never this one while an Endpoint's is held: the endpoint looks a
    // connection up under its own lock, lets go, and only then locks the connection.
    std::mutex mutex_;
    // The endpoint owns its connections; everyone who may outlive it (stream and muxer handles,
    // posted work) holds the endpoint itself, so the plain pointer stays valid wherever it is
    // used. The timer checks the weak one first.
    Endpoint* endpoint_;
    std::weak_ptr<Endpoint> endpoint_owner_;
    asio::ip::udp::endpoint remote_;
    ngtcp2_sockaddr_union local_addr_{};
    ngtcp2_sockaddr_union remote_addr_{};
    ngtcp2_socklen local_len_ = 0;
    ngtcp2_socklen remote_len_ = 0;

    ngtcp2_conn* conn_ = nullptr;
    TlsBinding binding_;
    TlsSession session_;           // a server's goes once its handshake is done (release_tls)
    std::string cipher_ = "none";  // the session's cipher, kept when the session goes
    bool server_ = false;
    Phase phase_ = Phase::handshake;
    bool handshake_succeeded_ = false;  // set with Phase::established, kept once it ended
    std::error_code cause_;             // why the connection ended, once it has
    std::vector<CidKey> cids_;

    Waiter<Result<void>> established_;
    std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
    std::set<std::int64_t> writable_;
    std::vector<std::int64_t> delivery_due_;  // streams whose readers get data at the turn's end
    std::int64_t write_cursor_ = -1;
    // Vectors, not deques (a deque takes 576 bytes as it is made): both are short, and empty on
    // most connections for most of their life.
    std::vector<std::shared_ptr<StreamState>> inbound_;
    Waiter<Result<std::shared_ptr<StreamState>>> acceptor_;
    std::vector<Completion<Result<std::shared_ptr<StreamState>>>> openers_;
    bool streams_unblocked_ = false;

    Bytes close_packet_;
    int close_resends_ = 0;

    asio::steady_timer timer_;
    std::uint64_t timer_deadline_ = UINT64_MAX;
    std::uint64_t last_turn_ = 0;  // when flush last wrote packets of an established connection
};

// ngtcp2's clock: nanoseconds of the steady clock.
std::uint64_t now_ns();

}  // namespace p2p::quic
