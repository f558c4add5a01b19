/*
 * Implements the TCP transport: it checks multiaddresses, opens listeners and dials.
 * create_transport() builds the Noise configuration once, and copies of UpgradeConfig share it
 * through a shared_ptr. Inbound connections are left to open_listener(), which gets the whole
 * executor and spreads them itself. dial() picks an event loop, then connects and upgrades in
 * dial_on() on a new strand there.
 */
#include "p2p/transport/tcp.hpp"

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "p2p/core/event_loops.hpp"
#include "p2p/core/multiaddr_ip.hpp"
#include "transport/tcp/listener.hpp"
#include "transport/tcp/upgrade.hpp"

namespace p2p::tcp {
namespace {

using asio::ip::tcp;

// /ip4|ip6/<address>/tcp/<port>, for dialling optionally with a trailing /p2p/<PeerId>.
std::optional<IpEndpoint> endpoint_of(const Multiaddr& address, bool allow_peer_id) {
    // The number of components is settled here: two are accepted for both uses, three only when
    // dialling and only if the third is a peer id. The address and port themselves are left to
    // ip_endpoint().
    const auto& components = address.components();
    const std::size_t size = components.size();
    const bool plain = size == 2;
    const bool with_peer = allow_peer_id && size == 3 && components[2].protocol == Protocol::P2p;
    if (!plain && !with_peer) return {};
    return ip_endpoint(address, Protocol::Tcp);
}

class TcpTransport final : public Transport {
  public:
    TcpTransport(asio::any_io_executor executor, UpgradeConfig config)
        : executor_(executor), loops_(executor), config_(std::move(config)) {}

    // Answers for the dialling form, so an address ending in a peer id is supported here although
    // listen() refuses it.
    bool supports(const Multiaddr& address) const override {
        return endpoint_of(address, true).has_value();
    }

    Result<ListenerPtr> listen(const Multiaddr& address) override {
        const auto endpoint = endpoint_of(address, false);
        if (!endpoint) return fail(Errc::unsupported_address);
        return open_listener(executor_, *endpoint, config_);
    }

    asio::awaitable<Result<Connection>> dial(const Multiaddr& address,
                                             std::optional<PeerId> expected_peer) override {
        const auto endpoint = endpoint_of(address, true);
        if (!endpoint) co_return fail(Errc::unsupported_address);
        // A peer given by the caller takes precedence over the one in the address. With neither,
        // upgrade() gets no expected peer.
        if (!expected_peer) expected_peer = address.peer_id();
        // Each connection on the next event loop: its whole life stays on that thread.
        auto strand = asio::make_strand(loops_.next());
        // Runs the whole attempt on the connection's strand, then resumes on the caller's
        // executor. The arguments are taken by value, so the attempt keeps its own copy of the
        // configuration.
        auto result = co_await asio::co_spawn(
            strand, dial_on(strand, *endpoint, std::move(expected_peer), config_),
            asio::use_awaitable);
        // Each co_return in dial_on() fills the optional, with a connection or an error, so it is
        // never empty here.
        co_return std::move(*result);
    }

  private:
    // Wrapped in an optional: a coroutine result handed across executors must have a default.
    static asio::awaitable<std::optional<Result<Connection>>> dial_on(
        asio::any_io_executor strand, IpEndpoint endpoint, std::optional<PeerId> expected_peer,
        UpgradeConfig config) {
        // Created on the strand because upgrade() takes its executor from the socket and keeps the
        // connection there.
        tcp::socket socket(strand);
        std::error_code error;
        co_await socket.async_connect(tcp::endpoint(endpoint.address, endpoint.port),
                                      asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return fail(error);
        // Known only after connecting, since the system chooses the local port. The remote address
        // is the one dialled.
        const tcp::endpoint local = socket.local_endpoint(error);
        if (error) co_return fail(error);
        co_return co_await upgrade(
            std::move(socket), config, true, std::move(expected_peer),
            make_ip_multiaddr(local.address(), Protocol::Tcp, local.port()),
            make_ip_multiaddr(endpoint.address, Protocol::Tcp, endpoint.port));
    }

    asio::any_io_executor executor_;
    // Chooses loops for dialled connections; a listener builds its own from executor_.
    EventLoops loops_;
    UpgradeConfig config_;
};

}  // namespace

Result<TransportHandle> create_transport(asio::any_io_executor executor, const Keypair& identity,
                                         Config config) {
    // Done first so that an identity Noise cannot use fails here and not at the first connection.
    auto noise = noise::Config::create(identity);
    if (!noise) return fail(noise.error());
    return std::make_unique<TcpTransport>(
        std::move(executor), UpgradeConfig{.noise = std::move(*noise),
                                           .yamux = {},
                                           .handshake_timeout = config.handshake_timeout,
                                           .max_pending = config.max_pending_upgrades});
}

}  // namespace p2p::tcp
