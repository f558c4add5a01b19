/*
 * Keeps this node's description of itself in step with its addresses, and turns what the
 * connection handlers learn into actions for the swarm. Address notifications edit the list in
 * local_, which the handlers made here share, reseal the signed record and, if configured, queue a
 * push for each open connection. In the other direction, handler events become application events,
 * and an identified peer's listen addresses enter a bounded cache that later supplies addresses
 * for dialling it. Both directions end in one bounded queue, which poll empties from the front,
 * one action per call.
 */
#include "p2p/protocols/identify/behaviour.hpp"

#include <algorithm>
#include <chrono>

#include "p2p/core/peer_record.hpp"

#include <fmt/format.h>

namespace p2p::identify {
namespace {

// In double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
    return out + "\"";
}

template <typename T, typename F>
std::string list(const std::vector<T>& items, F show) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += show(items[i]);
    }
    return out + "]";
}

std::string key_text(const PublicKey& key) {
    return fmt::format("PublicKey {{ type: {}, peer_id: {} }}", static_cast<int>(key.type()),
                       key.to_peer_id().to_base58());
}

}  // namespace

std::string to_string(const Info& info) {
    return fmt::format(
        "Info {{ public_key: {}, protocol_version: {}, agent_version: {}, listen_addrs: {}, "
        "protocols: {}, observed_addr: {} }}",
        key_text(info.public_key), quoted(info.protocol_version), quoted(info.agent_version),
        list(info.listen_addrs, [](const Multiaddr& a) { return a.to_string(); }),
        list(info.protocols, [](const std::string& p) { return quoted(p); }),
        info.observed_addr ? info.observed_addr->to_string() : "None");
}

std::string to_string(const Event& event) {
    // std::visit needs an overload for every alternative of Event, so a new event type has to get
    // its text here before this compiles.
    struct {
        std::string operator()(const Received& e) const {
            return fmt::format("Received {{ connection_id: {}, peer_id: {}, info: {} }}",
                               e.connection.value, e.peer.to_base58(), to_string(e.info));
        }
        std::string operator()(const Sent& e) const {
            return fmt::format("Sent {{ connection_id: {}, peer_id: {} }}", e.connection.value,
                               e.peer.to_base58());
        }
        std::string operator()(const Pushed& e) const {
            return fmt::format("Pushed {{ connection_id: {}, peer_id: {}, info: {} }}",
                               e.connection.value, e.peer.to_base58(), to_string(e.info));
        }
        std::string operator()(const Error& e) const {
            return fmt::format("Error {{ connection_id: {}, peer_id: {}, error: {} }}",
                               e.connection.value, e.peer.to_base58(), e.error.message());
        }
    } visitor;
    return std::visit(visitor, event);
}

// Returns a copy, so the result outlives a later eviction. A lookup does not move the peer to the
// front of the cache; only remember does that.
std::optional<std::vector<Multiaddr>> Behaviour::cached_addresses(const PeerId& peer) const {
    auto it = cache_index_.find(peer);
    if (it == cache_index_.end()) return std::nullopt;
    return it->second->second;
}

std::expected<Handler, ConnectionDenied> Behaviour::make_handler(const ConnectionInfo& connection) {
    return Handler(local_, connection);
}

std::expected<std::vector<Multiaddr>, ConnectionDenied>
Behaviour::handle_pending_outbound_connection(const PendingOutbound& pending) {
    // Without a peer id there is nothing to look up. An unknown peer likewise adds no addresses,
    // and neither case denies the dial.
    if (!pending.peer) return std::vector<Multiaddr>{};
    return cached_addresses(*pending.peer).value_or(std::vector<Multiaddr>{});
}

void Behaviour::push_all() {
    for (const auto& [id, peer] : connections_) queue(NotifyHandler<Push>{peer, id, Push{}});
}

// A new signed record of our addresses, its sequence number past the last one's and at least the
// time in milliseconds (so a restarted node's records still order after its earlier ones).
void Behaviour::reseal() {
    const auto& key = local_->config.record_key;
    if (!key) return;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // With a last number of 1000 and a clock at 900 the next is 1001; with the clock at 5000 it is
    // 5000. The number thus grows even if the clock stands still or is set back.
    record_seq_ = std::max(record_seq_ + 1, static_cast<std::uint64_t>(now.count()));
    const auto& addrs = local_->listen_addrs;
    // The record carries at most the first max_record_addresses addresses, while listen_addrs
    // itself keeps them all.
    const std::vector<Multiaddr> sealed(
        addrs.begin(),
        addrs.begin() + static_cast<std::ptrdiff_t>(std::min(addrs.size(), max_record_addresses)));
    local_->signed_record = PeerRecord::seal(*key, record_seq_, sealed);
}

void Behaviour::address_added(const Multiaddr& address) {
    auto& addrs = local_->listen_addrs;
    // A repeated address returns before the reseal, so it neither uses up a sequence number nor
    // sets off a push.
    if (std::ranges::find(addrs, address) != addrs.end()) return;
    addrs.push_back(address);
    reseal();
    if (local_->config.push_listen_addr_updates) push_all();
}

void Behaviour::address_removed(const Multiaddr& address) {
    auto& addrs = local_->listen_addrs;
    auto it = std::ranges::find(addrs, address);
    // Removing an address that is not in the list changes nothing and pushes nothing.
    if (it == addrs.end()) return;
    addrs.erase(it);
    reseal();
    if (local_->config.push_listen_addr_updates) push_all();
}

void Behaviour::on_swarm_event(const FromSwarm& notification) {
    // Listen addresses and confirmed external addresses go into the same list, so peers are told
    // of both without distinction.
    if (auto* e = std::get_if<ConnectionEstablished>(&notification)) {
        connections_.emplace(e->connection, e->peer);
    } else if (auto* c = std::get_if<ConnectionClosed>(&notification)) {
        connections_.erase(c->connection);
    } else if (auto* n = std::get_if<NewListenAddr>(&notification)) {
        address_added(n->address);
    } else if (auto* x = std::get_if<ExpiredListenAddr>(&notification)) {
        address_removed(x->address);
    } else if (auto* ec = std::get_if<ExternalAddrConfirmed>(&notification)) {
        address_added(ec->address);
    } else if (auto* ee = std::get_if<ExternalAddrExpired>(&notification)) {
        address_removed(ee->address);
    }
}

void Behaviour::remember(const PeerId& peer, std::vector<Multiaddr> addresses) {
    // A size of zero switches the cache off.
    if (local_->config.cache_size == 0) return;
    // The old node has to leave the list along with its index entry; otherwise the peer would be
    // listed twice, and evicting the stale node would erase the index entry of the new one.
    if (auto it = cache_index_.find(peer); it != cache_index_.end()) {
        cache_.erase(it->second);
        cache_index_.erase(it);
    }
    cache_.emplace_front(peer, std::move(addresses));
    cache_index_[peer] = cache_.begin();
    // The newest entry sits at the front, so the back is the peer identified longest ago. The
    // index entry goes first because its key is read from the node that pop_back destroys.
    if (cache_.size() > local_->config.cache_size) {
        cache_index_.erase(cache_.back().first);
        cache_.pop_back();
    }
}

void Behaviour::queue(ToSwarm<Event, Push> action) {
    // A full queue gives up its oldest action, of whatever kind, to make room for the new one.
    if (actions_.size() >= max_queued) actions_.pop_front();
    actions_.push_back(std::move(action));
}

void Behaviour::on_connection_handler_event(const PeerId& peer, ConnectionId id,
                                            HandlerEvent event) {
    if (auto* identified = std::get_if<Identified>(&event)) {
        // The cache and the address candidate read info before the event below moves it away, so
        // these steps cannot trade places.
        remember(peer, identified->info.listen_addrs);
        if (identified->info.observed_addr)
            queue(NewExternalAddrCandidate{*identified->info.observed_addr});
        queue(GenerateEvent<Event>{Received{id, peer, std::move(identified->info)}});
    } else if (std::holds_alternative<IdentificationSent>(event)) {
        queue(GenerateEvent<Event>{Sent{id, peer}});
    } else if (auto* pushed = std::get_if<IdentificationPushed>(&event)) {
        queue(GenerateEvent<Event>{Pushed{id, peer, std::move(pushed->info)}});
    } else {
        queue(GenerateEvent<Event>{Error{id, peer, std::get<IdentificationError>(event).error}});
    }
}

std::optional<ToSwarm<Event, Push>> Behaviour::poll(PollContext&) {
    if (actions_.empty()) return std::nullopt;
    auto action = std::move(actions_.front());
    actions_.pop_front();
    return action;
}

}  // namespace p2p::identify
