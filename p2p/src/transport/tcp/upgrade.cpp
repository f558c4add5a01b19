#include "transport/tcp/upgrade.hpp"

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "p2p/core/event_loops.hpp"
#include "p2p/core/multistream.hpp"
#include "transport/noise/secure.hpp"
#include "transport/tcp/tcp_stream.hpp"
#include "transport/yamux/muxer.hpp"

namespace p2p::tcp {
namespace {

// The most event loops besides its own that one connection's cipher work is shared with.
constexpr std::size_t max_cipher_workers = 3;

// Where the secure stream's cipher work runs beside the connection's own thread: the event loops
// after the connection's in a set of loops (up to max_cipher_workers), else the executor beneath
// the connection's strand (a pool's other threads; on a loop alone, its own thread, which then
// simply does all the work itself).
std::vector<asio::any_io_executor> cipher_workers(const asio::any_io_executor& strand) {
    asio::any_io_executor beneath;
    if (const auto* over_any = strand.target<asio::strand<asio::any_io_executor>>())
        beneath = over_any->get_inner_executor();
    else if (const auto* over_context =
                 strand.target<asio::strand<asio::io_context::executor_type>>())
        beneath = over_context->get_inner_executor();
    if (!beneath) return {};
    const EventLoops loops(beneath);
    if (loops.size() == 1) return {beneath};
    std::vector<asio::any_io_executor> workers;
    for (std::size_t i = 1; i < loops.size() && workers.size() < max_cipher_workers; ++i)
        workers.push_back(loops[i]);
    return workers;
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
                                          std::move(expected_remote), cipher_workers(strand));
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
