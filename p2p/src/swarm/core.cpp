#include "p2p/swarm/detail/core.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "p2p/core/log.hpp"
#include "p2p/core/multistream.hpp"
#include "p2p/core/read_ahead.hpp"
#include "p2p/core/timeout.hpp"

namespace p2p::swarm_detail {

Core::Core(asio::any_io_executor io, asio::any_io_executor strand, TransportHandle transport,
           SwarmConfig config, CoreEvents& events)
    : io_(std::move(io)),
      strand_(std::move(strand)),
      transport_(std::move(transport)),
      config_(config),
      events_(&events) {
    transport_->limit_pending_inbound(config_.max_pending_inbound);
}

void Core::shutdown() {
    events_ = nullptr;
    idle_timers_.clear();
    refusal_timer_.reset();
    for (auto& [id, listener] : listeners_) listener->close();
    listeners_.clear();
    for (auto& [id, connection] : connections_) connection.muxer->close();
    connections_.clear();
}

Result<ListenerId> Core::listen(const Multiaddr& address) {
    auto listener = transport_->listen(address);
    if (!listener) return fail(listener.error());
    const ListenerId id{next_listener_++};
    std::shared_ptr<Listener> shared(std::move(*listener));
    listeners_.emplace(id, shared);
    asio::co_spawn(strand_, run_listener(id, std::move(shared)), asio::detached);
    return id;
}

bool Core::remove_listener(ListenerId id) {
    auto it = listeners_.find(id);
    if (it == listeners_.end()) return false;
    it->second->close();  // run_listener reports the close
    return true;
}

asio::awaitable<void> Core::run_listener(ListenerId id, std::shared_ptr<Listener> listener) {
    auto self = shared_from_this();
    for (;;) {
        ListenerEvent event = co_await listener->next();
        if (!alive()) {
            if (std::holds_alternative<ListenerClosed>(event)) co_return;
            continue;  // an incoming connection is dropped, which closes it
        }
        if (auto* a = std::get_if<ListenerNewAddress>(&event)) {
            events_->listener_address(id, std::move(a->address));
        } else if (auto* in = std::get_if<ListenerIncoming>(&event)) {
            events_->incoming_connection(std::move(in->connection));
        } else if (auto* e = std::get_if<ListenerIncomingError>(&event)) {
            events_->incoming_error(std::move(e->local_address), std::move(e->send_back_address),
                                    e->error);
        } else {
            listeners_.erase(id);
            events_->listener_closed(id, std::get<ListenerClosed>(event).error);
            co_return;
        }
    }
}

void Core::dial(ConnectionId id, std::vector<Multiaddr> addresses, std::optional<PeerId> peer) {
    asio::co_spawn(strand_, run_dial(id, std::move(addresses), std::move(peer)), asio::detached);
}

asio::awaitable<void> Core::run_dial(ConnectionId id, std::vector<Multiaddr> addresses,
                                     std::optional<PeerId> peer) {
    auto self = shared_from_this();
    AddressErrors errors;
    for (auto& address : addresses) {
        if (!transport_->supports(address)) {
            errors.emplace_back(std::move(address), make_error_code(Errc::unsupported_address));
            continue;
        }
        // The dial may outlive this loop (timed out): it gets its own copy of the address.
        auto target = std::make_shared<const Multiaddr>(address);
        auto connection = co_await within(
            config_.dial_timeout, transport_->dial(*target, peer),
            std::make_shared<std::pair<std::shared_ptr<Core>, std::shared_ptr<const Multiaddr>>>(
                self, target),
            [](Connection late) { late.muxer->close(); });
        if (!alive()) {
            if (connection) connection->muxer->close();
            co_return;
        }
        if (connection) {
            events_->dial_succeeded(id, std::move(*connection), std::move(address));
            co_return;
        }
        log::debug("dial {} to {} failed: {}", id.value, address.to_string(),
                   connection.error().message());
        errors.emplace_back(std::move(address), connection.error());
    }
    events_->dial_failed(id, std::move(errors));
}

asio::any_io_executor Core::connection_strand(const Muxer& muxer) const {
    const asio::any_io_executor own = muxer.executor();
    return asio::make_strand(own ? own : io_);
}

void Core::start(ConnectionId id, MuxerPtr muxer, std::shared_ptr<StreamCounter> counter,
                 asio::any_io_executor strand) {
    std::shared_ptr<Muxer> shared(std::move(muxer));
    connections_.emplace(id, ConnectionIo{shared, std::move(counter), strand});
    asio::co_spawn(strand, accept_loop(shared_from_this(), id, std::move(shared)), asio::detached);
}

// Runs on the connection's own strand; touches nothing of the core but posts into its strand.
asio::awaitable<void> Core::accept_loop(std::shared_ptr<Core> self, ConnectionId id,
                                        std::shared_ptr<Muxer> muxer) {
    for (;;) {
        auto stream = co_await muxer->accept_stream();
        if (!stream) {
            asio::post(self->strand_, [self, id, error = stream.error()] {
                if (!self->alive()) return;
                self->connections_.erase(id);
                self->events_->connection_ended(id, error);
            });
            co_return;
        }
        asio::post(self->strand_, [self, id, s = std::move(*stream)]() mutable {
            self->on_inbound(id, std::move(s));
        });
    }
}

void Core::on_inbound(ConnectionId id, StreamPtr stream) {
    if (!alive()) return;
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    if (it->second.negotiating_inbound >= config_.max_negotiating_inbound_streams) {
        log::warn("connection {}: more than {} inbound streams in negotiation, resetting one",
                  id.value, config_.max_negotiating_inbound_streams);
        return;  // dropping the stream resets it
    }
    auto protocols = events_->inbound_protocols(id);
    if (!protocols) return;
    ++it->second.negotiating_inbound;
    it->second.counter->acquire();
    asio::co_spawn(
        it->second.strand,
        negotiate_inbound(shared_from_this(), id, std::move(stream), std::move(*protocols)),
        asio::detached);
}

namespace {

// Multistream-select over `stream` within `limit`, reading ahead; bytes read past the agreed
// protocol's last message stay in front of the returned stream.
template <typename Negotiate>
asio::awaitable<std::pair<Result<std::string>, StreamPtr>> negotiate_on(StreamPtr stream,
                                                                        Duration limit,
                                                                        Negotiate negotiate) {
    ReadAhead reader(*stream);
    auto protocol = co_await within(*stream, limit, negotiate(reader));
    if (!protocol) co_return std::make_pair(std::move(protocol), std::move(stream));
    co_return std::make_pair(std::move(protocol), prepend(std::move(stream), reader.take_rest()));
}

}  // namespace

// Runs on the connection's strand: the stream's reads and writes never visit the core's.
asio::awaitable<void> Core::negotiate_inbound(std::shared_ptr<Core> self, ConnectionId id,
                                              StreamPtr stream,
                                              std::vector<std::string> protocols) {
    auto [protocol, negotiated] = co_await negotiate_on(
        std::move(stream), self->config_.negotiation_timeout,
        [&protocols](auto& reader) { return multistream::accept(reader, std::move(protocols)); });
    asio::post(self->strand_, [self, id, protocol = std::move(protocol),
                               stream = std::move(negotiated)]() mutable {
        self->inbound_negotiated(id, std::move(protocol), std::move(stream));
    });
}

void Core::inbound_negotiated(ConnectionId id, Result<std::string> protocol, StreamPtr stream) {
    if (!alive()) return;
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    const auto counter = it->second.counter;
    --it->second.negotiating_inbound;
    if (protocol) {
        events_->inbound_stream(id, std::move(*protocol), std::move(stream));
    } else {
        log::debug("connection {}: inbound stream negotiation failed: {}", id.value,
                   protocol.error().message());
    }
    counter->release();
}

void Core::open_stream(ConnectionId id, std::uint64_t request, std::vector<std::string> protocols) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    asio::co_spawn(
        it->second.strand,
        negotiate_outbound(shared_from_this(), id, request, it->second.muxer, std::move(protocols)),
        asio::detached);
}

// Runs on the connection's strand, like negotiate_inbound; only the result visits the core's.
asio::awaitable<void> Core::negotiate_outbound(std::shared_ptr<Core> self, ConnectionId id,
                                               std::uint64_t request, std::shared_ptr<Muxer> muxer,
                                               std::vector<std::string> protocols) {
    const Duration limit = self->config_.negotiation_timeout;
    auto report = [&](Result<std::pair<std::string, StreamPtr>> result) {
        asio::post(self->strand_, [self, id, request, result = std::move(result)]() mutable {
            if (self->alive()) self->events_->outbound_stream(id, request, std::move(result));
        });
    };
    auto stream =
        co_await within(limit, muxer->open_stream(), muxer, [](StreamPtr late) { late->reset(); });
    if (!stream) {
        report(fail(stream.error()));
        co_return;
    }
    auto [protocol, negotiated] = co_await negotiate_on(
        std::move(*stream), limit,
        [&protocols](auto& reader) { return multistream::select(reader, std::move(protocols)); });
    if (!protocol) {
        report(fail(protocol.error()));
        co_return;
    }
    report(std::make_pair(std::move(*protocol), std::move(negotiated)));
}

void Core::close(ConnectionId id) {
    auto it = connections_.find(id);
    if (it != connections_.end()) it->second.muxer->close();
}

void Core::arm_idle_timer(ConnectionId id) {
    auto& timer = idle_timers_[id];
    if (timer) return;
    timer = std::make_unique<asio::steady_timer>(strand_, config_.idle_connection_timeout);
    timer->async_wait([weak = weak_from_this(), id, armed = timer.get()](std::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || !self->alive()) return;
        // A timer disarmed after it expired still completes: only the armed one counts.
        auto it = self->idle_timers_.find(id);
        if (it == self->idle_timers_.end() || it->second.get() != armed) return;
        self->idle_timers_.erase(it);
        self->events_->idle_timeout(id);
    });
}

void Core::disarm_idle_timer(ConnectionId id) {
    idle_timers_.erase(id);
}

void Core::schedule_refusal_report(std::chrono::steady_clock::time_point due) {
    if (refusal_timer_) return;
    refusal_timer_ = std::make_unique<asio::steady_timer>(strand_, due);
    refusal_timer_->async_wait([weak = weak_from_this()](std::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || !self->alive()) return;
        self->refusal_timer_.reset();
        self->events_->refusal_report_due();
    });
}

}  // namespace p2p::swarm_detail
