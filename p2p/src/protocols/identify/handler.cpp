/*
 * Runs the identify exchanges of one connection. Streams, inbound or outbound, become tasks that
 * send our description or receive the remote's under the configured timeout, and their completions
 * append to events_. Received messages, whether asked for or pushed, pass through one path that
 * merges them into remote_, checks the public key against the connection's peer and then checks
 * the signed record. A finished identify starts a timer that sets identify_due_, and poll turns
 * that flag into the next stream, which makes identification periodic.
 */
#include "p2p/protocols/identify/handler.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "p2p/core/log.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/core/peer_record.hpp"
#include "p2p/swarm/stream_exchange.hpp"

namespace p2p::identify {
namespace {

asio::awaitable<void> sleep(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    // The error is redirected into ec and ignored, so a cancelled timer ends the coroutine
    // normally instead of throwing.
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

Handler::Handler(std::shared_ptr<const LocalInfo> local, const ConnectionInfo& connection)
    : local_(std::move(local)),
      peer_(connection.peer),
      observed_(connection.endpoint.remote_address.without_peer_id()),
      io_(connection.io),
      tasks_(connection.executor, connection.waker) {}

// A snapshot of the shared state at the time of the call; address changes made afterwards appear
// in the next snapshot, not in an exchange already started.
Info Handler::our_info() const {
    const Config& c = local_->config;
    return Info{c.local_public_key, c.protocol_version, c.agent_version,      local_->listen_addrs,
                protocols_,         observed_,          local_->signed_record};
}

void Handler::on_inbound_stream(std::string protocol, NegotiatedStreamPtr stream) {
    if (inbound_ >= max_inbound) {
        log::debug("identify: more than {} inbound exchanges with {}, resetting one", max_inbound,
                   peer_.to_base58());
        return;  // dropping resets it
    }
    // Counted before the task starts and given back in its completion, whether the exchange
    // succeeded or not. A path that skipped the decrement would use up a slot for the rest of the
    // connection.
    ++inbound_;
    const auto limit = local_->config.timeout;
    if (protocol == protocol_name) {
        // send takes the description by reference and is a coroutine, so the closure owns the copy
        // it reads from.
        auto answer = [info = our_info()](Stream& s) { return send(s, info); };
        tasks_.spawn(exchange_on(io_, std::move(stream), limit, std::move(answer)),
                     [this](Exchanged<Result<void>> sent) {
                         --inbound_;
                         if (sent.result)
                             events_.push_back(IdentificationSent{});
                         else
                             events_.push_back(IdentificationError{sent.result.error()});
                     });
    } else {
        tasks_.spawn(exchange_on(io_, std::move(stream), limit, receive),
                     [this](Exchanged<Result<Message>> pushed) {
                         --inbound_;
                         received(std::move(pushed.result));
                     });
    }
}

void Handler::on_outbound_stream(OutboundInfo kind, std::string, NegotiatedStreamPtr stream) {
    const auto limit = local_->config.timeout;
    if (kind == OutboundInfo::Identify) {
        tasks_.spawn(exchange_on(io_, std::move(stream), limit, receive),
                     [this](Exchanged<Result<Message>> identified) {
                         received(std::move(identified.result));
                         // Rearmed after failures as well as successes. The interval counts from
                         // the end of one exchange to the start of the next, so two identify
                         // requests of ours do not overlap.
                         reidentify_later();
                     });
    } else {
        Info info = our_info();
        // One copy of the description goes into the closure to be sent, the other into the
        // completion, so the event reports what was pushed even if our addresses have changed
        // meanwhile.
        auto push = [info](Stream& s) { return send(s, info); };
        tasks_.spawn(exchange_on(io_, std::move(stream), limit, std::move(push)),
                     [this, info](Exchanged<Result<void>> pushed) mutable {
                         if (pushed.result)
                             events_.push_back(IdentificationPushed{std::move(info)});
                         else
                             events_.push_back(IdentificationError{pushed.result.error()});
                     });
    }
}

void Handler::on_outbound_stream_error(OutboundInfo kind, std::error_code error) {
    events_.push_back(IdentificationError{error});
    // No stream means no completion to rearm the timer, so it is done here. A failed push is
    // reported but not tried again.
    if (kind == OutboundInfo::Identify) reidentify_later();
}

// A message from the remote, asked for or pushed: checked against the connection's peer.
void Handler::received(Result<Message> message) {
    if (!message) {
        log::debug("identify: bad message from {}: {}", peer_.to_base58(),
                   message.error().message());
        events_.push_back(IdentificationError{message.error()});
        return;
    }
    // The first message must be complete enough to include a public key; later ones may carry just
    // the fields that changed. merge works on a copy of remote_, so a message rejected below
    // leaves the last accepted state as it was.
    Result<Info> info = remote_ ? Result<Info>(merge(*remote_, std::move(*message)))
                                : complete(std::move(*message));
    if (!info) {
        events_.push_back(IdentificationError{info.error()});
        return;
    }
    if (info->public_key.to_peer_id() != peer_) {
        log::warn("identify: {} sent the public key of another peer", peer_.to_base58());
        events_.push_back(IdentificationError{make_error_code(Errc::peer_id_mismatch)});
        return;
    }
    // Runs before remote_ is stored, so both the stored state and the event carry the addresses
    // that result from the check.
    check_record(*info);
    remote_ = *info;
    events_.push_back(Identified{std::move(*info)});
}

// A signed record that checks out (signed by the connection's peer, for itself) gives the listen
// addresses, in place of the unsigned ones; one that does not is dropped, and the unsigned
// addresses stand.
void Handler::check_record(Info& info) const {
    if (!info.signed_peer_record) return;
    auto record = PeerRecord::open(*info.signed_peer_record);
    if (!record || record->peer != peer_) {
        log::debug("identify: {} sent a signed peer record that does not check out: {}",
                   peer_.to_base58(), record ? "it names another peer" : record.error().message());
        info.signed_peer_record.reset();
        info.certified_addrs = false;
        return;
    }
    info.listen_addrs = std::move(record->addresses);
    info.certified_addrs = true;
}

void Handler::reidentify_later() {
    tasks_.spawn(sleep(local_->config.interval), [this] { identify_due_ = true; });
}

// Gives one action per call, finished events ahead of new streams. The due marks are flags, not
// counters: several requests for a push before the next poll open one stream, which sends the
// state current when it opens.
std::optional<HandlerAction<Handler::OutboundInfo, Handler::ToBehaviour>> Handler::poll() {
    if (!events_.empty()) {
        auto event = std::move(events_.front());
        events_.pop_front();
        return NotifyBehaviour<ToBehaviour>{std::move(event)};
    }
    if (identify_due_) {
        identify_due_ = false;
        return OpenStream<OutboundInfo>{{std::string(protocol_name)}, OutboundInfo::Identify};
    }
    if (push_due_) {
        push_due_ = false;
        return OpenStream<OutboundInfo>{{std::string(push_protocol_name)}, OutboundInfo::Push};
    }
    return std::nullopt;
}

}  // namespace p2p::identify
