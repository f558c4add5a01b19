#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "p2p/transport/quic/quic_transport.hpp"
#include "transport/quic/address.hpp"
#include "transport/quic/completion.hpp"
#include "transport/quic/connection.hpp"
#include "transport/quic/endpoint.hpp"
#include "transport/quic/endpoint_group.hpp"
#include "transport/quic/muxer.hpp"
#include "transport/quic/tls.hpp"

namespace p2p::quic {
namespace {

// The addresses a socket bound to `local` can be reached at: itself, or for an unspecified
// address every address of the same family on an interface that is up.
std::vector<asio::ip::udp::endpoint> reachable_addresses(const asio::ip::udp::endpoint& local) {
    if (!local.address().is_unspecified()) return {local};
    std::vector<asio::ip::udp::endpoint> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {local};
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || !(it->ifa_flags & IFF_UP)) continue;
        if (local.address().is_v4() && it->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            out.emplace_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)), local.port());
        } else if (local.address().is_v6() && it->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
            const asio::ip::address_v6 address(bytes, in6->sin6_scope_id);
            if (!address.is_link_local()) out.emplace_back(address, local.port());
        }
    }
    ::freeifaddrs(list);
    if (out.empty()) out.push_back(local);
    return out;
}

// One listen address: the events of all sockets of its group, merged.
class QuicListener final : public Listener {
  public:
    explicit QuicListener(std::shared_ptr<EndpointGroup> group)
        : group_(std::move(group)), members_(group_->members()) {}
    ~QuicListener() override { close(); }

    asio::awaitable<ListenerEvent> next() override {
        co_return co_await suspend<ListenerEvent>(
            [this](Completion<ListenerEvent> done) { group_->events().next(std::move(done)); });
    }

    void close() override {
        // Every socket stops taking connections before the queue closes, so that no event
        // arrives after ListenerClosed. The connections nobody took close as `abandoned` goes,
        // outside every lock.
        for (auto& endpoint : members_) endpoint->set_listening(false);
        auto abandoned = group_->events().close();
    }

  private:
    std::shared_ptr<EndpointGroup> group_;
    std::vector<std::shared_ptr<Endpoint>> members_;
};

class QuicTransport final : public Transport {
  public:
    QuicTransport(std::shared_ptr<const TlsContext> tls, asio::any_io_executor executor,
                  const Config& config)
        : tls_(std::move(tls)), loops_(executor), config_(config) {
        for (auto& family : dialers_) family.resize(loops_.size());
    }

    ~QuicTransport() override {
        for (auto& family : dialers_)
            for (auto& endpoint : family)
                if (endpoint) endpoint->set_held(false);
    }

    bool supports(const Multiaddr& address) const override {
        return to_udp_endpoint(address).has_value();
    }

    void limit_pending_inbound(std::size_t limit) override {
        config_.max_pending_handshakes = limit;
    }

    Result<ListenerPtr> listen(const Multiaddr& address) override {
        const auto local = to_udp_endpoint(address);
        if (!local || address.peer_id()) return fail(Errc::unsupported_address);
        auto group = EndpointGroup::bind(loops_, *local, config_.listen_sockets, tls_, config_);
        if (!group) return fail(group.error());
        for (auto& endpoint : (*group)->members()) endpoint->set_listening(true);
        for (const auto& reachable : reachable_addresses((*group)->local()))
            (*group)->events().push(ListenerNewAddress{to_multiaddr(reachable)});
        std::lock_guard lock(mutex_);
        std::erase_if(listeners_,
                      [](const std::weak_ptr<EndpointGroup>& weak) { return weak.expired(); });
        listeners_.push_back(*group);
        return std::make_unique<QuicListener>(std::move(*group));
    }

    asio::awaitable<Result<p2p::Connection>> dial(const Multiaddr& address,
                                                  std::optional<PeerId> expected_peer) override {
        const auto remote = to_udp_endpoint(address);
        if (!remote) co_return fail(Errc::unsupported_address);
        if (!expected_peer) expected_peer = address.peer_id();
        auto endpoint = endpoint_for(*remote);
        if (!endpoint) co_return fail(endpoint.error());
        auto connected = Connection::connect(*endpoint, *remote, std::move(expected_peer));
        if (!connected) co_return fail(connected.error());
        std::shared_ptr<Connection> connection = std::move(*connected);
        const Result<void> established =
            co_await suspend<Result<void>>([&](Completion<Result<void>> done) {
                std::lock_guard lock(connection->mutex());
                connection->wait_established(std::move(done));
            });
        if (!established) co_return fail(established.error());
        std::lock_guard lock(connection->mutex());
        co_return make_connection_record(std::move(connection), to_multiaddr((*endpoint)->local()));
    }

  private:
    // A listening socket of the remote's family whose address can reach it (the sockets of a
    // listen address take turns), else one of the transport's own dialling sockets of that
    // family, one on each event loop, taken in turn.
    Result<std::shared_ptr<Endpoint>> endpoint_for(const asio::ip::udp::endpoint& remote) {
        std::lock_guard lock(mutex_);
        for (const auto& weak : listeners_) {
            auto group = weak.lock();
            if (!group) continue;
            const auto& local = group->local().address();
            if (local.is_v4() != remote.address().is_v4()) continue;
            if (!local.is_unspecified() && local.is_loopback() != remote.address().is_loopback())
                continue;
            if (auto endpoint = group->next_dialer()) return endpoint;
        }
        const std::size_t loop = next_dialer_++ % loops_.size();
        auto& dialer = dialers_[remote.address().is_v4() ? 0 : 1][loop];
        if (!dialer) {
            const asio::ip::udp::endpoint any(
                remote.address().is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), 0);
            const EventLoops own(loops_[loop]);
            auto group = EndpointGroup::bind(own, any, 1, tls_, config_);
            if (!group) return fail(group.error());
            auto endpoint = (*group)->member(0);
            endpoint->set_held(true);
            dialer = std::move(endpoint);
        }
        return dialer;
    }

    std::shared_ptr<const TlsContext> tls_;
    EventLoops loops_;
    Config config_;
    // Guards the two tables below. Lock order: taken first (an endpoint's mutex may be taken
    // under it, to pick or hold a dialling socket), never under an endpoint's or a connection's.
    std::mutex mutex_;
    std::vector<std::weak_ptr<EndpointGroup>> listeners_;
    std::vector<std::shared_ptr<Endpoint>> dialers_[2];  // IPv4, IPv6; one per loop
    std::size_t next_dialer_ = 0;
};

}  // namespace

std::size_t default_listen_sockets() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
}

Result<TransportHandle> create_transport(const Keypair& identity, asio::any_io_executor executor,
                                         const Config& config) {
    auto tls = TlsContext::create(identity);
    if (!tls) return fail(tls.error());
    return std::make_unique<QuicTransport>(std::move(*tls), std::move(executor), config);
}

}  // namespace p2p::quic
