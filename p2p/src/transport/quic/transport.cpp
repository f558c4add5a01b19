#include <ifaddrs.h>
#include <net/if.h>

#include <memory>
#include <mutex>
#include <vector>

#include "p2p/transport/quic/quic_transport.hpp"
#include "transport/quic/address.hpp"
#include "transport/quic/completion.hpp"
#include "transport/quic/connection.hpp"
#include "transport/quic/endpoint.hpp"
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

class QuicListener final : public Listener {
public:
    explicit QuicListener(std::shared_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}
    ~QuicListener() override { close(); }

    asio::awaitable<ListenerEvent> next() override {
        co_return co_await suspend<ListenerEvent>([this](Completion<ListenerEvent> done) {
            std::lock_guard lock(endpoint_->mutex());
            endpoint_->next_event(std::move(done));
        });
    }

    void close() override {
        std::lock_guard lock(endpoint_->mutex());
        if (endpoint_->listening()) endpoint_->set_listening(false);
    }

private:
    std::shared_ptr<Endpoint> endpoint_;
};

class QuicTransport final : public Transport {
public:
    QuicTransport(std::shared_ptr<const TlsContext> tls, asio::any_io_executor executor, const Config& config)
        : tls_(std::move(tls)), executor_(std::move(executor)), config_(config) {}

    ~QuicTransport() override {
        for (auto& endpoint : dialers_) {
            if (!endpoint) continue;
            std::lock_guard lock(endpoint->mutex());
            endpoint->set_held(false);
        }
    }

    bool supports(const Multiaddr& address) const override { return to_udp_endpoint(address).has_value(); }

    Result<ListenerPtr> listen(const Multiaddr& address) override {
        const auto local = to_udp_endpoint(address);
        if (!local || address.peer_id()) return fail(Errc::unsupported_address);
        auto endpoint = Endpoint::bind(executor_, *local, tls_, config_);
        if (!endpoint) return fail(endpoint.error());
        {
            std::lock_guard lock((*endpoint)->mutex());
            (*endpoint)->set_listening(true);
            for (const auto& reachable : reachable_addresses((*endpoint)->local()))
                (*endpoint)->push_event(ListenerNewAddress{to_multiaddr(reachable)});
        }
        std::lock_guard lock(mutex_);
        std::erase_if(listeners_, [](const std::weak_ptr<Endpoint>& weak) { return weak.expired(); });
        listeners_.push_back(*endpoint);
        return std::make_unique<QuicListener>(std::move(*endpoint));
    }

    asio::awaitable<Result<p2p::Connection>> dial(const Multiaddr& address,
                                                  std::optional<PeerId> expected_peer) override {
        const auto remote = to_udp_endpoint(address);
        if (!remote) co_return fail(Errc::unsupported_address);
        if (!expected_peer) expected_peer = address.peer_id();
        auto endpoint = endpoint_for(*remote);
        if (!endpoint) co_return fail(endpoint.error());
        std::shared_ptr<Connection> connection;
        {
            std::lock_guard lock((*endpoint)->mutex());
            auto connected = Connection::connect(*endpoint, *remote, std::move(expected_peer));
            if (!connected) co_return fail(connected.error());
            connection = std::move(*connected);
        }
        const Result<void> established = co_await suspend<Result<void>>([&](Completion<Result<void>> done) {
            std::lock_guard lock((*endpoint)->mutex());
            connection->wait_established(std::move(done));
        });
        if (!established) co_return fail(established.error());
        std::lock_guard lock((*endpoint)->mutex());
        co_return make_connection_record(std::move(connection), to_multiaddr((*endpoint)->local()));
    }

private:
    // A listening socket of the remote's family whose address can reach it, else the
    // transport's own dialling socket of that family.
    Result<std::shared_ptr<Endpoint>> endpoint_for(const asio::ip::udp::endpoint& remote) {
        std::lock_guard lock(mutex_);
        for (const auto& weak : listeners_) {
            auto endpoint = weak.lock();
            if (!endpoint) continue;
            std::lock_guard endpoint_lock(endpoint->mutex());
            const auto& local = endpoint->local().address();
            if (!endpoint->listening() || endpoint->closed() || local.is_v4() != remote.address().is_v4()) continue;
            if (local.is_unspecified() || local.is_loopback() == remote.address().is_loopback()) return endpoint;
        }
        auto& dialer = dialers_[remote.address().is_v4() ? 0 : 1];
        if (!dialer) {
            const asio::ip::udp::endpoint any(remote.address().is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), 0);
            auto endpoint = Endpoint::bind(executor_, any, tls_, config_);
            if (!endpoint) return fail(endpoint.error());
            std::lock_guard endpoint_lock((*endpoint)->mutex());
            (*endpoint)->set_held(true);
            dialer = std::move(*endpoint);
        }
        return dialer;
    }

    std::shared_ptr<const TlsContext> tls_;
    asio::any_io_executor executor_;
    Config config_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<Endpoint>> listeners_;
    std::shared_ptr<Endpoint> dialers_[2];  // IPv4, IPv6
};

}  // namespace

Result<TransportHandle> create_transport(const Keypair& identity, asio::any_io_executor executor,
                                         const Config& config) {
    auto tls = TlsContext::create(identity);
    if (!tls) return fail(tls.error());
    return std::make_unique<QuicTransport>(std::move(*tls), std::move(executor), config);
}

}  // namespace p2p::quic
