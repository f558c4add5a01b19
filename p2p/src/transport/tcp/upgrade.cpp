#include "transport/tcp/upgrade.hpp"

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "p2p/core/multistream.hpp"
#include "transport/noise/secure.hpp"
#include "transport/tcp/tcp_stream.hpp"
#include "transport/yamux/muxer.hpp"

namespace p2p::tcp {
namespace {

// The executor beneath the connection's strand: the thread pool that the strand's work runs on,
// where the secure stream's cipher work runs alongside the connection's own. None for an
// executor that is not a strand over one.
asio::any_io_executor pool_beneath(const asio::any_io_executor& strand) {
    if (const auto* over_any = strand.target<asio::strand<asio::any_io_executor>>())
        return over_any->get_inner_executor();
    if (const auto* over_context = strand.target<asio::strand<asio::io_context::executor_type>>())
        return over_context->get_inner_executor();
    return {};
}

template <typename S>
asio::awaitable<Result<std::string>> negotiate(S& stream, bool dialer, std::string_view protocol) {
    std::vector<std::string> protocols{std::string(protocol)};
    if (dialer) co_return co_await multistream::select(stream, std::move(protocols));
    co_return co_await multistream::accept(stream, std::move(protocols));
}

}  // namespace

asio::awaitable<Result<Connection>> upgrade(asio::ip::tcp::socket socket,
                                            const UpgradeConfig& config, bool dialer,
                                            std::optional<PeerId> expected_remote,
                                            Multiaddr local_address, Multiaddr remote_address) {
    const asio::any_io_executor strand = socket.get_executor();
    auto raw = std::make_unique<TcpStream>(std::move(socket));
    if (auto agreed = co_await negotiate(*raw, dialer, noise::protocol_id); !agreed) {
        raw->reset();
        co_return fail(agreed.error());
    }
    auto secured = co_await noise::secure(std::move(raw), config.noise,
                                          dialer ? noise::Role::Initiator : noise::Role::Responder,
                                          std::move(expected_remote), pool_beneath(strand));
    if (!secured) co_return fail(secured.error());
    if (auto agreed = co_await negotiate(*secured->stream, dialer, yamux::protocol_id); !agreed) {
        secured->stream->reset();
        co_return fail(agreed.error());
    }
    MuxerPtr muxer =
        yamux::start_muxer(std::move(secured->stream), strand,
                           dialer ? yamux::Role::Client : yamux::Role::Server, config.yamux);
    co_return Connection{std::move(secured->remote_peer), std::move(muxer),
                         std::move(local_address), std::move(remote_address)};
}

}  // namespace p2p::tcp
