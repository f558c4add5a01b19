// One UDP socket and the QUIC connections that share it, told apart by connection id. The
// endpoint's mutex guards everything of it and of its connections; its receive loop runs on
// its own strand. It lives while someone uses it: a listener, the transport (for dialling) or
// a connection; the socket closes when the last one is gone.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>
#include <ngtcp2/ngtcp2.h>

#include "p2p/core/transport.hpp"
#include "p2p/transport/quic/quic_transport.hpp"
#include "transport/quic/completion.hpp"
#include "transport/quic/tls.hpp"

namespace p2p::quic {

class Connection;

class Endpoint : public std::enable_shared_from_this<Endpoint> {
public:
    // Binds a socket to `local` and starts receiving; the system's error if binding fails.
    static Result<std::shared_ptr<Endpoint>> bind(asio::any_io_executor executor,
                                                  const asio::ip::udp::endpoint& local,
                                                  std::shared_ptr<const TlsContext> tls, const Config& config);
    ~Endpoint();

    std::mutex& mutex() { return mutex_; }
    const asio::any_io_executor& executor() const { return executor_; }
    const Config& config() const { return config_; }
    const TlsContext& tls() const { return *tls_; }
    const asio::ip::udp::endpoint& local() const { return local_; }

    // Users other than connections (under the lock). The listener sets listening; the transport
    // holds its dial endpoints.
    void set_listening(bool listening);
    bool listening() const { return listening_; }
    void set_held(bool held);
    bool closed() const { return closed_; }

    // Listener events: the listen addresses, established inbound connections and failed
    // inbound handshakes. Events beyond max_incoming_events wait in no queue: the connection
    // is refused instead (see handle_datagram).
    void next_event(Completion<ListenerEvent> done);
    void push_event(ListenerEvent event);
    void incoming_established(const std::shared_ptr<Connection>& connection);
    void incoming_failed(const Connection& connection, std::error_code cause);

    // For connections (under the lock).
    void adopt(const std::shared_ptr<Connection>& connection);
    void release(Connection& connection);
    void register_cid(const std::string& cid, Connection& connection);
    void unregister_cid(const std::string& cid);
    void generate_cid(ngtcp2_cid& cid, std::size_t length) const;
    void reset_token(std::uint8_t* token, const ngtcp2_cid& cid) const;
    // Sends one datagram, or with `segment` nonzero a batch of datagrams of that size (the last
    // may be shorter) in one call. False when the socket is full: the data is kept and sent
    // first once it drains, and `connection` is flushed again then.
    bool send(const ngtcp2_addr& remote, const std::uint8_t* data, std::size_t size, std::size_t segment,
              const std::shared_ptr<Connection>& connection);
    bool blocked() const { return !pending_.empty(); }
    void wait_writable(const std::shared_ptr<Connection>& connection);

    static constexpr std::size_t cid_length = 16;
    static constexpr std::size_t max_incoming_events = 256;
    // Inbound handshakes in progress at once; further clients' Initials are dropped (they retry).
    static constexpr std::size_t max_pending_handshakes = 1024;

private:
    Endpoint(asio::any_io_executor executor, std::shared_ptr<const TlsContext> tls, const Config& config);
    asio::awaitable<void> receive_loop();
    void handle_datagram(const asio::ip::udp::endpoint& from, ByteSpan datagram, std::uint64_t now,
                         std::vector<std::shared_ptr<Connection>>& touched);
    void send_version_negotiation(const asio::ip::udp::endpoint& from, const ngtcp2_version_cid& vc);
    void arm_write_wait();
    void on_writable();
    void close_if_unused();

    asio::any_io_executor executor_;
    asio::strand<asio::any_io_executor> strand_;
    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint local_;
    std::shared_ptr<const TlsContext> tls_;
    Config config_;
    std::array<std::uint8_t, 32> reset_secret_{};

    std::mutex mutex_;
    bool listening_ = false;
    bool held_ = false;
    bool closed_ = false;
    std::unordered_map<std::string, Connection*> by_cid_;
    std::unordered_map<Connection*, std::shared_ptr<Connection>> owned_;  // until they finish

    std::size_t pending_handshakes_ = 0;
    std::deque<ListenerEvent> events_;
    Waiter<ListenerEvent> event_waiter_;

    struct Datagram {
        ngtcp2_sockaddr_union to;
        ngtcp2_socklen to_len;
        std::size_t segment;
        Bytes data;
    };
    // The system call behind send(): -1 with errno as sendmsg sets it.
    ssize_t transmit(const ngtcp2_sockaddr* to, ngtcp2_socklen to_len, const std::uint8_t* data, std::size_t size,
                     std::size_t segment);
    bool gso_ = true;
    std::deque<Datagram> pending_;
    std::vector<std::weak_ptr<Connection>> write_waiters_;
    bool write_wait_armed_ = false;
};

}  // namespace p2p::quic
