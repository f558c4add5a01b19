#include "transport/quic/endpoint.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "transport/quic/address.hpp"
#include "transport/quic/connection.hpp"
#include "transport/quic/endpoint_group.hpp"
#include "transport/quic/muxer.hpp"
#include "transport/quic/steering.hpp"

namespace p2p::quic {
namespace {

constexpr int socket_buffer_size = 8 * 1024 * 1024;
// Datagrams read in one turn before the connections that got them write their answers.
constexpr int datagrams_per_turn = 64;

}  // namespace

Endpoint::Endpoint(asio::any_io_executor executor, std::shared_ptr<const TlsContext> tls,
                   const Config& config, std::shared_ptr<EndpointGroup> group, std::size_t index)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      socket_(strand_),
      tls_(std::move(tls)),
      config_(config),
      group_(std::move(group)),
      index_(static_cast<std::uint8_t>(index)) {
    gnutls_rnd(GNUTLS_RND_KEY, reset_secret_.data(), reset_secret_.size());
    gnutls_rnd(GNUTLS_RND_KEY, retry_secret_.data(), retry_secret_.size());
}

Endpoint::~Endpoint() = default;

Result<std::shared_ptr<Endpoint>> Endpoint::bind(asio::any_io_executor executor,
                                                 const asio::ip::udp::endpoint& local,
                                                 std::shared_ptr<const TlsContext> tls,
                                                 const Config& config,
                                                 std::shared_ptr<EndpointGroup> group,
                                                 std::size_t index, PortSharing sharing) {
    std::shared_ptr<Endpoint> e(
        new Endpoint(executor, std::move(tls), config, std::move(group), index));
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
    ::setsockopt(fd, SOL_UDP, UDP_GRO, &one,
                 sizeof one);  // receive offload where the kernel has it
    // The first socket binds without SO_REUSEPORT: bound with it, port 0 may pick a port that
    // another socket with SO_REUSEPORT of the same user already has (the two would then share
    // traffic), and a fixed port would join such a socket. Set after the bind, the others can
    // join this one (the kernel forms the group when the second arrives).
    const auto reuse_port = [&] {
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
            ec = std::error_code(errno, std::system_category());
    };
    if (sharing == PortSharing::joins) reuse_port();
    if (ec) return fail(ec);
    e->socket_.bind(local, ec);
    if (ec) return fail(ec);
    if (sharing == PortSharing::opens) reuse_port();
    if (ec) return fail(ec);
    e->local_ = e->socket_.local_endpoint(ec);
    if (ec) return fail(ec);
    e->socket_.non_blocking(true, ec);
    if (ec) return fail(ec);
    return e;
}

bool Endpoint::steer_group(std::size_t members) {
    return steer_by_connection_id(socket_.native_handle(), members);
}

void Endpoint::start() {
    {
        std::lock_guard lock(mutex_);
        const std::size_t members = std::max<std::size_t>(group_->size(), 1);
        max_pending_handshakes_ = (config_.max_pending_handshakes + members - 1) / members;
        retry_threshold_ = (config_.retry_threshold + members - 1) / members;
    }
    asio::co_spawn(
        strand_,
        [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->receive_loop(); },
        asio::detached);
}

asio::awaitable<void> Endpoint::receive_loop() {
    std::vector<std::uint8_t> buffer(65536);
    std::vector<std::shared_ptr<Connection>> touched;
    for (;;) {
        std::error_code ec;
        co_await socket_.async_wait(asio::ip::udp::socket::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        {
            std::lock_guard lock(mutex_);
            if (closed_) co_return;
        }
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
            for (cmsghdr* header = CMSG_FIRSTHDR(&message); header;
                 header = CMSG_NXTHDR(&message, header)) {
                if (header->cmsg_level == SOL_UDP && header->cmsg_type == UDP_GRO) {
                    int size = 0;
                    std::memcpy(&size, CMSG_DATA(header), sizeof size);
                    if (size > 0) segment = static_cast<std::size_t>(size);
                }
            }
            for (std::size_t offset = 0; offset < static_cast<std::size_t>(n); offset += segment) {
                const std::size_t size = std::min(segment, static_cast<std::size_t>(n) - offset);
                handle_datagram(from, {buffer.data() + offset, size}, touched, false);
            }
        }
        flush_all(touched);
    }
}

void Endpoint::flush_all(std::vector<std::shared_ptr<Connection>>& touched) {
    for (auto& connection : touched) {
        std::lock_guard lock(connection->mutex());
        connection->flush();
    }
    touched.clear();
}

void Endpoint::deliver(const std::shared_ptr<Connection>& connection,
                       const asio::ip::udp::endpoint& from, ByteSpan datagram,
                       std::vector<std::shared_ptr<Connection>>& touched) {
    // The connection's lock, and the time read under it: other threads also drive the
    // connection, and its timestamps never go back.
    {
        std::lock_guard lock(connection->mutex());
        connection->receive(from, datagram, now_ns());
    }
    if (std::find(touched.begin(), touched.end(), connection) == touched.end())
        touched.push_back(connection);
}

void Endpoint::handle_datagram(const asio::ip::udp::endpoint& from, ByteSpan datagram,
                               std::vector<std::shared_ptr<Connection>>& touched, bool forwarded) {
    ngtcp2_version_cid vc;
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), cid_length);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        if (listening()) send_version_negotiation(from, vc);
        return;
    }
    if (rv != 0) return;
    const CidKey dcid(vc.dcid, vc.dcidlen);
    std::shared_ptr<Connection> known;
    std::optional<std::size_t> taken_over_by;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        const auto cid = by_cid_.find(dcid);
        if (cid != by_cid_.end()) {
            if (const auto owner = owned_.find(cid->second); owner != owned_.end())
                known = owner->second;
        } else if (const auto handed = handed_over_.find(dcid); handed != handed_over_.end()) {
            taken_over_by = handed->second;
        }
    }
    if (known) return deliver(known, from, datagram, touched);
    // The rest of a client's first flight (a ClientHello may fill several Initials), or that
    // flight sent again, after another member took its handshake over: it carries the id that
    // steered it here. Queued behind the handed-over Initial, it finds its connection there.
    if (taken_over_by && !forwarded) return forward(*taken_over_by, from, datagram);
    // An id of ours names its endpoint; another member's datagram goes there. That member also
    // takes a client's first Initial whose random id happens to name it, and so every later
    // datagram that carries the same id.
    if (!forwarded && vc.dcidlen == cid_length && vc.dcid[0] != index_ &&
        vc.dcid[0] < group_->size())
        return forward(vc.dcid[0], from, datagram);
    // Only a client's Initial may open a connection, and only while someone takes them.
    if ((datagram[0] & 0x80) == 0) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0 ||
        hd.version != NGTCP2_PROTO_VER_V1)
        return;
    // A token is only ever one of our Retry tokens (we send no NEW_TOKEN): one that does not
    // check out is dropped.
    std::optional<ngtcp2_cid> original_dcid;
    if (hd.token.len > 0) {
        original_dcid = check_retry_token(from, hd);
        if (!original_dcid) return;
    }
    bool retry = false;
    {
        std::lock_guard lock(mutex_);
        if (!listening_ || pending_handshakes_ >= max_pending_handshakes_ ||
            group_->events().size() >= max_incoming_events)
            return;
        retry = !original_dcid && pending_handshakes_ >= retry_threshold_;
    }
    if (retry) return send_retry(from, hd);
    if (!forwarded && hand_over(from, datagram, hd.dcid, original_dcid)) return;
    if (!reserve_handshake()) return;
    accept(from, datagram, hd, original_dcid, touched);
}

void Endpoint::accept(const asio::ip::udp::endpoint& from, ByteSpan datagram,
                      const ngtcp2_pkt_hd& hd, const std::optional<ngtcp2_cid>& original_dcid,
                      std::vector<std::shared_ptr<Connection>>& touched) {
    auto connection = Connection::accept(shared_from_this(), hd, from, original_dcid);
    if (!connection) return release_handshake();
    deliver(*connection, from, datagram, touched);
}

bool Endpoint::reserve_handshake() {
    std::lock_guard lock(mutex_);
    if (!listening_ || closed_ || pending_handshakes_ >= max_pending_handshakes_) return false;
    ++pending_handshakes_;  // until incoming_established or incoming_failed
    return true;
}

void Endpoint::release_handshake() {
    std::lock_guard lock(mutex_);
    --pending_handshakes_;
}

bool Endpoint::remember_handed_over(const CidKey& cid, std::size_t member) {
    std::lock_guard lock(mutex_);
    // An entry is needed while the client may still send its first flight to this id: for the
    // handshake's time at most.
    const auto now = std::chrono::steady_clock::now();
    while (!handed_over_order_.empty() &&
           now - handed_over_order_.front().second > config_.handshake_timeout) {
        handed_over_.erase(handed_over_order_.front().first);
        handed_over_order_.pop_front();
    }
    if (handed_over_.size() >= max_handed_over_remembered) return false;
    if (!handed_over_.emplace(cid, static_cast<std::uint8_t>(member)).second) return false;
    handed_over_order_.emplace_back(cid, now);
    return true;
}

bool Endpoint::hand_over(const asio::ip::udp::endpoint& from, ByteSpan datagram,
                         const ngtcp2_cid& dcid, const std::optional<ngtcp2_cid>& original_dcid) {
    // The member with the fewest handshakes under way, if it has clearly fewer than this one.
    const std::size_t own = pending_handshakes_.load(std::memory_order_relaxed);
    std::shared_ptr<Endpoint> target;
    std::size_t target_index = 0;
    std::size_t fewest = own;
    for (std::size_t i = 0; i < group_->size(); ++i) {
        if (i == index_) continue;
        auto member = group_->member(i);
        if (!member) continue;
        const std::size_t pending = member->pending_handshakes_.load(std::memory_order_relaxed);
        if (pending + handover_margin <= fewest) {
            fewest = pending;
            target = std::move(member);
            target_index = i;
        }
    }
    if (!target) return false;
    // Handed-over Initials count against the same bound as other handed-over datagrams.
    if (!target->take_forwarded_place()) return false;
    if (!target->reserve_handshake()) {
        target->forwarded_waiting_.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    if (!remember_handed_over(CidKey(dcid), target_index)) {
        target->release_handshake();
        target->forwarded_waiting_.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    asio::post(target->strand_,
               [target, from, original_dcid, data = Bytes(datagram.begin(), datagram.end())] {
                   target->forwarded_waiting_.fetch_sub(1, std::memory_order_relaxed);
                   ngtcp2_pkt_hd hd;
                   if (ngtcp2_accept(&hd, data.data(), data.size()) != 0)
                       return target->release_handshake();
                   std::vector<std::shared_ptr<Connection>> touched;
                   target->accept(from, data, hd, original_dcid, touched);
                   flush_all(touched);
               });
    return true;
}

bool Endpoint::take_forwarded_place() {
    if (forwarded_waiting_.fetch_add(1, std::memory_order_relaxed) < max_forwarded_waiting)
        return true;
    forwarded_waiting_.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

void Endpoint::forward(std::size_t owner, const asio::ip::udp::endpoint& from, ByteSpan datagram) {
    auto target = group_->member(owner);
    if (!target) return;
    if (!target->take_forwarded_place()) return;
    asio::post(target->strand_, [target, from, data = Bytes(datagram.begin(), datagram.end())] {
        target->forwarded_waiting_.fetch_sub(1, std::memory_order_relaxed);
        std::vector<std::shared_ptr<Connection>> touched;
        target->handle_datagram(from, data, touched, true);
        flush_all(touched);
    });
}

void Endpoint::send_retry(const asio::ip::udp::endpoint& from, const ngtcp2_pkt_hd& hd) {
    ngtcp2_cid retry_scid;
    generate_cid(retry_scid,
                 cid_length);  // names this endpoint: the client's next Initial comes here
    std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
    const ngtcp2_ssize token_length = ngtcp2_crypto_generate_retry_token(
        token, retry_secret_.data(), retry_secret_.size(), hd.version,
        reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
        static_cast<ngtcp2_socklen>(from.size()), &retry_scid, &hd.dcid, now_ns());
    if (token_length < 0) return;
    std::uint8_t packet[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
    const ngtcp2_ssize n =
        ngtcp2_crypto_write_retry(packet, sizeof packet, hd.version, &hd.scid, &retry_scid,
                                  &hd.dcid, token, static_cast<std::size_t>(token_length));
    if (n <= 0) return;
    ::sendto(socket_.native_handle(), packet, static_cast<std::size_t>(n), MSG_DONTWAIT,
             from.data(), from.size());
}

std::optional<ngtcp2_cid> Endpoint::check_retry_token(const asio::ip::udp::endpoint& from,
                                                      const ngtcp2_pkt_hd& hd) const {
    if (hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return std::nullopt;
    ngtcp2_cid original;
    if (ngtcp2_crypto_verify_retry_token(&original, hd.token.base, hd.token.len,
                                         retry_secret_.data(), retry_secret_.size(), hd.version,
                                         reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
                                         static_cast<ngtcp2_socklen>(from.size()), &hd.dcid,
                                         retry_token_lifetime, now_ns()) != 0)
        return std::nullopt;
    return original;
}

void Endpoint::send_version_negotiation(const asio::ip::udp::endpoint& from,
                                        const ngtcp2_version_cid& vc) {
    std::uint8_t packet[256];
    std::uint8_t unused = 0;
    gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
        packet, sizeof packet, unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
    if (n <= 0) return;
    ::sendto(socket_.native_handle(), packet, static_cast<std::size_t>(n), MSG_DONTWAIT,
             from.data(), from.size());
}

// ---- users ----

void Endpoint::set_listening(bool listening) {
    std::lock_guard lock(mutex_);
    listening_ = listening;
    if (!listening) close_if_unused();
}

bool Endpoint::listening() const {
    std::lock_guard lock(mutex_);
    return listening_;
}

bool Endpoint::dialable() const {
    std::lock_guard lock(mutex_);
    return listening_ && !closed_;
}

void Endpoint::set_held(bool held) {
    std::lock_guard lock(mutex_);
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

// The event goes into the queue under the endpoint's lock, so that it never arrives after the
// listener closed the queue (it stops every endpoint's listening first).
void Endpoint::incoming_established(const std::shared_ptr<Connection>& connection) {
    {
        std::lock_guard lock(mutex_);
        --pending_handshakes_;
        if (listening_) {
            group_->events().push(
                ListenerIncoming{make_connection_record(connection, to_multiaddr(local_))});
            return;
        }
    }
    // Nobody will take it. This runs inside ngtcp2, so the close happens in a new turn.
    asio::post(executor_, [connection] {
        std::lock_guard lock(connection->mutex());
        connection->close();
    });
}

void Endpoint::incoming_failed(const Connection& connection, std::error_code cause) {
    std::lock_guard lock(mutex_);
    --pending_handshakes_;
    if (!listening_) return;
    group_->events().push(
        ListenerIncomingError{to_multiaddr(local_), to_multiaddr(connection.remote()), cause});
}

void Endpoint::adopt(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    owned_.emplace(connection.get(), connection);
}

void Endpoint::release(Connection& connection) {
    std::lock_guard lock(mutex_);
    auto it = owned_.find(&connection);
    if (it == owned_.end()) return;
    // The last reference may go here: let it go outside the lock.
    asio::post(executor_, [last = std::move(it->second)] {});
    owned_.erase(it);
    close_if_unused();
}

void Endpoint::register_cid(const CidKey& cid, Connection& connection) {
    std::lock_guard lock(mutex_);
    by_cid_[cid] = &connection;
}

void Endpoint::unregister_cid(const CidKey& cid) {
    std::lock_guard lock(mutex_);
    by_cid_.erase(cid);
}

void Endpoint::generate_cid(ngtcp2_cid& cid, std::size_t length) const {
    cid.datalen = length;
    gnutls_rnd(GNUTLS_RND_NONCE, cid.data, length);
    if (length == cid_length) cid.data[0] = index_;
}

void Endpoint::reset_token(std::uint8_t* token, const ngtcp2_cid& cid) const {
    ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(), reset_secret_.size(),
                                                 &cid);
}

// ---- sending ----

ssize_t Endpoint::transmit(const ngtcp2_sockaddr* to, ngtcp2_socklen to_len,
                           const std::uint8_t* data, std::size_t size, std::size_t segment) {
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
        const ssize_t n =
            ::sendto(fd, data + offset, std::min(segment, size - offset), MSG_DONTWAIT, to, to_len);
        if (n < 0) return n;  // the rest is lost; QUIC's loss recovery resends it
    }
    return static_cast<ssize_t>(size);
}

bool Endpoint::send(const ngtcp2_addr& remote, const std::uint8_t* data, std::size_t size,
                    std::size_t segment, const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    if (closed_) return true;
    const auto keep = [&] {
        Datagram datagram{};
        std::memcpy(&datagram.to, remote.addr, remote.addrlen);
        datagram.to_len = remote.addrlen;
        datagram.segment = segment;
        datagram.data.assign(data, data + size);
        pending_.push_back(std::move(datagram));
        if (connection) add_write_waiter(connection);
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

bool Endpoint::blocked() const {
    std::lock_guard lock(mutex_);
    return !pending_.empty();
}

void Endpoint::wait_writable(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    add_write_waiter(connection);
}

void Endpoint::add_write_waiter(const std::shared_ptr<Connection>& connection) {
    const bool known =
        std::any_of(write_waiters_.begin(), write_waiters_.end(),
                    [&](const std::weak_ptr<Connection>& w) { return w.lock() == connection; });
    if (!known) write_waiters_.push_back(connection);
    arm_write_wait();
}

void Endpoint::arm_write_wait() {
    if (write_wait_armed_) return;
    write_wait_armed_ = true;
    asio::post(strand_, [self = shared_from_this()] {
        self->socket_.async_wait(asio::ip::udp::socket::wait_write,
                                 [self](const std::error_code& ec) {
                                     std::vector<std::weak_ptr<Connection>> waiters;
                                     {
                                         std::lock_guard lock(self->mutex_);
                                         self->write_wait_armed_ = false;
                                         if (ec || !self->drain_pending()) return;
                                         waiters = std::exchange(self->write_waiters_, {});
                                     }
                                     // The queue is empty: the connections that waited write again,
                                     // each under its lock.
                                     for (auto& weak : waiters) {
                                         if (auto connection = weak.lock()) {
                                             std::lock_guard lock(connection->mutex());
                                             connection->flush();
                                         }
                                     }
                                 });
    });
}

// Sends what waited for room; false (and waiting again) when the socket fills up again.
bool Endpoint::drain_pending() {
    while (!pending_.empty()) {
        const Datagram& datagram = pending_.front();
        const ssize_t n = transmit(&datagram.to.sa, datagram.to_len, datagram.data.data(),
                                   datagram.data.size(), datagram.segment);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
            arm_write_wait();
            return false;
        }
        pending_.pop_front();
    }
    return true;
}

}  // namespace p2p::quic
