#include "p2p/protocols/ping/handler.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "p2p/core/log.hpp"
#include "p2p/swarm/stream_exchange.hpp"

namespace p2p::ping {
namespace {

asio::awaitable<void> sleep(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Pings on `stream` every `interval` until a ping fails; each result goes to `results`. Each
// ping's write and read run on `io`.
asio::awaitable<void> ping_loop(NegotiatedStreamPtr stream, Config config,
                                std::shared_ptr<std::list<Result<Rtt>>> results, Waker waker,
                                asio::any_io_executor io) {
    for (;;) {
        auto pinged = co_await exchange_on(io, std::move(stream), config.timeout, send_ping);
        stream = std::move(pinged.stream);
        const bool ok = pinged.result.has_value();
        const bool ended = !ok && pinged.result.error() == Errc::stream_closed;
        results->push_back(std::move(pinged.result));
        waker.wake();
        if (ended) {
            // The remote ended its side: end ours too rather than leave it half open.
            auto end_ours = [](Stream& s) { return s.close(); };
            co_await exchange_on(io, std::move(stream), config.timeout, end_ours);
        }
        if (!ok) co_return;  // the stream is unusable; the handler opens another
        co_await sleep(config.interval);
    }
}

}  // namespace

Handler::Handler(Config config, const ConnectionInfo& connection)
    : config_(config),
      io_(connection.io),
      tasks_(connection.executor, connection.waker),
      results_(std::make_shared<std::list<Result<Rtt>>>()) {}

void Handler::on_inbound_stream(std::string, NegotiatedStreamPtr stream) {
    if (inbound_ >= config_.max_inbound_streams) {
        log::debug("ping: more than {} inbound streams, resetting one",
                   config_.max_inbound_streams);
        return;  // dropping resets it
    }
    stream->ignore_for_keep_alive();
    ++inbound_;
    // Echoes until the stream ends; each wait and each echo bounds itself with the idle limit.
    auto echo = [limit = config_.inbound_idle_timeout](Stream& s) { return echo_pings(s, limit); };
    tasks_.spawn(exchange_on(io_, std::move(stream), std::move(echo)),
                 [this](Exchanged<Result<void>> echoed) {
                     --inbound_;
                     if (!echoed.result)
                         log::debug("ping: inbound stream ended: {}",
                                    echoed.result.error().message());
                 });
}

void Handler::on_outbound_stream(OutboundInfo, std::string, NegotiatedStreamPtr stream) {
    stream->ignore_for_keep_alive();
    outbound_ = Outbound::Pinging;
    tasks_.spawn(ping_loop(std::move(stream), config_, results_, tasks_.waker(), io_),
                 [this] { wait_interval(); });
}

void Handler::on_outbound_stream_error(OutboundInfo, std::error_code error) {
    results_->push_back(fail(error));
    wait_interval();
}

void Handler::wait_interval() {
    outbound_ = Outbound::Waiting;
    tasks_.spawn(sleep(config_.interval), [this] { outbound_ = Outbound::Due; });
}

std::optional<HandlerAction<Handler::OutboundInfo, Handler::ToBehaviour>> Handler::poll() {
    if (!results_->empty()) {
        auto result = std::move(results_->front());
        results_->pop_front();
        return NotifyBehaviour<ToBehaviour>{std::move(result)};
    }
    if (outbound_ == Outbound::Due) {
        outbound_ = Outbound::Opening;
        return OpenStream<OutboundInfo>{{std::string(protocol_name)}, {}};
    }
    return std::nullopt;
}

}  // namespace p2p::ping
