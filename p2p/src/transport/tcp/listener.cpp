/*
 * Opens a listening TCP socket, upgrades the connections it accepts and hands out the outcomes as
 * events. open_listener() binds first and then starts accept_loop(), which spawns
 * upgrade_inbound() for an accepted socket on a strand of that connection's own. The outcome is
 * posted back to the listener's strand and queued in events_, where next() takes it. Once started,
 * the queue, the pending count and the closed flag are touched only on the listener's strand, so
 * they need no lock. The coroutines hold the State by shared_ptr, so it can outlive the
 * TcpListener, whose destructor merely posts a close.
 */
#include "transport/tcp/listener.hpp"

#include <deque>

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "p2p/core/event_loops.hpp"
#include "transport/signal.hpp"
#include "transport/tcp/interfaces.hpp"

namespace p2p::tcp {
namespace {

using asio::ip::tcp;

// Everything of one listener, on its strand.
class State : public std::enable_shared_from_this<State> {
  public:
    State(asio::any_io_executor executor, UpgradeConfig config)
        : loops_(executor),
          strand_(asio::make_strand(executor)),
          config_(std::move(config)),
          acceptor_(strand_),
          ready_(strand_),
          room_(strand_) {}

    // Called before start(), while no coroutine shares the state, so it need not run on the
    // strand. A failed step skips the ones after it, which keeps the first error for the caller.
    Result<void> bind(const IpEndpoint& endpoint) {
        const tcp::endpoint at(endpoint.address, endpoint.port);
        std::error_code error;
        acceptor_.open(at.protocol(), error);
        // Has to precede bind(). An IPv6 socket limited to IPv6 leaves the same port free for a
        // separate IPv4 listener.
        if (!error && at.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(true), error);
        if (!error) acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
        if (!error) acceptor_.bind(at, error);
        if (!error) acceptor_.listen(listen_backlog, error);
        if (error) return fail(error);
        // Asked of the system because the endpoint may name port 0: if the system then picks
        // 40000, a wildcard listener on two interfaces queues two address events, both with port
        // 40000.
        const tcp::endpoint bound = acceptor_.local_endpoint(error);
        if (error) return fail(error);
        const auto addresses = bound.address().is_unspecified()
                                   ? interface_addresses(bound.address())
                                   : std::vector<asio::ip::address>{bound.address()};
        for (const auto& address : addresses) {
            events_.push_back(
                ListenerNewAddress{make_ip_multiaddr(address, Protocol::Tcp, bound.port())});
        }
        return {};
    }

    void start() { asio::co_spawn(strand_, accept_loop(shared_from_this()), asio::detached); }

    static asio::awaitable<ListenerEvent> next(std::shared_ptr<State> self) {
        for (;;) {
            if (!self->events_.empty()) {
                ListenerEvent event = std::move(self->events_.front());
                self->events_.pop_front();
                // Address events never took a slot, so only a connection or a failed upgrade gives
                // one back, and accept_loop() may be waiting for it.
                if (!std::holds_alternative<ListenerNewAddress>(event)) {
                    --self->pending_;
                    self->room_.notify();
                }
                co_return event;
            }
            // Reached with an empty queue only. The state stays closed, so later calls get the
            // same answer again.
            if (self->closed_) co_return ListenerClosed{self->close_error_};
            co_await self->ready_.wait();
        }
    }

    // The first call decides the reported error: empty when the owner closes, the accept error
    // when accept_loop() gives up. Both signals are notified so that a waiting next() and an
    // accept_loop() held at the limit see closed_ and finish.
    void close(std::error_code error = {}) {
        if (closed_) return;
        closed_ = true;
        close_error_ = error;
        std::error_code ignored;
        acceptor_.close(ignored);
        // Connections not yet taken are dropped with the listener.
        events_.clear();
        ready_.notify();
        room_.notify();
    }

    const asio::any_io_executor& strand() const { return strand_; }

  private:
    static asio::awaitable<void> accept_loop(std::shared_ptr<State> self) {
        while (!self->closed_) {
            // With max_pending at 2, two unfinished or untaken connections stop accepting until
            // next() takes an outcome. The condition is checked again after each wake, as is
            // closed_.
            if (self->pending_ >= self->config_.max_pending) {
                co_await self->room_.wait();
                continue;
            }
            // Each connection on the next event loop: its whole life stays on that thread.
            auto connection_strand = asio::make_strand(self->loops_.next());
            std::error_code error;
            // Passing the connection's strand binds the new socket to it, while this coroutine
            // resumes on the listener's strand. Closing the acceptor ends a waiting accept with an
            // error, so closed_ is checked before the error is judged.
            tcp::socket socket = co_await self->acceptor_.async_accept(
                connection_strand, asio::redirect_error(asio::use_awaitable, error));
            if (self->closed_) break;
            if (error) {
                // Out of descriptors and the like: try again shortly; anything else ends it.
                if (error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
                    error == asio::error::connection_aborted) {
                    // The shortage would probably make an immediate retry fail again, so the pause
                    // keeps the loop from spinning.
                    asio::steady_timer pause(self->strand_, std::chrono::milliseconds(100));
                    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
                    continue;
                }
                self->close(error);
                break;
            }
            const tcp::endpoint local = socket.local_endpoint(error);
            const tcp::endpoint remote = socket.remote_endpoint(error);
            if (error) continue;  // the remote is already gone
            // Counted before the upgrade is spawned, so the next turn of the loop already sees
            // this connection against the limit.
            ++self->pending_;
            asio::co_spawn(
                connection_strand,
                upgrade_inbound(self, std::move(socket),
                                make_ip_multiaddr(local.address(), Protocol::Tcp, local.port()),
                                make_ip_multiaddr(remote.address(), Protocol::Tcp, remote.port())),
                asio::detached);
        }
    }

    static asio::awaitable<void> upgrade_inbound(std::shared_ptr<State> self, tcp::socket socket,
                                                 Multiaddr local, Multiaddr remote) {
        // Shutting the socket down makes the upgrade's pending read fail at once. The timer runs
        // on the upgrade's strand and checks `finished` first, so it never touches a descriptor
        // that the upgrade has already closed (and the system may have reused).
        auto finished = std::make_shared<bool>(false);
        auto timed_out = std::make_shared<bool>(false);
        // The executor and the descriptor are both read here because the socket is moved into
        // upgrade() below.
        asio::steady_timer limit(socket.get_executor(), self->config_.handshake_timeout);
        limit.async_wait([finished, timed_out, fd = socket.native_handle()](std::error_code ec) {
            if (ec || *finished) return;
            *timed_out = true;
            ::shutdown(fd, SHUT_RDWR);
        });
        auto result =
            co_await upgrade(std::move(socket), self->config_, false, std::nullopt, local, remote);
        *finished = true;
        // Cancelling cannot recall a handler that is already queued with success, which is why
        // `finished` is set first.
        limit.cancel();
        // A read cut off by the shutdown fails with some socket or protocol error; the caller is
        // told the real cause instead.
        if (!result && *timed_out) result = fail(Errc::timeout);
        // This coroutine runs on the connection's strand, but events_ belongs to the listener's.
        // If the listener closed meanwhile, the result is destroyed with the handler.
        asio::post(self->strand_, [self, local = std::move(local), remote = std::move(remote),
                                   result = std::move(result)]() mutable {
            if (self->closed_) return;
            if (result) {
                self->events_.push_back(ListenerIncoming{std::move(*result)});
            } else {
                self->events_.push_back(
                    ListenerIncomingError{std::move(local), std::move(remote), result.error()});
            }
            self->ready_.notify();
        });
    }

    EventLoops loops_;
    asio::any_io_executor strand_;
    UpgradeConfig config_;
    tcp::acceptor acceptor_;
    std::deque<ListenerEvent> events_;
    Signal ready_, room_;
    std::size_t pending_ = 0;  // connections upgrading or waiting in events_
    bool closed_ = false;
    std::error_code close_error_;
};

class TcpListener final : public Listener {
  public:
    explicit TcpListener(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~TcpListener() override { close(); }

    asio::awaitable<ListenerEvent> next() override {
        // Moves the wait onto the listener's strand and brings the event back to the caller's
        // executor.
        co_return co_await asio::co_spawn(state_->strand(), State::next(state_),
                                          asio::use_awaitable);
    }

    void close() override {
        // The handler owns a reference to the state, so this also works from the destructor.
        asio::post(state_->strand(), [state = state_] { state->close(); });
    }

  private:
    std::shared_ptr<State> state_;
};

}  // namespace

Result<ListenerPtr> open_listener(asio::any_io_executor executor, const IpEndpoint& endpoint,
                                  UpgradeConfig config) {
    auto state = std::make_shared<State>(std::move(executor), std::move(config));
    if (auto bound = state->bind(endpoint); !bound) return fail(bound.error());
    state->start();
    return std::make_unique<TcpListener>(std::move(state));
}

}  // namespace p2p::tcp
