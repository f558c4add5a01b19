// Kademlia DHT "/ipfs/kad/1.0.0": the routing table, the record store, the queries we run and
// the answers we give.
//
// Mode: unless Config::mode fixes it, the node is a server (answers requests and offers the
// protocol, so identify advertises it) while it has at least one listen address, and a client
// otherwise; every change is reported as ModeChanged.
// Routing table: only Kademlia servers enter it (clients never do): through add_identified_peer
// (identify's report: its protocols name "/ipfs/kad/1.0.0"), through add_address (the caller
// vouches for the peer), or when a peer we dialled answers a request of ours. A peer that speaks
// Kademlia but has no known address is reported as UnroutablePeer. See routing_table.hpp for
// what a full bucket does.
// Leaving it: a peer whose request fails (time-out, stream error, protocol refused) or whose
// known addresses all fail a dial is evicted at once, its bucket's pending peer taking the room.
// An entry whose connection ended other than for idleness, or that was added unconnected, is
// unreachable: it is left out of our answers and of query seeds and is checked by a dial (at
// most max_concurrent_checks at once, a peer at most once per check_interval); a failed check
// evicts it. A full bucket's oldest disconnected entry is checked the same way when a newcomer
// waits for its place.
// Queries: at most `parallelism` requests in flight each, every one ending within
// query_timeout. After the first peer enters the table, and then every
// periodic_bootstrap_interval, the node looks up its own key, then a random key in each bucket
// from its closest neighbour's outwards that saw no lookup of ours in that interval (at most
// max_bucket_refreshes), all reported as Bootstrap; unreachable entries are checked again then.
// Bounds: requests per connection (HandlerConfig), events queued for the program
// (max_queued_events; later ones are dropped), the store's limits (StoreConfig).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/protocols/kad/event.hpp"
#include "p2p/protocols/kad/handler.hpp"
#include "p2p/protocols/kad/query.hpp"
#include "p2p/protocols/kad/record_store.hpp"
#include "p2p/protocols/kad/routing_table.hpp"
#include "p2p/protocols/outbox.hpp"
#include "p2p/protocols/poll_timer.hpp"
#include "p2p/swarm/behaviour.hpp"

namespace p2p::kad {

struct Config {
    std::chrono::seconds query_timeout{60};               // default 60 s
    std::size_t replication_factor = 20;                  // k: bucket size and results per query
    std::size_t parallelism = 3;                          // alpha: requests in flight per query
    std::chrono::seconds request_timeout{10};             // one request and its response
    std::chrono::seconds record_ttl{48 * 3600};           // records stored for others; default 48 h
    std::chrono::seconds provider_record_ttl{48 * 3600};  // default 48 h
    std::chrono::seconds pending_entry_timeout{60};       // a full bucket's pending slot
    // Looking up our own key; nothing: never on our own. Default 300 s.
    std::optional<std::chrono::seconds> periodic_bootstrap_interval{300};
    std::size_t max_inbound_streams = 32;   // per connection
    std::size_t max_pending_requests = 32;  // outbound, per connection
    std::size_t max_queued_events = 1024;
    std::optional<Mode> mode{};               // nothing (default): automatic
    std::size_t max_concurrent_checks = 16;   // dials checking unreachable entries
    std::chrono::seconds check_interval{60};  // one peer checked at most this often
    std::size_t max_bucket_refreshes = 16;    // random-key lookups per bootstrap round
};

class Behaviour {
  public:
    using Handler = kad::Handler;
    using Event = kad::Event;

    Behaviour(const PeerId& local, MemoryStore store, Config config = {});

    // Adds `address` of `peer` to the routing table. Reports RoutingUpdated when the table
    // changed, PendingRoutablePeer or RoutablePeer when the peer's bucket is full; returns the
    // table's outcome.
    RoutingTable::Outcome add_address(const PeerId& peer, const Multiaddr& address);
    // What identify reported of `peer`: when `protocols` name Kademlia, each of `addresses`
    // goes to add_address in order; otherwise the peer is a client and leaves the table (and
    // its bucket's pending slot) if it was there. Returns whether the peer is a server.
    bool add_identified_peer(const PeerId& peer, std::span<const std::string> protocols,
                             std::span<const Multiaddr> addresses);
    bool remove_peer(const PeerId& peer);

    // Queries; each reports one OutboundQueryProgressed.
    QueryId bootstrap();
    QueryId get_closest_peers(Bytes key);
    QueryId get_record(Bytes key);
    // Stores the record locally (StoreError when the store refuses it), then at the closest
    // peers to its key.
    std::expected<QueryId, StoreError> put_record(Record record);
    // Records us as a provider of `key` locally (StoreError when the store refuses), then
    // announces it (ADD_PROVIDER) to the closest peers to the key.
    std::expected<QueryId, StoreError> start_providing(Bytes key);
    // The providers of `key`: ours first, then those the closest peers name.
    QueryId get_providers(Bytes key);

    Mode mode() const { return mode_; }
    // Fixes the mode, or (nothing) returns to the automatic choice.
    void set_mode(std::optional<Mode> mode);
    const RoutingTable& routing_table() const { return table_; }
    MemoryStore& store() { return store_; }
    const Config& config() const { return config_; }

    // NetworkBehaviour.
    std::expected<Handler, ConnectionDenied> handle_established_inbound_connection(
        const ConnectionInfo& connection);
    std::expected<Handler, ConnectionDenied> handle_established_outbound_connection(
        const ConnectionInfo& connection);
    std::expected<std::vector<Multiaddr>, ConnectionDenied> handle_pending_outbound_connection(
        const PendingOutbound& pending);
    void on_swarm_event(const FromSwarm& notification);
    void on_connection_handler_event(const PeerId& peer, ConnectionId connection,
                                     Handler::ToBehaviour event);
    std::optional<ToSwarm<Event, Handler::FromBehaviour>> poll(PollContext& cx);

  private:
    using Out = ToSwarm<Event, Handler::FromBehaviour>;
    using Clock = std::chrono::steady_clock;

    struct Query {
        QueryKind kind;
        Bytes key;
        ClosestPeersIter iter;
        Clock::time_point started;
        Clock::time_point deadline;
        QueryStats stats;
        std::optional<Record> record;  // GetRecord: found; PutRecord: to store
        std::map<PeerId, std::vector<Multiaddr>> addresses;  // learnt from answers, bounded
        bool putting = false;                                // PutRecord: second phase
        std::size_t puts_pending = 0;
        std::vector<PeerId> stored_at;
        std::vector<PeerId> providers;  // GetProviders: found so far, at most k
    };
    struct Outstanding {
        QueryId query;
        PeerId peer;
        std::optional<ConnectionId> connection;  // nothing while we dial
    };
    struct Connection {
        ConnectionId id;
        Endpoint endpoint;
    };
    // A dial that checks an unreachable entry: due from `due`, running once dialled.
    struct Check {
        Clock::time_point due;
        bool running = false;
    };

    QueryId start_query(QueryKind kind, Bytes key, std::optional<Record> record);
    void drive(QueryId id, Query& query, Clock::time_point now);
    void send(QueryId id, Query& query, const PeerId& peer, Message request);
    void finish(QueryId id, Query& query, std::optional<QueryError> error, Clock::time_point now);
    void on_response(const Outstanding& out, Result<Message> response);
    void fail_requests(const std::function<bool(const Outstanding&)>& which);
    Message answer(const PeerId& source, const Message& request, InboundRequest& report);
    std::vector<PeerInfo> closer_peers(const Bytes& key, const PeerId& source) const;
    void report_outcome(const PeerId& peer, const Multiaddr& address, RoutingTable::Outcome o);
    void evict(const PeerId& peer);
    void schedule_check(const PeerId& peer, Clock::time_point now);
    void run_checks(Clock::time_point now);
    void on_dial_failure(const PeerId& peer, const DialError& error);
    void dial(const PeerId& peer, std::vector<Multiaddr> addresses);
    void refresh_buckets(Clock::time_point now);
    void update_mode();
    void tick(Clock::time_point now);
    bool is_connected(const PeerId& peer) const { return connections_.contains(peer); }
    Handler make_handler(const ConnectionInfo& connection);
    Message phase_two_request(const Query& query) const;

    PeerId local_;
    Config config_;
    MemoryStore store_;
    RoutingTable table_;
    Mode mode_ = Mode::Client;
    std::vector<Multiaddr> listen_addresses_;

    std::map<PeerId, std::vector<Connection>> connections_;
    std::map<QueryId, Query> queries_;
    std::map<RequestId, Outstanding> outstanding_;
    std::map<PeerId, std::vector<SendRequest>> waiting_for_dial_;
    std::set<PeerId> dialling_;  // our dials in flight
    std::map<PeerId, Check> checks_;
    std::map<PeerId, Clock::time_point> checked_at_;  // checks started within check_interval
    std::array<Clock::time_point, RoutingTable::bucket_count> last_lookup_{};
    std::uint64_t next_query_ = 1;
    std::uint64_t next_request_ = 1;

    Outbox<Event, Handler::FromBehaviour> outbox_;
    std::optional<Clock::time_point> next_bootstrap_;
    Clock::time_point next_cleanup_{};
    PollTimer timer_;
};

}  // namespace p2p::kad
