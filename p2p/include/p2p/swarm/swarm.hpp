// Swarm: the connection manager. It owns the transport, the listeners, the connection table and
// one NetworkBehaviour (usually a Composed role behaviour), and reports SwarmEvents.
//
// Threads: the swarm, its behaviour and every connection handler live on one strand,
// executor(); call every member there (co_spawn the program's loop on executor()). The
// io_context may be run by any number of threads. The behaviour progresses while the program
// awaits next_event() and while events are queued below SwarmConfig::max_queued_events.
//
//     asio::io_context io;
//     p2p::Swarm<p2p::Composed<Behaviour>> swarm(io.get_executor(), std::move(transport),
//                                               p2p::Composed<Behaviour>(std::move(fields)),
//                                               keypair.peer_id(), config);
//     asio::co_spawn(swarm.executor(), [&]() -> asio::awaitable<void> {
//         swarm.listen_on(address);
//         for (;;) { auto event = co_await swarm.next_event(); /* … */ }
//     }, asio::detached);
//     io.run();
//
// Destroy the swarm on its strand, or after the io_context has stopped, and before the
// io_context itself.
//
// Build time: the members are defined below the class, not inside it, so a program that
// instantiates its swarm in one source (`template class p2p::Swarm<B>;`) and declares that
// everywhere else (`extern template class p2p::Swarm<B>;`) compiles them once. What does not
// depend on the behaviour (wake-ups, timers, the I/O of listeners, dials and streams) is in
// swarm_detail, compiled once for all.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "p2p/core/transport.hpp"
#include "p2p/swarm/behaviour.hpp"
#include "p2p/swarm/config.hpp"
#include "p2p/swarm/detail/core.hpp"
#include "p2p/swarm/detail/wakeups.hpp"
#include "p2p/swarm/events.hpp"
#include "p2p/swarm/inbound_limits.hpp"

namespace p2p {

// Joins three parties: the core, which reports I/O results through the CoreEvents overrides; the
// per-connection handlers; and the behaviour, which decides what to do. A dial or an accepted
// connection leads to establish(), which gets a handler from the behaviour and puts it in the
// connection table. From then on pump() carries actions from handlers to the behaviour and from
// the behaviour back to handlers, the core or the event queue. Most state changes go through
// notify(), which tells the behaviour first and then queues the same event for next_event().
// Closing takes two steps: an entry is marked closing and leaves the table only when the core
// reports connection_ended().
template <NetworkBehaviour B>
class Swarm final : private swarm_detail::CoreEvents {
  public:
    using Handler = typename B::Handler;
    using Event = SwarmEvent<typename B::Event>;

    // `io` runs the swarm's strand and the connections' strands.
    Swarm(asio::any_io_executor io, TransportHandle transport, B behaviour, PeerId local_peer,
          SwarmConfig config = {});
    ~Swarm();

    // The core holds a reference to this object and the wake-up callback captures `this`, so the
    // swarm must keep its address. Deleting the copies also suppresses the implicit moves.
    Swarm(const Swarm&) = delete;
    Swarm& operator=(const Swarm&) = delete;

    const asio::any_io_executor& executor() const { return strand_; }
    // The behaviour, for the program's calls (send a request, start a query, ...). The swarm
    // polls it soon after, so what such a call queues goes out without another wake-up.
    B& behaviour() {
        wakeups_.wake_behaviour();
        return behaviour_;
    }
    // Read-only access does not wake the behaviour, unlike the overload above.
    const B& behaviour() const { return behaviour_; }
    const PeerId& local_peer_id() const { return local_peer_; }

    // Starts listening; the addresses follow as NewListenAddr events. Errors: the transport's
    // (Errc::unsupported_address, an address in use, ...).
    Result<ListenerId> listen_on(const Multiaddr& address) { return core_->listen(address); }
    // Stops a listener; ListenerEnded follows. False for an unknown listener.
    bool remove_listener(ListenerId id) { return core_->remove_listener(id); }
    // Addresses of all listeners in one list; the order between listeners follows the hash map and
    // is unspecified.
    std::vector<Multiaddr> listen_addresses() const;

    // Starts a dial. The peer is the options' or the one in the first address's /p2p part; an
    // address with /p2p/X only connects if the remote authenticates as X. Errors that are
    // known at once come back here (and reach the behaviour as OutgoingConnectionError);
    // later ones arrive as OutgoingConnectionError events.
    std::expected<ConnectionId, DialError> dial(DialOpts opts);
    // Always skips the connected and already-dialing checks, so this may open a second connection
    // to the same peer. Dialing the local peer is still refused.
    std::expected<ConnectionId, DialError> dial(const Multiaddr& address) {
        return dial(DialOpts{.addresses = {address}, .condition = DialCondition::Always});
    }

    // Closes one connection; ConnectionClosed (cause None) follows. False if unknown.
    bool close_connection(ConnectionId id);
    // Closes every connection to `peer`; false if there was none.
    bool disconnect_peer(const PeerId& peer);

    // Connections that are closing do not count here, although connection_count() includes them
    // until their end is reported.
    bool is_connected(const PeerId& peer) const;
    std::vector<PeerId> connected_peers() const;
    std::size_t connection_count() const { return connections_.size(); }

    // Refers to the live list: adding or removing an address, which the behaviour can also cause
    // while it is polled, may invalidate iterators into it.
    const std::vector<Multiaddr>& external_addresses() const { return external_addresses_; }
    // Confirms an address others reach us at; behaviours hear ExternalAddrConfirmed.
    void add_external_address(Multiaddr address);
    void remove_external_address(const Multiaddr& address);

    // The next event. One waiter at a time.
    asio::awaitable<Event> next_event();

  private:
    // One live connection, from establish() until connection_ended() takes it out of the table.
    struct Entry {
        PeerId peer;
        Endpoint endpoint;
        // On the heap, so the handler keeps its address when the Entry is moved into the table;
        // coroutines started by the handler may point at it.
        std::unique_ptr<Handler> handler;
        // Shared with the core and with the streams given to the handler, so it can outlive this
        // entry.
        std::shared_ptr<StreamCounter> counter;
        // What the handler attached to each stream it asked for, keyed by request number until
        // outbound_stream() takes it out.
        std::unordered_map<std::uint64_t, typename Handler::OutboundInfo> requests{};
        // Unique only within this connection; the core passes it back along with the connection
        // id.
        std::uint64_t next_request = 0;
        // Set once and never cleared. Lookups treat a closing entry as gone, but it stays in the
        // table so that its end can still be reported.
        bool closing = false;
        std::optional<ConnectionError> cause{};  // set when we close it for a reason
        std::vector<std::string> protocols{};    // as last told to the handler
    };
    // A dial handed to the core and not yet answered by dial_succeeded() or dial_failed().
    struct PendingDial {
        // The identity the remote must prove; empty when neither the options nor an address named
        // one.
        std::optional<PeerId> peer;
        std::chrono::steady_clock::time_point started;
    };

    // Queues an event for the program only; use notify() when the behaviour must hear of it too.
    void push_event(Event event);
    template <typename Notification>
    void notify(Notification n);

    // Polls marked handlers and the behaviour until neither has anything more.
    void pump();
    // Returns true if the handler produced at least one action, which makes pump() go round again.
    bool poll_handler(ConnectionId id);
    void perform_handler(ConnectionId id, Entry& c,
                         OpenStream<typename Handler::OutboundInfo>&& open);
    void perform_handler(ConnectionId id, Entry& c,
                         NotifyBehaviour<typename Handler::ToBehaviour>&& notify);
    void perform(ToSwarmOf<B>&& action);
    // A behaviour's event for a handler; dropped when the connection is gone (the behaviour
    // hears of that through ConnectionClosed).
    void deliver(NotifyHandler<typename Handler::FromBehaviour>&& n);
    void update_protocols(Entry& c);
    // Arms the idle timer of a connection with no open stream whose handler keeps nothing
    // alive, and disarms it otherwise.
    void update_idle(ConnectionId id, Entry& c);
    // The refusals counted so far as one event, or a report scheduled for when the interval
    // allows one.
    void report_refusals();
    // A connection is up: ask the behaviour for its handler and enter it in the table.
    void establish(ConnectionId id, Connection connection, Endpoint endpoint,
                   std::chrono::milliseconds established_in);

    // CoreEvents
    void listener_address(ListenerId listener, Multiaddr address) override;
    void listener_closed(ListenerId listener, std::error_code error) override;
    void incoming_connection(Connection connection) override;
    void incoming_error(Multiaddr local, Multiaddr send_back, std::error_code error) override;
    void dial_succeeded(ConnectionId id, Connection connection, Multiaddr address) override;
    void dial_failed(ConnectionId id, swarm_detail::AddressErrors errors) override;
    // The protocols the handler accepts right now; nullopt when the connection is unknown or
    // closing.
    std::optional<std::vector<std::string>> inbound_protocols(ConnectionId id) override;
    void inbound_stream(ConnectionId id, std::string protocol, StreamPtr stream) override;
    void outbound_stream(ConnectionId id, std::uint64_t request,
                         Result<std::pair<std::string, StreamPtr>> stream) override;
    void connection_ended(ConnectionId id, std::error_code cause) override;
    void idle_timeout(ConnectionId id) override;
    void refusal_report_due() override { report_refusals(); }

    // Members are built in this order and the constructor relies on it: wakeups_ needs strand_,
    // behaviour_waker_ needs wakeups_, and core_ comes after what it is given. Destruction runs in
    // reverse, so the handlers in connections_ go while the core, the wake-ups and the behaviour
    // still exist.
    asio::any_io_executor strand_;
    B behaviour_;
    PeerId local_peer_;
    SwarmConfig config_;
    swarm_detail::Wakeups wakeups_;
    Waker behaviour_waker_;
    swarm_detail::EventSignal event_signal_;  // notified when an event is queued
    swarm_detail::InboundLimits inbound_limits_;
    std::shared_ptr<swarm_detail::Core> core_;
    // One sequence for dials, accepted connections and failed inbound attempts, so an id is not
    // reused between them. A refused dial uses up a number as well.
    std::uint64_t next_connection_ = 1;
    std::unordered_map<ConnectionId, Entry> connections_;
    std::unordered_map<ConnectionId, PendingDial> dials_;
    std::unordered_map<ListenerId, std::vector<Multiaddr>> listen_addresses_;
    std::vector<Multiaddr> external_addresses_;
    std::deque<Event> events_;
    // True while pump() is on the stack; a nested call then returns at once.
    bool pumping_ = false;
};

// `config` is copied rather than moved into config_ because the limits and the core read it
// afterwards. The core receives a reference to a swarm whose later members do not exist yet, so
// its constructor must not report events.
template <NetworkBehaviour B>
Swarm<B>::Swarm(asio::any_io_executor io, TransportHandle transport, B behaviour, PeerId local_peer,
                SwarmConfig config)
    : strand_(swarm_detail::make_strand(io)),
      behaviour_(std::move(behaviour)),
      local_peer_(std::move(local_peer)),
      config_(config),
      wakeups_(strand_, [this] { pump(); }),
      behaviour_waker_(wakeups_.make_waker(std::nullopt)),
      event_signal_(strand_),
      inbound_limits_(config),
      core_(std::make_shared<swarm_detail::Core>(io, strand_, std::move(transport), config,
                                                 static_cast<CoreEvents&>(*this))) {
    // Gives the behaviour a first poll, so work it queued before it was moved in starts without an
    // outside trigger.
    wakeups_.wake_behaviour();
}

// Wake-ups stop first, so that shutting down the core cannot lead to another pump of a swarm being
// destroyed.
template <NetworkBehaviour B>
Swarm<B>::~Swarm() {
    wakeups_.stop();
    core_->shutdown();
    // Streams may still hold the counter after the swarm is gone; with an empty waker their
    // release wakes nothing.
    for (auto& [id, c] : connections_) c.counter->on_idle = Waker();
}

template <NetworkBehaviour B>
std::vector<Multiaddr> Swarm<B>::listen_addresses() const {
    std::vector<Multiaddr> all;
    for (const auto& [id, addresses] : listen_addresses_)
        all.insert(all.end(), addresses.begin(), addresses.end());
    return all;
}

// Checks run from cheap to costly: own identity, dial condition, the behaviour's consent, then
// whether there is any address. Only a dial that passes them all enters dials_ and reaches the
// core.
template <NetworkBehaviour B>
std::expected<ConnectionId, DialError> Swarm<B>::dial(DialOpts opts) {
    const ConnectionId id{next_connection_++};
    if (!opts.peer) {
        // The first address with a /p2p part decides. With [A without a peer, B/p2p/X, C/p2p/Y]
        // the dial expects X.
        for (const auto& a : opts.addresses) {
            if (auto p = a.peer_id()) {
                opts.peer = *p;
                break;
            }
        }
    }
    // Reports a refusal twice: to the behaviour and the program through notify(), and to the
    // caller as the return value. The error is copied into the event before it is moved out.
    auto refuse = [&](DialError error) -> std::expected<ConnectionId, DialError> {
        notify(OutgoingConnectionError{id, opts.peer, error});
        return std::unexpected(std::move(error));
    };
    if (opts.peer && *opts.peer == local_peer_)
        return refuse(DialError{.kind = DialError::Kind::LocalPeerId});
    // Without a known peer there is nothing to compare, so the condition is not applied. For a
    // peer that is being dialed but not connected, Disconnected lets the dial go on while
    // NotDialing refuses it.
    if (opts.peer) {
        const bool connected = is_connected(*opts.peer);
        const bool dialing =
            std::ranges::any_of(dials_, [&](const auto& d) { return d.second.peer == opts.peer; });
        if ((opts.condition == DialCondition::Disconnected && connected) ||
            (opts.condition == DialCondition::NotDialing && (connected || dialing)))
            return refuse(DialError{.kind = DialError::Kind::DialPeerConditionFalse});
    }
    // A copy, because the behaviour is still shown the caller's own list below.
    std::vector<Multiaddr> addresses = opts.addresses;
    if (opts.extend_addresses_through_behaviour && opts.peer) {
        auto more = behaviour_.handle_pending_outbound_connection(
            PendingOutbound{id, opts.peer, opts.addresses});
        wakeups_.wake_behaviour();
        if (!more)
            return refuse(DialError{.kind = DialError::Kind::Denied,
                                    .reason = std::move(more.error().reason)});
        // Appends only what is new and keeps the caller's addresses in front: [a, b] extended by
        // [b, c] gives [a, b, c].
        for (auto& a : *more) {
            if (std::ranges::find(addresses, a) == addresses.end())
                addresses.push_back(std::move(a));
        }
    }
    // Checked only now because the behaviour may have supplied addresses for a dial that named
    // just a peer.
    if (addresses.empty()) return refuse(DialError{.kind = DialError::Kind::NoAddresses});
    // Entered before the core starts, so that the result finds the expected peer and the start
    // time.
    dials_.emplace(id, PendingDial{opts.peer, std::chrono::steady_clock::now()});
    // For the program only; the behaviour is not told that a dial has started.
    push_event(Dialing{opts.peer, id});
    core_->dial(id, std::move(addresses), opts.peer);
    return id;
}

// Closing is only requested here; the entry stays until connection_ended(). Calling it again for a
// closing connection returns true and does nothing more.
template <NetworkBehaviour B>
bool Swarm<B>::close_connection(ConnectionId id) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return false;
    if (!it->second.closing) {
        it->second.closing = true;
        core_->close(id);
    }
    return true;
}

template <NetworkBehaviour B>
bool Swarm<B>::disconnect_peer(const PeerId& peer) {
    bool any = false;
    for (auto& [id, c] : connections_) {
        // The call stands left of `||` so that it runs for every matching connection; the other
        // way round, the loop would stop closing after the first.
        if (c.peer == peer) any = close_connection(id) || any;
    }
    return any;
}

template <NetworkBehaviour B>
bool Swarm<B>::is_connected(const PeerId& peer) const {
    return std::ranges::any_of(
        connections_, [&](const auto& c) { return c.second.peer == peer && !c.second.closing; });
}

template <NetworkBehaviour B>
std::vector<PeerId> Swarm<B>::connected_peers() const {
    std::vector<PeerId> peers;
    for (const auto& [id, c] : connections_) {
        // A peer with several connections is listed once, and left out if all of them are closing.
        if (!c.closing && std::ranges::find(peers, c.peer) == peers.end()) peers.push_back(c.peer);
    }
    return peers;
}

// An address already in the list causes no second event, whether it comes from the program or from
// the behaviour.
template <NetworkBehaviour B>
void Swarm<B>::add_external_address(Multiaddr address) {
    if (std::ranges::find(external_addresses_, address) != external_addresses_.end()) return;
    external_addresses_.push_back(address);
    notify(ExternalAddrConfirmed{std::move(address)});
}

template <NetworkBehaviour B>
void Swarm<B>::remove_external_address(const Multiaddr& address) {
    auto it = std::ranges::find(external_addresses_, address);
    if (it == external_addresses_.end()) return;
    external_addresses_.erase(it);
    notify(ExternalAddrExpired{address});
}

// Pumps before it waits, so whatever is ready comes back without suspending. The loop checks the
// queue again after each signal, since a signal alone does not prove that an event is there.
template <NetworkBehaviour B>
asio::awaitable<typename Swarm<B>::Event> Swarm<B>::next_event() {
    while (events_.empty()) {
        pump();
        if (!events_.empty()) break;
        co_await event_signal_.wait();
    }
    Event event = std::move(events_.front());
    events_.pop_front();
    // pump() stops polling the behaviour when the queue is full; without this wake-up it could
    // stay unpolled after space was freed.
    wakeups_.wake_behaviour();  // room in the queue again
    co_return event;
}

// Does not check max_queued_events: that limit decides when the behaviour is polled, and events
// from the core or from handlers may take the queue past it.
template <NetworkBehaviour B>
void Swarm<B>::push_event(Event event) {
    events_.push_back(std::move(event));
    event_signal_.notify();
}

template <NetworkBehaviour B>
template <typename Notification>
void Swarm<B>::notify(Notification n) {
    // The behaviour sees the change before the program can, so its state is up to date when the
    // program handles the event. `n` is moved only in the last step, as it is still read here.
    behaviour_.on_swarm_event(FromSwarm(n));
    wakeups_.wake_behaviour();
    push_event(Event(std::move(n)));
}

// Runs rounds of marked handlers first, then the behaviour, until a round does nothing. For
// example, a handler's message reaches the behaviour, the behaviour's next poll answers with
// NotifyHandler, deliver() marks that connection, and the following round polls its handler.
template <NetworkBehaviour B>
void Swarm<B>::pump() {
    // A nested call would poll a handler or behaviour that is already being served. Returning
    // loses nothing, since the outer loop looks at the marks again before it ends.
    if (pumping_) return;
    pumping_ = true;
    for (;;) {
        // In the next line poll_handler() is the left operand of `||`, so that each marked handler
        // is polled even after progress was made.
        bool progressed = false;
        while (const auto id = wakeups_.take_marked()) progressed = poll_handler(*id) || progressed;
        // Back-pressure: with a full queue handlers are still served, but the behaviour waits
        // until next_event() takes an event out.
        if (events_.size() < config_.max_queued_events) {
            PollContext cx{strand_, behaviour_waker_, std::chrono::steady_clock::now()};
            // The size is tested before each poll because an action may queue an event. With a
            // limit of 2 and one event queued, a GenerateEvent fills the queue and ends the loop.
            while (events_.size() < config_.max_queued_events) {
                auto action = behaviour_.poll(cx);
                if (!action) break;
                progressed = true;
                perform(std::move(*action));
            }
        }
        // A mark can be set without progress in this round, so both must be clear before stopping.
        if (!progressed && !wakeups_.any_marked()) break;
    }
    pumping_ = false;
}

// An id can be marked after its connection ended or began to close, or before it entered the
// table; such marks are ignored.
template <NetworkBehaviour B>
bool Swarm<B>::poll_handler(ConnectionId id) {
    auto it = connections_.find(id);
    if (it == connections_.end() || it->second.closing) return false;
    bool progressed = false;
    // Takes actions until the handler has none left, since a handler is not polled again until
    // something marks it or pump() is woken for it.
    while (auto action = it->second.handler->poll()) {
        progressed = true;
        std::visit([&](auto&& a) { perform_handler(id, it->second, std::move(a)); },
                   std::move(*action));
    }
    // Done after the drain, because the handler's calls above may have changed which protocols it
    // accepts and whether it wants to stay alive.
    update_protocols(it->second);
    update_idle(id, it->second);
    return progressed;
}

template <NetworkBehaviour B>
void Swarm<B>::perform_handler(ConnectionId id, Entry& c,
                               OpenStream<typename Handler::OutboundInfo>&& open) {
    // The info is stored under its number before the core is asked, so that the answer can be
    // matched to it.
    const std::uint64_t request = c.next_request++;
    c.requests.emplace(request, std::move(open.info));
    // Balanced by the release() in outbound_stream(); without it the connection could count as
    // idle during negotiation.
    c.counter->acquire();  // busy while the stream is being opened
    core_->open_stream(id, request, std::move(open.protocols));
}

// Hands the event over directly, without a queue. The behaviour is not woken here, because this
// runs inside pump(), which polls it later in the same round if the event queue has room.
template <NetworkBehaviour B>
void Swarm<B>::perform_handler(ConnectionId id, Entry& c,
                               NotifyBehaviour<typename Handler::ToBehaviour>&& notify) {
    behaviour_.on_connection_handler_event(c.peer, id, std::move(notify.event));
}

template <NetworkBehaviour B>
void Swarm<B>::perform(ToSwarmOf<B>&& action) {
    std::visit(
        [&](auto&& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, GenerateEvent<typename B::Event>>) {
                // Chosen by position, so the behaviour's event stays the first alternative even if
                // its type would also fit another one.
                push_event(Event(std::in_place_index<0>, std::move(a.event)));
            } else if constexpr (std::is_same_v<A, Dial>) {
                (void)dial(std::move(a.opts));
            } else if constexpr (std::is_same_v<A,
                                                NotifyHandler<typename Handler::FromBehaviour>>) {
                deliver(std::move(a));
            } else if constexpr (std::is_same_v<A, CloseConnection>) {
                // The id must belong to the named peer; a mismatch is ignored rather than closing
                // someone else's connection.
                if (a.connection) {
                    auto it = connections_.find(*a.connection);
                    if (it != connections_.end() && it->second.peer == a.peer)
                        close_connection(*a.connection);
                } else {
                    disconnect_peer(a.peer);
                }
            } else if constexpr (std::is_same_v<A, ExternalAddrConfirmed>) {
                add_external_address(std::move(a.address));
            } else if constexpr (std::is_same_v<A, ExternalAddrExpired>) {
                remove_external_address(a.address);
            } else {
                // Makes a new kind of action fail to compile until it gets a branch of its own.
                static_assert(std::is_same_v<A, NewExternalAddrCandidate>);
                notify(std::move(a));
            }
        },
        std::move(action));
}

// Without a connection id the event goes to one open connection of the peer, whichever the hash
// map yields first. The event is moved into that handler, so the loop has to end there.
template <NetworkBehaviour B>
void Swarm<B>::deliver(NotifyHandler<typename Handler::FromBehaviour>&& n) {
    for (auto& [id, c] : connections_) {
        if (c.peer != n.peer || c.closing) continue;
        if (n.connection && *n.connection != id) continue;
        c.handler->on_behaviour_event(std::move(n.event));
        // The event may have given the handler something to do, and it is polled only when marked.
        wakeups_.wake_connection(id);
        return;
    }
}

// The handler is told only when its list changed. A new entry starts with an empty list, so the
// first poll reports any non-empty set, and later polls with the same set stay silent.
template <NetworkBehaviour B>
void Swarm<B>::update_protocols(Entry& c) {
    auto now = c.handler->inbound_protocols();
    if (now == c.protocols) return;
    c.protocols = std::move(now);
    notify_local_protocols(*c.handler, c.protocols);
}

// Evaluated after each poll of the handler. The last stream's release fires the counter's on_idle
// waker, which causes such a poll and so brings a connection that has just gone quiet here.
template <NetworkBehaviour B>
void Swarm<B>::update_idle(ConnectionId id, Entry& c) {
    if (c.counter->open == 0 && !c.handler->keep_alive()) {
        core_->arm_idle_timer(id);
    } else {
        core_->disarm_idle_timer(id);
    }
}

template <NetworkBehaviour B>
void Swarm<B>::idle_timeout(ConnectionId id) {
    auto it = connections_.find(id);
    if (it == connections_.end() || it->second.closing) return;
    Entry& c = it->second;
    // Conditions may have changed between arming the timer and this call, so they are tested again
    // before closing.
    if (c.counter->open != 0 || c.handler->keep_alive()) return;
    // Must be set before closing: connection_ended() reads it to report IdleTimeout instead of a
    // plain close.
    c.cause = ConnectionError{ConnectionError::Kind::IdleTimeout, {}};
    close_connection(id);
}

template <NetworkBehaviour B>
void Swarm<B>::report_refusals() {
    // A report goes to the program only. If none may be sent yet, the core is asked to call back
    // when it is due, through refusal_report_due().
    if (auto report = inbound_limits_.report(std::chrono::steady_clock::now())) {
        push_event(Event(std::move(*report)));
        return;
    }
    if (const auto due = inbound_limits_.next_report()) core_->schedule_refusal_report(*due);
}

template <NetworkBehaviour B>
void Swarm<B>::establish(ConnectionId id, Connection connection, Endpoint endpoint,
                         std::chrono::milliseconds established_in) {
    // Fetched while `connection` still owns the muxer, which is moved to the core further down.
    auto io = core_->connection_strand(*connection.muxer);
    ConnectionInfo info{connection.remote_peer, id, endpoint, strand_, wakeups_.make_waker(id), io};
    // The behaviour either supplies the handler or denies the connection with a reason.
    auto handler = endpoint.role == Role::Listener
                       ? behaviour_.handle_established_inbound_connection(info)
                       : behaviour_.handle_established_outbound_connection(info);
    wakeups_.wake_behaviour();
    if (!handler) {
        // A denied connection never enters the table, so it produces an error event but no
        // ConnectionEstablished or ConnectionClosed.
        connection.muxer->close();
        if (endpoint.role == Role::Listener) {
            notify(
                IncomingConnectionError{id, endpoint.local_address, endpoint.remote_address,
                                        ListenError{.kind = ListenError::Kind::Denied,
                                                    .reason = std::move(handler.error().reason)}});
        } else {
            notify(OutgoingConnectionError{id, connection.remote_peer,
                                           DialError{.kind = DialError::Kind::Denied,
                                                     .reason = std::move(handler.error().reason)}});
        }
        return;
    }
    // Counted only once accepted; connection_ended() removes the same address again, which keeps
    // the two in balance.
    if (endpoint.role == Role::Listener) inbound_limits_.add(endpoint.remote_address);
    auto counter = std::make_shared<StreamCounter>();
    // When the streams are all released, the connection is polled again and update_idle() can arm
    // the timer.
    counter->on_idle = wakeups_.make_waker(id);
    Entry entry{connection.remote_peer, endpoint, std::make_unique<Handler>(std::move(*handler)),
                counter};
    // Must come before start(), since the callbacks that follow look the connection up by id.
    connections_.emplace(id, std::move(entry));
    core_->start(id, std::move(connection.muxer), counter, std::move(io));
    // The new connection is already in the table and is counted: a second connection to the same
    // peer reports 2. Closing ones count too.
    std::uint32_t count = 0;
    for (const auto& [other, c] : connections_) count += c.peer == info.peer ? 1 : 0;
    notify(ConnectionEstablished{info.peer, id, endpoint, count, established_in});
    // The first poll collects the handler's initial actions, tells it its protocols and decides on
    // the idle timer.
    wakeups_.wake_connection(id);
}

template <NetworkBehaviour B>
void Swarm<B>::listener_address(ListenerId listener, Multiaddr address) {
    listen_addresses_[listener].push_back(address);
    notify(NewListenAddr{listener, std::move(address)});
}

template <NetworkBehaviour B>
void Swarm<B>::listener_closed(ListenerId listener, std::error_code error) {
    std::vector<Multiaddr> addresses;
    if (auto it = listen_addresses_.find(listener); it != listen_addresses_.end()) {
        // Taken out of the table before anyone is told, so listen_addresses() no longer shows
        // them. A listener with two addresses yields two ExpiredListenAddr events and then
        // ListenerEnded; one without addresses yields only the last.
        addresses = std::move(it->second);
        listen_addresses_.erase(it);
    }
    for (const auto& a : addresses) notify(ExpiredListenAddr{listener, a});
    notify(ListenerEnded{listener, std::move(addresses), error});
}

template <NetworkBehaviour B>
void Swarm<B>::incoming_connection(Connection connection) {
    // Runs before an id is assigned or the behaviour is asked. A refused connection gets no event
    // of its own and appears only in the combined report.
    if (auto refusal = inbound_limits_.check(connection.remote_address)) {
        connection.muxer->close();
        inbound_limits_.refused(*refusal, std::chrono::steady_clock::now());
        report_refusals();
        return;
    }
    const ConnectionId id{next_connection_++};
    // Goes to the program only, and precedes the ConnectionEstablished or IncomingConnectionError
    // from establish().
    push_event(IncomingConnection{id, connection.local_address, connection.remote_address});
    Endpoint endpoint{Role::Listener, connection.local_address, connection.remote_address};
    establish(id, std::move(connection), std::move(endpoint), {});
}

template <NetworkBehaviour B>
void Swarm<B>::incoming_error(Multiaddr local, Multiaddr send_back, std::error_code error) {
    notify(IncomingConnectionError{
        ConnectionId{next_connection_++}, std::move(local), std::move(send_back),
        ListenError{.kind = ListenError::Kind::Transport, .error = error}});
}

template <NetworkBehaviour B>
void Swarm<B>::dial_succeeded(ConnectionId id, Connection connection, Multiaddr address) {
    // Removed first, so that the dial no longer counts as pending when the behaviour reacts to the
    // outcome.
    auto dial = dials_.extract(id);
    const auto started = dial.empty() ? std::chrono::steady_clock::now() : dial.mapped().started;
    const auto expected = dial.empty() ? std::nullopt : dial.mapped().peer;
    // Applies only if the dial named a peer; otherwise whoever answers is accepted, apart from
    // ourselves.
    if (expected && connection.remote_peer != *expected) {
        connection.muxer->close();
        notify(OutgoingConnectionError{id, expected,
                                       DialError{.kind = DialError::Kind::WrongPeerId,
                                                 .obtained = connection.remote_peer,
                                                 .address = std::move(address)}});
        return;
    }
    // Needed although dial() refuses our own id: an address without a peer may turn out to lead
    // back here.
    if (connection.remote_peer == local_peer_) {
        connection.muxer->close();
        notify(
            OutgoingConnectionError{id, expected, DialError{.kind = DialError::Kind::LocalPeerId}});
        return;
    }
    // The endpoint records the address that was dialed, not the remote address the connection
    // reports.
    Endpoint endpoint{Role::Dialer, connection.local_address, std::move(address)};
    establish(id, std::move(connection), std::move(endpoint),
              std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started));
}

template <NetworkBehaviour B>
void Swarm<B>::dial_failed(ConnectionId id, swarm_detail::AddressErrors errors) {
    auto dial = dials_.extract(id);
    const auto peer = dial.empty() ? std::nullopt : dial.mapped().peer;
    notify(OutgoingConnectionError{
        id, peer,
        DialError{.kind = DialError::Kind::Transport, .transport_errors = std::move(errors)}});
}

template <NetworkBehaviour B>
std::optional<std::vector<std::string>> Swarm<B>::inbound_protocols(ConnectionId id) {
    auto it = connections_.find(id);
    if (it == connections_.end() || it->second.closing) return std::nullopt;
    return it->second.handler->inbound_protocols();
}

// The stream is wrapped with the connection's counter, which ties its lifetime to the idle check.
template <NetworkBehaviour B>
void Swarm<B>::inbound_stream(ConnectionId id, std::string protocol, StreamPtr stream) {
    auto it = connections_.find(id);
    if (it == connections_.end() || it->second.closing) return;  // dropping resets it
    Entry& c = it->second;
    c.handler->on_inbound_stream(
        protocol, std::make_unique<NegotiatedStream>(std::move(stream), protocol, c.counter));
    wakeups_.wake_connection(id);
}

template <NetworkBehaviour B>
void Swarm<B>::outbound_stream(ConnectionId id, std::uint64_t request,
                               Result<std::pair<std::string, StreamPtr>> stream) {
    auto it = connections_.find(id);
    // A closing connection is let through, so its handler still learns how the request ended.
    if (it == connections_.end()) return;
    Entry& c = it->second;
    // Taken out of the map, so a request is answered at most once and a repeated answer does not
    // release the counter twice.
    auto info = c.requests.extract(request);
    if (info.empty()) return;
    if (stream) {
        auto& [protocol, s] = *stream;
        c.handler->on_outbound_stream(
            std::move(info.mapped()), protocol,
            std::make_unique<NegotiatedStream>(std::move(s), protocol, c.counter));
    } else {
        c.handler->on_outbound_stream_error(std::move(info.mapped()), stream.error());
    }
    // Released only after the handler has its stream, so the count cannot fall to zero during the
    // handover.
    c.counter->release();
    wakeups_.wake_connection(id);
}

template <NetworkBehaviour B>
void Swarm<B>::connection_ended(ConnectionId id, std::error_code cause) {
    // Taken out before the behaviour is told, so is_connected() and the remaining count no longer
    // include it. Requests still open disappear with the entry, without an error callback.
    auto node = connections_.extract(id);
    if (node.empty()) return;
    core_->disarm_idle_timer(id);
    Entry& c = node.mapped();
    // A cause we recorded wins. Otherwise an error counts as Io only if we did not start the close
    // and it is not connection_closed: a reset by the remote gives Io, while close_connection()
    // gives no cause.
    std::optional<ConnectionError> why = c.cause;
    if (!why && !c.closing && cause && cause != make_error_code(Errc::connection_closed))
        why = ConnectionError{ConnectionError::Kind::Io, cause};
    c.counter->on_idle = Waker();
    // The handler is destroyed before the behaviour hears ConnectionClosed, so its tasks cannot
    // report anything after that event.
    c.handler.reset();
    if (c.endpoint.role == Role::Listener) inbound_limits_.remove(c.endpoint.remote_address);
    // With two connections to a peer, the end of one reports 1 and the end of the other reports 0.
    std::uint32_t remaining = 0;
    for (const auto& [other, o] : connections_) remaining += o.peer == c.peer ? 1 : 0;
    notify(ConnectionClosed{c.peer, id, c.endpoint, remaining, why});
}

}  // namespace p2p
