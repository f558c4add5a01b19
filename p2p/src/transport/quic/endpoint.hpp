// One UDP socket and the QUIC connections that share it, told apart by connection id; a member
// of an EndpointGroup (the sockets of one address). Its receive loop runs on its own strand and
// hands each datagram to its connection under that connection's lock; the endpoint's own mutex
// guards only its tables and the socket's send queue, for short moments (a connection may take
// it while holding its own lock, never the other way round). It lives while someone uses it: a
// listener, the transport (for dialling) or a connection; the socket closes when the last one
// is gone.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <ngtcp2/ngtcp2.h>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>

#include "p2p/core/transport.hpp"
#include "p2p/transport/quic/quic_transport.hpp"
#include "transport/quic/cid.hpp"
#include "transport/quic/completion.hpp"
#include "transport/quic/tls.hpp"

namespace p2p::quic {

class Connection;
class EndpointGroup;

class Endpoint : public std::enable_shared_from_this<Endpoint> {
  public:
    // How a socket shares its port with the other members of its group.
    enum class PortSharing {
        alone,  // the only member
        opens,  // the first of several: binds as if alone (so port 0 picks a port nobody uses
                // and a taken port fails), then lets the others join
        joins,  // a further member: joins the first one's port
    };
    // Binds a socket to `local` as member `index` of `group`; the system's error if binding
    // fails. It receives nothing until start().
    static Result<std::shared_ptr<Endpoint>> bind(asio::any_io_executor executor,
                                                  const asio::ip::udp::endpoint& local,
                                                  std::shared_ptr<const TlsContext> tls,
                                                  const Config& config,
                                                  std::shared_ptr<EndpointGroup> group,
                                                  std::size_t index, PortSharing sharing);
    // Starts the receive loop, once the group knows all its members.
    void start();
    // Has the kernel deliver each datagram that carries one of our connection ids to the member
    // the id names, for a group of `members` sockets bound so far (see steering.hpp). False
    // when the kernel refuses.
    bool steer_group(std::size_t members);
    ~Endpoint();

    const asio::any_io_executor& executor() const { return executor_; }
    const Config& config() const { return config_; }
    const TlsContext& tls() const { return *tls_; }
    const asio::ip::udp::endpoint& local() const { return local_; }

    // Users other than connections. The listener sets listening; the transport holds its dial
    // endpoints.
    void set_listening(bool listening);
    bool listening() const;
    void set_held(bool held);
    // Listening and its socket open: a dial may leave from it.
    bool dialable() const;

    // Listener events of inbound connections (into the group's queue): established ones and
    // failed handshakes. Events beyond max_incoming_events wait in no queue: the connection is
    // refused instead (see handle_datagram).
    void incoming_established(const std::shared_ptr<Connection>& connection);
    void incoming_failed(const Connection& connection, std::error_code cause);

    // For connections (each takes the endpoint's lock itself).
    void adopt(const std::shared_ptr<Connection>& connection);
    void release(Connection& connection);
    void register_cid(const CidKey& cid, Connection& connection);
    void unregister_cid(const CidKey& cid);
    // A random connection id; one of cid_length bytes names this endpoint (see EndpointGroup).
    void generate_cid(ngtcp2_cid& cid, std::size_t length) const;
    void reset_token(std::uint8_t* token, const ngtcp2_cid& cid) const;
    // Sends one datagram, or with `segment` nonzero a batch of datagrams of that size (the last
    // may be shorter) in one call. False when the socket is full: the data is kept and sent
    // first once it drains, and `connection` is flushed again then.
    bool send(const ngtcp2_addr& remote, const std::uint8_t* data, std::size_t size,
              std::size_t segment, const std::shared_ptr<Connection>& connection);
    bool blocked() const;
    void wait_writable(const std::shared_ptr<Connection>& connection);

    static constexpr std::size_t cid_length = 16;
    static constexpr std::size_t max_incoming_events = 256;
    // How long a client may take to come back with its Retry token.
    static constexpr std::uint64_t retry_token_lifetime = NGTCP2_SECONDS * 10;
    // Datagrams other members handed over that wait for this endpoint's strand; more are dropped.
    static constexpr std::size_t max_forwarded_waiting = 1024;
    // Handshakes under way by which another member must be ahead of this one to be handed a
    // new connection (fewer would move connections between loops that are equally busy).
    static constexpr std::size_t handover_margin = 2;
    // Handed-over handshakes remembered at once (past it, a member keeps its new connections).
    static constexpr std::size_t max_handed_over_remembered = 4096;

  private:
    Endpoint(asio::any_io_executor executor, std::shared_ptr<const TlsContext> tls,
             const Config& config, std::shared_ptr<EndpointGroup> group, std::size_t index);
    asio::awaitable<void> receive_loop();
    // `forwarded`: another member of the group received it and handed it over.
    // Runs on the strand, without the lock.
    void handle_datagram(const asio::ip::udp::endpoint& from, ByteSpan datagram,
                         std::vector<std::shared_ptr<Connection>>& touched, bool forwarded);
    // Hands `datagram` to `connection` under its lock; `touched` collects the connections to
    // flush at the end of the turn.
    static void deliver(const std::shared_ptr<Connection>& connection,
                        const asio::ip::udp::endpoint& from, ByteSpan datagram,
                        std::vector<std::shared_ptr<Connection>>& touched);
    // Opens the connection of a client's Initial (header `hd`) for which a handshake is
    // reserved (reserve_handshake); the reservation goes if it cannot be opened.
    void accept(const asio::ip::udp::endpoint& from, ByteSpan datagram, const ngtcp2_pkt_hd& hd,
                const std::optional<ngtcp2_cid>& original_dcid,
                std::vector<std::shared_ptr<Connection>>& touched);
    // Counts one more handshake under way, unless this endpoint no longer listens or is at its
    // share of the limit.
    bool reserve_handshake();
    // Gives back a reserved handshake that did not start.
    void release_handshake();
    // Notes that the connection of a client's first Initial to `cid` went to `member`, so that
    // the rest of the client's first flight follows it; false when it cannot be noted (that
    // client's handshake is already handed over, or too many are remembered).
    bool remember_handed_over(const CidKey& cid, std::size_t member);
    // Has another member open the connection of a client's Initial when it has clearly fewer
    // handshakes under way: the id it issues names it, so the kernel steers the connection's
    // later datagrams there. A loop that falls behind (preempted, or busy with its other
    // connections) so stops taking new connections until it has caught up, where a client's id
    // alone would keep giving it its share. `dcid`: the Initial's destination id. False when no
    // member takes it.
    bool hand_over(const asio::ip::udp::endpoint& from, ByteSpan datagram, const ngtcp2_cid& dcid,
                   const std::optional<ngtcp2_cid>& original_dcid);
    // Takes a place in this endpoint's queue of datagrams handed over by other members (the
    // taker gives it back, with forwarded_waiting_, once the datagram is handled or not sent).
    // Past max_forwarded_waiting there is none: the datagram is dropped, as a full socket buffer
    // drops it (else a flood of them would move from the kernel's buffer to our heap).
    bool take_forwarded_place();
    // Flushes the connections a turn of datagrams touched, each under its lock.
    static void flush_all(std::vector<std::shared_ptr<Connection>>& touched);
    // Hands a datagram of a connection that member `owner` owns to that member (a copy, on its
    // strand).
    void forward(std::size_t owner, const asio::ip::udp::endpoint& from, ByteSpan datagram);
    void send_version_negotiation(const asio::ip::udp::endpoint& from,
                                  const ngtcp2_version_cid& vc);
    // Answers a client's Initial (header `hd`) with a Retry whose token binds its address and
    // original destination id; keeps nothing.
    void send_retry(const asio::ip::udp::endpoint& from, const ngtcp2_pkt_hd& hd);
    // The original destination id in a Retry token we made for `from`, if the token is valid.
    std::optional<ngtcp2_cid> check_retry_token(const asio::ip::udp::endpoint& from,
                                                const ngtcp2_pkt_hd& hd) const;
    // Under the lock.
    void add_write_waiter(const std::shared_ptr<Connection>& connection);
    void arm_write_wait();
    bool drain_pending();
    void close_if_unused();

    asio::any_io_executor executor_;
    asio::strand<asio::any_io_executor> strand_;
    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint local_;
    std::shared_ptr<const TlsContext> tls_;
    Config config_;
    std::array<std::uint8_t, 32> reset_secret_{};
    std::array<std::uint8_t, 32> retry_secret_{};
    std::shared_ptr<EndpointGroup> group_;
    std::uint8_t index_;

    // Lock order: taken under a connection's mutex (never the other way round) and under the
    // transport's; the group's event queue is taken under it. Held only for table look-ups and
    // system calls that do not block, never while calling into a connection.
    mutable std::mutex mutex_;
    bool listening_ = false;
    bool held_ = false;
    bool closed_ = false;
    std::unordered_map<CidKey, Connection*, CidHash> by_cid_;
    std::unordered_map<Connection*, std::shared_ptr<Connection>> owned_;  // until they finish
    // The destination ids of clients' first Initials handed to another member (its index), and
    // when, oldest first.
    std::unordered_map<CidKey, std::uint8_t, CidHash> handed_over_;
    std::deque<std::pair<CidKey, std::chrono::steady_clock::time_point>> handed_over_order_;

    // Written under the lock; other members read it to pick where a new connection goes.
    std::atomic<std::size_t> pending_handshakes_{0};
    std::size_t max_pending_handshakes_ = 0;  // this socket's share of the address's limit
    std::size_t retry_threshold_ = 0;         // and of its Retry threshold
    std::atomic<std::size_t> forwarded_waiting_{0};

    struct Datagram {
        ngtcp2_sockaddr_union to;
        ngtcp2_socklen to_len;
        std::size_t segment;
        Bytes data;
    };
    // The system call behind send(): -1 with errno as sendmsg sets it.
    ssize_t transmit(const ngtcp2_sockaddr* to, ngtcp2_socklen to_len, const std::uint8_t* data,
                     std::size_t size, std::size_t segment);
    bool gso_ = true;
    std::deque<Datagram> pending_;
    std::vector<std::weak_ptr<Connection>> write_waiters_;
    bool write_wait_armed_ = false;
};

}  // namespace p2p::quic
