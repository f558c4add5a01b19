#include "transport/quic/endpoint.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "transport/quic/address.hpp"
#include "transport/quic/connection.hpp"
#include "transport/quic/muxer.hpp"

namespace p2p::quic {
namespace {

constexpr int socket_buffer_size = 8 * 1024 * 1024;
// Datagrams read in one turn before the connections that got them write their answers.
constexpr int datagrams_per_turn = 64;

}  // namespace

Endpoint::Endpoint(asio::any_io_executor executor, std::shared_ptr<const TlsContext> tls, const Config& config)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      socket_(strand_),
      tls_(std::move(tls)),
      config_(config) {
    gnutls_rnd(GNUTLS_RND_KEY, reset_secret_.data(), reset_secret_.size());
}

Endpoint::~Endpoint() = default;

Result<std::shared_ptr<Endpoint>> Endpoint::bind(asio::any_io_executor executor, const asio::ip::udp::endpoint& local,
                                                 std::shared_ptr<const TlsContext> tls, const Config& config) {
    std::shared_ptr<Endpoint> e(new Endpoint(executor, std::move(tls), config));
    std::error_code ec;
    e->socket_.open(local.protocol(), ec);
    if (ec) return fail(ec);
    if (local.address().is_v6()) e->socket_.set_option(asio::ip::v6_only(true), ec);
    // Larger kernel buffers keep bursts of a fast stream from being dropped.
    e->socket_.set_option(asio::socket_base::receive_buffer_size(socket_buffer_size), ec);
    e->socket_.set_option(asio::socket_base::send_buffer_size(socket_buffer_size), ec);
    // Path-MTU discovery needs datagrams that are never fragmented.
    const int fd = e->socket_.native_handle();
    const int pmtud = IP_PMTUDISC_DO;
    if (local.address().is_v4())
        ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtud, sizeof pmtud);
    else
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtud, sizeof pmtud);
    const int one = 1;
    ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);  // receive offload where the kernel has it
    e->socket_.bind(local, ec);
    if (ec) return fail(ec);
    e->local_ = e->socket_.local_endpoint(ec);
    if (ec) return fail(ec);
    e->socket_.non_blocking(true, ec);
    if (ec) return fail(ec);
    asio::co_spawn(e->strand_, [e]() -> asio::awaitable<void> { co_await e->receive_loop(); }, asio::detached);
    return e;
}

asio::awaitable<void> Endpoint::receive_loop() {
    std::vector<std::uint8_t> buffer(65536);
    std::vector<std::shared_ptr<Connection>> touched;
    for (;;) {
        std::error_code ec;
        co_await socket_.async_wait(asio::ip::udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        std::lock_guard lock(mutex_);
        if (closed_) co_return;
        const std::uint64_t now = now_ns();
        for (int i = 0; i < datagrams_per_turn; ++i) {
            asio::ip::udp::endpoint from;
            iovec iov{buffer.data(), buffer.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
            msghdr message{};
            message.msg_name = from.data();
            message.msg_namelen = static_cast<socklen_t>(from.capacity());
            message.msg_iov = &iov;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(socket_.native_handle(), &message, MSG_DONTWAIT);
            if (n < 0) break;
            from.resize(message.msg_namelen);
            // With receive offload the kernel hands over several datagrams of one size at once.
            std::size_t segment = static_cast<std::size_t>(n);
            for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
                if (header->cmsg_level == SOL_UDP && header->cmsg_type == UDP_GRO) {
                    int size = 0;
                    std::memcpy(&size, CMSG_DATA(header), sizeof size);
                    if (size > 0) segment = static_cast<std::size_t>(size);
                }
            }
            for (std::size_t offset = 0; offset < static_cast<std::size_t>(n); offset += segment) {
                const std::size_t size = std::min(segment, static_cast<std::size_t>(n) - offset);
                handle_datagram(from, {buffer.data() + offset, size}, now, touched);
            }
        }
        for (auto& connection : touched) connection->flush();
        touched.clear();
    }
}

void Endpoint::handle_datagram(const asio::ip::udp::endpoint& from, ByteSpan datagram, std::uint64_t now,
                               std::vector<std::shared_ptr<Connection>>& touched) {
    ngtcp2_version_cid vc;
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), cid_length);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        if (listening_) send_version_negotiation(from, vc);
        return;
    }
    if (rv != 0) return;
    const auto remember = [&](const std::shared_ptr<Connection>& connection) {
        if (std::find(touched.begin(), touched.end(), connection) == touched.end()) touched.push_back(connection);
    };
    const auto known = by_cid_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    if (known != by_cid_.end()) {
        std::shared_ptr<Connection> connection = owned_.at(known->second);
        connection->receive(from, datagram, now);
        remember(connection);
        return;
    }
    // Only a client's Initial may open a connection, and only while someone takes them.
    if (!listening_ || events_.size() >= max_incoming_events || pending_handshakes_ >= max_pending_handshakes ||
        (datagram[0] & 0x80) == 0)
        return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0 || hd.version != NGTCP2_PROTO_VER_V1) return;
    auto connection = Connection::accept(shared_from_this(), hd, from);
    if (!connection) return;
    ++pending_handshakes_;  // until incoming_established or incoming_failed
    (*connection)->receive(from, datagram, now);
    remember(*connection);
}

void Endpoint::send_version_negotiation(const asio::ip::udp::endpoint& from, const ngtcp2_version_cid& vc) {
    std::uint8_t packet[256];
    std::uint8_t unused = 0;
    gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(packet, sizeof packet, unused, vc.scid, vc.scidlen,
                                                                vc.dcid, vc.dcidlen, versions, 1);
    if (n <= 0) return;
    ::sendto(socket_.native_handle(), packet, static_cast<std::size_t>(n), MSG_DONTWAIT, from.data(), from.size());
}

// ---- users ----

void Endpoint::set_listening(bool listening) {
    listening_ = listening;
    if (listening) return;
    // Connections nobody will take are closed; their handles must die outside the lock.
    auto abandoned = std::make_shared<std::deque<ListenerEvent>>(std::move(events_));
    events_.clear();
    asio::post(executor_, [abandoned] {});
    event_waiter_.complete(ListenerClosed{});
    close_if_unused();
}

void Endpoint::set_held(bool held) {
    held_ = held;
    close_if_unused();
}

void Endpoint::close_if_unused() {
    if (closed_ || listening_ || held_ || !owned_.empty()) return;
    closed_ = true;
    asio::post(strand_, [self = shared_from_this()] {
        std::error_code ec;
        self->socket_.close(ec);
    });
}

void Endpoint::next_event(Completion<ListenerEvent> done) {
    if (!events_.empty()) {
        ListenerEvent event = std::move(events_.front());
        events_.pop_front();
        return done(std::move(event));
    }
    if (!listening_) return done(ListenerClosed{});
    event_waiter_.wait(std::move(done));
}

void Endpoint::push_event(ListenerEvent event) {
    if (event_waiter_.pending())
        event_waiter_.complete(std::move(event));
    else
        events_.push_back(std::move(event));
}

void Endpoint::incoming_established(const std::shared_ptr<Connection>& connection) {
    --pending_handshakes_;
    if (!listening_) {
        // Nobody will take it. This runs inside ngtcp2, so the close happens in a new turn.
        asio::post(executor_, [connection, self = shared_from_this()] {
            std::lock_guard lock(self->mutex_);
            connection->close();
        });
        return;
    }
    push_event(ListenerIncoming{make_connection_record(connection, to_multiaddr(local_))});
}

void Endpoint::incoming_failed(const Connection& connection, std::error_code cause) {
    --pending_handshakes_;
    if (!listening_) return;
    push_event(ListenerIncomingError{to_multiaddr(local_), to_multiaddr(connection.remote()), cause});
}

void Endpoint::adopt(const std::shared_ptr<Connection>& connection) { owned_.emplace(connection.get(), connection); }

void Endpoint::release(Connection& connection) {
    auto it = owned_.find(&connection);
    if (it == owned_.end()) return;
    // The last reference may go here: let it go outside the lock.
    asio::post(executor_, [last = std::move(it->second)] {});
    owned_.erase(it);
    close_if_unused();
}

void Endpoint::register_cid(const std::string& cid, Connection& connection) { by_cid_[cid] = &connection; }

void Endpoint::unregister_cid(const std::string& cid) { by_cid_.erase(cid); }

void Endpoint::generate_cid(ngtcp2_cid& cid, std::size_t length) const {
    cid.datalen = length;
    gnutls_rnd(GNUTLS_RND_NONCE, cid.data, length);
}

void Endpoint::reset_token(std::uint8_t* token, const ngtcp2_cid& cid) const {
    ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(), reset_secret_.size(), &cid);
}

// ---- sending ----

ssize_t Endpoint::transmit(const ngtcp2_sockaddr* to, ngtcp2_socklen to_len, const std::uint8_t* data,
                           std::size_t size, std::size_t segment) {
    const int fd = socket_.native_handle();
    if (segment == 0 || size <= segment) return ::sendto(fd, data, size, MSG_DONTWAIT, to, to_len);
    if (gso_) {
        iovec iov{const_cast<std::uint8_t*>(data), size};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        msghdr message{};
        message.msg_name = const_cast<ngtcp2_sockaddr*>(to);
        message.msg_namelen = to_len;
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_UDP;
        header->cmsg_type = UDP_SEGMENT;
        header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segment_size = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(header), &segment_size, sizeof segment_size);
        const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT);
        if (n >= 0 || (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT)) return n;
        gso_ = false;  // the path or the kernel cannot segment: one datagram per call from now on
    }
    for (std::size_t offset = 0; offset < size; offset += segment) {
        const ssize_t n = ::sendto(fd, data + offset, std::min(segment, size - offset), MSG_DONTWAIT, to, to_len);
        if (n < 0) return n;  // the rest is lost; QUIC's loss recovery resends it
    }
    return static_cast<ssize_t>(size);
}

bool Endpoint::send(const ngtcp2_addr& remote, const std::uint8_t* data, std::size_t size, std::size_t segment,
                    const std::shared_ptr<Connection>& connection) {
    if (closed_) return true;
    const auto keep = [&] {
        Datagram datagram{};
        std::memcpy(&datagram.to, remote.addr, remote.addrlen);
        datagram.to_len = remote.addrlen;
        datagram.segment = segment;
        datagram.data.assign(data, data + size);
        pending_.push_back(std::move(datagram));
        if (connection) wait_writable(connection);
        return false;
    };
    if (!pending_.empty()) return keep();
    const ssize_t n = transmit(remote.addr, remote.addrlen, data, size, segment);
    if (n >= 0) return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return keep();
    // EMSGSIZE (a path-MTU probe larger than the path) or an unreachable peer: the datagram is
    // lost and QUIC's loss recovery deals with it.
    return true;
}

void Endpoint::wait_writable(const std::shared_ptr<Connection>& connection) {
    const bool known = std::any_of(write_waiters_.begin(), write_waiters_.end(),
                                   [&](const std::weak_ptr<Connection>& w) { return w.lock() == connection; });
    if (!known) write_waiters_.push_back(connection);
    arm_write_wait();
}

void Endpoint::arm_write_wait() {
    if (write_wait_armed_) return;
    write_wait_armed_ = true;
    asio::post(strand_, [self = shared_from_this()] {
        self->socket_.async_wait(asio::ip::udp::socket::wait_write, [self](const std::error_code& ec) {
            std::lock_guard lock(self->mutex_);
            self->write_wait_armed_ = false;
            if (!ec) self->on_writable();
        });
    });
}

void Endpoint::on_writable() {
    while (!pending_.empty()) {
        const Datagram& datagram = pending_.front();
        const ssize_t n =
            transmit(&datagram.to.sa, datagram.to_len, datagram.data.data(), datagram.data.size(), datagram.segment);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
            arm_write_wait();
            return;
        }
        pending_.pop_front();
    }
    auto waiters = std::move(write_waiters_);
    write_waiters_.clear();
    for (auto& weak : waiters)
        if (auto connection = weak.lock()) connection->flush();
}

}  // namespace p2p::quic
