/*
 * Drives the Kademlia side of a node: it keeps the routing table current, runs iterative lookups
 * and answers the requests of others. A call such as get_record just creates a Query; tick, run
 * from each poll, asks the query's iterator whom to contact, and send passes the request to a
 * connection or starts a dial. Answers and failures come back through on_response into the same
 * iterator until finish emits the result. Requests are tracked in outstanding_ by id, so a reply
 * to a finished query finds nothing and is dropped. Unreachable table entries are checked by
 * dialling, and everything for the outside leaves through outbox_.
 */
#include "p2p/protocols/kad/behaviour.hpp"

#include <algorithm>
#include <ctime>
#include <random>

#include <fmt/format.h>

#include "p2p/core/multiaddr_ip.hpp"

namespace p2p::kad {
namespace {

using In = Handler::FromBehaviour;

// The learnt addresses a query keeps for dialling; peers beyond are asked only if connected.
constexpr std::size_t max_query_addresses = 256;
// How soon poll asks to be woken while timed work remains. Query deadlines, due checks and the
// periodic bootstrap are therefore noticed up to about a second late when nothing else causes a
// poll.
constexpr auto tick_interval = std::chrono::seconds(1);
constexpr auto cleanup_interval = std::chrono::seconds(60);
// Random keys tried per bootstrap round to find one in each bucket to refresh: bucket 255 - j
// holds a share 2^-(j+1) of all keys, so this reaches about twelve buckets below the farthest,
// a network of thousands of peers.
constexpr std::size_t refresh_key_tries = 8192;

// Random PeerId bytes (an identity multihash of an Ed25519 key's encoding, the key bytes
// random): a lookup key every implementation takes for FIND_NODE.
Bytes random_peer_key(std::mt19937_64& random) {
    Bytes key{0x00, 0x24, 0x08, 0x01, 0x12, 0x20};
    // Four 64-bit words, taken apart byte by byte from the low end, give the 32 random bytes, so
    // the key is 6 + 32 = 38 bytes long.
    for (int i = 0; i < 4; ++i) {
        const std::uint64_t word = random();
        for (int j = 0; j < 8; ++j) key.push_back(static_cast<std::uint8_t>(word >> (8 * j)));
    }
    return key;
}

// The current UTC time as RFC 3339 with milliseconds ("2026-01-02T03:04:05.678Z"), the form
// other implementations write in a record's timeReceived.
std::string rfc3339_now() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    // Seconds and milliseconds come from one clock reading, so they cannot disagree: 1700000000123
    // splits into 1700000000 and 123. gmtime_r fills a caller's buffer rather than shared static
    // storage, and it counts years from 1900 and months from 0, hence the additions below.
    const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                       ms.count() % 1000);
}

// Removes a trailing id only if it names this very peer, so the same address with and without the
// id compares equal in the table. An address that names another peer stays as it is.
Multiaddr strip_peer(const Multiaddr& address, const PeerId& peer) {
    return address.peer_id() == peer ? address.without_peer_id() : address;
}

}  // namespace

Behaviour::Behaviour(const PeerId& local, MemoryStore store, Config config)
    : local_(local),
      config_(config),
      store_(std::move(store)),
      table_(local, RoutingTable::Config{.k = config.replication_factor,
                                         .pending_timeout = config.pending_entry_timeout}),
      outbox_(config.max_queued_events) {
    // A configured mode applies from the start, without a ModeChanged event.
    if (config_.mode) mode_ = *config_.mode;
}

// ---- Routing table ------------------------------------------------------------------------

RoutingTable::Outcome Behaviour::add_address(const PeerId& peer, const Multiaddr& address) {
    // Our own id never enters the table; its distance to itself is zero, which belongs to no
    // bucket.
    if (peer == local_) return RoutingTable::Outcome::Unchanged;
    const Multiaddr a = strip_peer(address, peer);
    const auto outcome = table_.add_address(peer, a, is_connected(peer), Clock::now());
    report_outcome(peer, a, outcome);
    return outcome;
}

// Returns whether the peer speaks our protocol as a server. One that no longer lists it is removed
// from the table, so an identify push after a change to client mode takes effect here.
bool Behaviour::add_identified_peer(const PeerId& peer, std::span<const std::string> protocols,
                                    std::span<const Multiaddr> addresses) {
    const bool server =
        std::find(protocols.begin(), protocols.end(), protocol_name) != protocols.end();
    if (!server) {
        evict(peer);
        return false;
    }
    for (const auto& address : addresses) add_address(peer, address);
    return true;
}

void Behaviour::evict(const PeerId& peer) {
    checks_.erase(peer);
    const auto done = table_.evict(peer);
    // A pending peer may move into the freed place. The event is emitted just for that case and
    // names the evicted peer; an eviction without a replacement goes unreported.
    if (!done || !done->replacement) return;
    const Entry* entry = table_.find(*done->replacement);
    outbox_.emit(RoutingUpdated{*done->replacement, true,
                                entry ? entry->addresses : std::vector<Multiaddr>{}, done->bucket,
                                peer});
    // The replacement waited without proof that it still answers, so it is dialled before lookups
    // prefer it or answers name it.
    if (entry && !entry->reachable) schedule_check(entry->peer, Clock::now());
}

void Behaviour::report_outcome(const PeerId& peer, const Multiaddr& address,
                               RoutingTable::Outcome outcome) {
    switch (outcome) {
        case RoutingTable::Outcome::Inserted:
        case RoutingTable::Outcome::AddressAdded: {
            const Entry* entry = table_.find(peer);
            if (entry && !entry->reachable) schedule_check(peer, Clock::now());
            outbox_.emit(RoutingUpdated{peer, outcome == RoutingTable::Outcome::Inserted,
                                        entry ? entry->addresses : std::vector<Multiaddr>{address},
                                        table_.bucket_of(peer).value_or(0), std::nullopt});
            // The first peer in the table starts the periodic lookup of our own key.
            if (config_.periodic_bootstrap_interval && !next_bootstrap_) {
                next_bootstrap_ = Clock::now();
            }
            break;
        }
        // The bucket is full but holds an entry that may give way. A Pending outcome means the
        // peer fell into a bucket, so bucket_of has a value here.
        case RoutingTable::Outcome::Pending:
            outbox_.emit(PendingRoutablePeer{peer, address});
            // The entry it would replace gets its check now, not only at the timeout.
            if (const Entry* oldest = table_.oldest(*table_.bucket_of(peer));
                oldest && !oldest->connected) {
                schedule_check(oldest->peer, Clock::now());
            }
            break;
        case RoutingTable::Outcome::Full:
            outbox_.emit(RoutablePeer{peer, address});
            break;
        case RoutingTable::Outcome::Unchanged:
            break;
    }
}

bool Behaviour::remove_peer(const PeerId& peer) {
    // Unlike evict, this emits no event for a peer that takes the free place.
    checks_.erase(peer);
    return table_.remove(peer);
}

// ---- Checks of unreachable entries --------------------------------------------------------

void Behaviour::schedule_check(const PeerId& peer, Clock::time_point now) {
    // A peer has at most one check, due at once unless the last began less than check_interval
    // ago. With an interval of 60 s and a last check at 100 s, a request at 130 s is due at 160 s
    // and one at 200 s immediately.
    if (checks_.contains(peer)) return;
    Clock::time_point due = now;
    if (auto it = checked_at_.find(peer); it != checked_at_.end()) {
        due = std::max(due, it->second + config_.check_interval);
    }
    checks_.emplace(peer, Check{due, false});
}

void Behaviour::run_checks(Clock::time_point now) {
    // A start time older than the interval can no longer delay anything, so dropping it keeps the
    // map from growing with every peer ever checked.
    std::erase_if(checked_at_,
                  [&](const auto& kv) { return kv.second + config_.check_interval <= now; });
    std::size_t running = 0;
    for (auto it = checks_.begin(); it != checks_.end();) {
        const Entry* entry = table_.find(it->first);
        // A check has no purpose once its entry has left the table or is connected. Pruning first
        // also makes the running count right and guarantees that the loop below finds an entry for
        // every check it starts.
        if (!entry || entry->connected) {
            it = checks_.erase(it);
            continue;
        }
        if (it->second.running) ++running;
        ++it;
    }
    for (auto& [peer, check] : checks_) {
        if (running >= config_.max_concurrent_checks) break;
        if (check.running || now < check.due) continue;
        // The mark stays until a connection, a dial failure or the pruning above removes the
        // check, and it occupies one of the concurrent places meanwhile.
        check.running = true;
        ++running;
        checked_at_[peer] = now;
        dial(peer, table_.find(peer)->addresses);
    }
}

void Behaviour::dial(const PeerId& peer, std::vector<Multiaddr> addresses) {
    // Holds one dial per peer at a time, shared by checks and requests. The mark is cleared by an
    // outbound connection or a dial error; if it stayed, the peer would not be dialled from here
    // again.
    if (!dialling_.insert(peer).second) return;  // its outcome serves this caller too
    outbox_.push(Dial{DialOpts{
        .peer = peer, .addresses = std::move(addresses), .condition = DialCondition::NotDialing}});
}

// A dial to `peer` failed (ours or another's): the addresses that failed leave its entry, and
// the entry leaves the table with its last address.
void Behaviour::on_dial_failure(const PeerId& peer, const DialError& error) {
    // A running check ends with the failed dial. One that is still waiting for its time stays,
    // since the entry may keep other addresses worth trying.
    if (auto it = checks_.find(peer); it != checks_.end() && it->second.running) {
        checks_.erase(it);
    }
    if (!table_.find(peer)) return;
    std::vector<Multiaddr> failed;
    if (error.kind == DialError::Kind::Transport) {
        for (const auto& [address, code] : error.transport_errors) {
            failed.push_back(strip_peer(address, peer));
        }
    } else if (error.kind == DialError::Kind::WrongPeerId) {
        failed.push_back(strip_peer(error.address, peer));
    } else {
        return;  // not the peer's fault: the dial did not run or was abandoned
    }
    for (const auto& address : failed) table_.remove_address(peer, address);
    const Entry* entry = table_.find(peer);
    // Goes through evict rather than a plain removal so that a waiting peer can take the place.
    if (entry && entry->addresses.empty()) evict(peer);
}

// ---- Mode ---------------------------------------------------------------------------------

void Behaviour::set_mode(std::optional<Mode> mode) {
    // An empty mode hands the choice back to update_mode, which decides by the listen addresses.
    config_.mode = mode;
    update_mode();
}

// Without a configured mode, a node with at least one listen address is a server and any other is
// a client. Handlers on open connections are told of a change; later ones receive mode_ when they
// are made.
void Behaviour::update_mode() {
    const Mode wanted =
        config_.mode.value_or(!listen_addresses_.empty() ? Mode::Server : Mode::Client);
    // Called for every listen address that comes or goes, so an unchanged mode must not produce
    // events.
    if (wanted == mode_) return;
    mode_ = wanted;
    outbox_.emit(ModeChanged{mode_});
    for (const auto& [peer, list] : connections_) {
        for (const Connection& c : list) {
            outbox_.push(NotifyHandler<In>{peer, c.id, SetMode{mode_}});
        }
    }
}

// ---- Queries ------------------------------------------------------------------------------

QueryId Behaviour::bootstrap() {
    // A lookup of our own key, which makes us known to the peers nearest to us and fills the table
    // with them.
    return start_query(QueryKind::Bootstrap, local_.bytes(), {});
}

QueryId Behaviour::get_closest_peers(Bytes key) {
    return start_query(QueryKind::GetClosestPeers, std::move(key), {});
}

QueryId Behaviour::get_record(Bytes key) {
    return start_query(QueryKind::GetRecord, std::move(key), {});
}

std::expected<QueryId, StoreError> Behaviour::put_record(Record record) {
    const auto now = Clock::now();
    // The record is stored locally before any network work, and a refusal by the store means no
    // query is started. The publisher is filled in on the local copy alone; the copy for the query
    // stays as the caller gave it.
    Record local = record;
    local.publisher = local.publisher.value_or(local_);
    if (auto stored = store_.put(std::move(local), now); !stored) {
        return std::unexpected(stored.error());
    }
    Bytes key = record.key;
    return start_query(QueryKind::PutRecord, std::move(key), std::move(record));
}

std::expected<QueryId, StoreError> Behaviour::start_providing(Bytes key) {
    const auto now = Clock::now();
    auto added = store_.add_provider(
        ProviderRecord{key, local_, reachable_from_other_hosts(listen_addresses_),
                       now + config_.provider_record_ttl},
        now);
    // We have to be a provider in our own store first; if that fails, nothing is announced to
    // others.
    if (!added) return std::unexpected(added.error());
    return start_query(QueryKind::StartProviding, std::move(key), {});
}

QueryId Behaviour::get_providers(Bytes key) {
    return start_query(QueryKind::GetProviders, std::move(key), {});
}

// Sends nothing itself: the query is set up from the table and the store, and the next tick takes
// its first step.
QueryId Behaviour::start_query(QueryKind kind, Bytes key, std::optional<Record> record) {
    const auto now = Clock::now();
    const Key target = Key::from_bytes(key);
    std::vector<PeerId> seeds;
    std::map<PeerId, std::vector<Multiaddr>> addresses;
    // Entries known reachable seed the lookup; unreachable ones only when there is no other.
    auto entries = table_.closest(target, config_.replication_factor,
                                  [](const Entry& e) { return e.reachable; });
    if (entries.empty()) entries = table_.closest(target, config_.replication_factor);
    for (const Entry* e : entries) {
        seeds.push_back(e->peer);
        addresses.emplace(e->peer, e->addresses);
    }
    // Notes when the target's bucket last saw a lookup, which refresh_buckets uses to leave
    // recently covered buckets alone.
    if (const auto bucket = table_.local_key().distance(target).bucket_index()) {
        last_lookup_[*bucket] = now;
    }
    ClosestPeersIter iter(target, seeds,
                          ClosestPeersIter::Config{.parallelism = config_.parallelism,
                                                   .num_results = config_.replication_factor,
                                                   .peer_timeout = config_.request_timeout});
    Query query{kind,
                key,
                std::move(iter),
                now,
                now + config_.query_timeout,
                {},
                std::move(record),
                std::move(addresses),
                false,
                0,
                {},
                {}};
    // A record in our own store ends the lookup before it begins, so the query finishes on the
    // next tick with no request sent.
    if (kind == QueryKind::GetRecord) {
        if (auto found = store_.get(key, now)) {
            query.record = std::move(found);
            query.iter.finish();
        }
    }
    // Local providers are a head start, not an answer: the lookup still runs and adds those that
    // other peers know.
    if (kind == QueryKind::GetProviders) {
        for (const auto& p : store_.providers(key, now)) {
            query.providers.push_back(p.provider);
            if (!p.addresses.empty()) query.addresses.insert_or_assign(p.provider, p.addresses);
        }
    }
    const QueryId id{next_query_++};
    queries_.emplace(id, std::move(query));
    return id;
}

// Advances one query as far as it goes without waiting. finish erases the query, which leaves the
// reference dangling, so every call to it here is followed directly by a return.
void Behaviour::drive(QueryId id, Query& query, Clock::time_point now) {
    if (now >= query.deadline) return finish(id, query, QueryError::Timeout, now);
    // In the storing phase the iterator is done, and what remains is to wait until no store is
    // pending.
    if (query.putting) {
        if (query.puts_pending == 0) finish(id, query, std::nullopt, now);
        return;
    }
    for (;;) {
        auto step = query.iter.next(now);
        if (auto* s = std::get_if<ClosestPeersIter::Send>(&step)) {
            Message request;
            request.type = query.kind == QueryKind::GetRecord      ? MessageType::GetValue
                           : query.kind == QueryKind::GetProviders ? MessageType::GetProviders
                                                                   : MessageType::FindNode;
            request.key = query.key;
            // With no address for the peer, send reports the failure before it returns, and the
            // next turn of the loop can already pick another peer.
            send(id, query, s->peer, std::move(request));
            continue;
        }
        if (std::holds_alternative<ClosestPeersIter::Wait>(step)) return;
        break;  // Finished
    }
    if (query.kind == QueryKind::PutRecord || query.kind == QueryKind::StartProviding) {
        const auto peers = query.iter.result();
        if (peers.empty()) return finish(id, query, QueryError::QuorumFailed, now);
        // Requests of the lookup still unanswered (peers it stopped waiting for) are dropped
        // here: a late answer or failure of theirs must not count as one of the stores.
        std::erase_if(outstanding_, [&](const auto& kv) { return kv.second.query == id; });
        // Set before the first send, and each store is counted before it goes out, because send
        // can fail on the spot. on_response must then already treat it as a store and have a count
        // to reduce.
        query.putting = true;
        for (const PeerId& p : peers) {
            ++query.puts_pending;
            send(id, query, p, phase_two_request(query));
        }
        return;
    }
    finish(id, query, std::nullopt, now);
}

// The second phase of PutRecord and StartProviding: storing at each of the closest peers.
Message Behaviour::phase_two_request(const Query& query) const {
    Message m;
    m.key = query.key;
    if (query.kind == QueryKind::PutRecord) {
        m.type = MessageType::PutValue;
        // Other nodes get the key and value alone; publisher and expiry stay in our local copy.
        m.record = Record(query.record->key, query.record->value);
        m.time_received = rfc3339_now();
    } else {
        m.type = MessageType::AddProvider;
        // Peers on other hosts dial the addresses a provider record names.
        m.provider_peers.push_back(PeerInfo{local_, reachable_from_other_hosts(listen_addresses_),
                                            ConnectionType::Connected});
    }
    return m;
}

// Takes one of three ways: over an open connection at once, after a dial if some address is known,
// or straight to a failure if none is.
void Behaviour::send(QueryId id, Query& query, const PeerId& peer, Message request) {
    const RequestId rid{next_request_++};
    ++query.stats.requests;
    auto connected = connections_.find(peer);
    if (connected != connections_.end()) {
        // With several connections to a peer, the one established first is used.
        const ConnectionId connection = connected->second.front().id;
        outstanding_.emplace(rid, Outstanding{id, peer, connection});
        outbox_.push(NotifyHandler<In>{peer, connection, SendRequest{rid, std::move(request)}});
        return;
    }
    std::vector<Multiaddr> addresses;
    // Addresses learnt during this query come first, followed by those of the table entry that are
    // not among them.
    if (auto it = query.addresses.find(peer); it != query.addresses.end()) addresses = it->second;
    if (const Entry* e = table_.find(peer)) {
        for (const auto& a : e->addresses) {
            if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) {
                addresses.push_back(a);
            }
        }
    }
    if (addresses.empty()) {
        // The request never entered outstanding_, so the failure is delivered directly and there
        // is no entry to remove.
        on_response(Outstanding{id, peer, std::nullopt}, fail(Errc::unsupported_address));
        return;
    }
    // No connection is recorded yet. That keeps the closing of some other connection from failing
    // this request; ConnectionEstablished fills it in once the request is handed over.
    outstanding_.emplace(rid, Outstanding{id, peer, std::nullopt});
    waiting_for_dial_[peer].push_back(SendRequest{rid, std::move(request)});
    dial(peer, std::move(addresses));
}

void Behaviour::on_response(const Outstanding& out, Result<Message> response) {
    auto it = queries_.find(out.query);
    // The query may have finished by timeout or with a result; its late answers count for nothing.
    if (it == queries_.end()) return;
    Query& query = it->second;
    if (response) {
        ++query.stats.successes;
    } else {
        ++query.stats.failures;
    }
    // Answers in the storing phase only settle the count and note who stored. The iterator is left
    // alone because its result was already taken.
    if (query.putting) {
        --query.puts_pending;
        if (response) query.stored_at.push_back(out.peer);
        return;
    }
    if (!response) {
        query.iter.on_failure(out.peer);
        return;
    }
    std::vector<PeerId> closer;
    for (auto& p : response->closer_peers) {
        // Other peers name us as well; without this the lookup would try to contact its own node.
        if (p.id == local_) continue;
        closer.push_back(p.id);
        // Past the limit a peer is still handed to the iterator, but without addresses. It can
        // then be asked only if it is connected or the table has addresses for it.
        if (!p.addresses.empty() && query.addresses.size() < max_query_addresses) {
            query.addresses.insert_or_assign(p.id, std::move(p.addresses));
        }
    }
    query.iter.on_success(out.peer, closer);
    if (query.kind == QueryKind::GetProviders) {
        for (auto& p : response->provider_peers) {
            // Providers from our own store count towards this limit too. Reaching it stops the
            // collecting, not the lookup.
            if (query.providers.size() >= config_.replication_factor) break;
            if (std::find(query.providers.begin(), query.providers.end(), p.id) !=
                query.providers.end())
                continue;
            query.providers.push_back(p.id);
            if (!p.addresses.empty() && query.addresses.size() < max_query_addresses) {
                query.addresses.insert_or_assign(p.id, std::move(p.addresses));
            }
        }
    }
    // The first record under the requested key wins and ends the lookup; a record under another
    // key is ignored, though the closer peers in that answer have already been used.
    if (query.kind == QueryKind::GetRecord && response->record &&
        response->record->key == query.key) {
        query.record = Record(response->record->key, response->record->value);
        query.iter.finish();
    }
}

void Behaviour::finish(QueryId id, Query& query, std::optional<QueryError> error,
                       Clock::time_point now) {
    QueryResult result{query.kind, query.key, {}, query.record, error, {}};
    // The meaning of peers depends on the kind: those that stored, those that provide, or the
    // closest ones found. With five store requests, three accepted and two failed, the result
    // lists three peers and no error; with none accepted it is QuorumFailed. A timeout keeps its
    // own error next to whatever was reached by then.
    if (query.kind == QueryKind::PutRecord || query.kind == QueryKind::StartProviding) {
        result.peers = query.stored_at;
        if (!result.error && result.peers.empty()) result.error = QueryError::QuorumFailed;
    } else if (query.kind == QueryKind::GetProviders) {
        result.peers = query.providers;
        if (!result.error && result.peers.empty()) result.error = QueryError::NotFound;
    } else {
        result.peers = query.iter.result();
    }
    if (query.kind == QueryKind::GetRecord && !result.record && !result.error) {
        result.error = QueryError::NotFound;
    }
    // For PutRecord the query's record is what we sent, not something found, so it is not
    // returned.
    if (query.kind != QueryKind::GetRecord) result.record.reset();
    if (query.kind == QueryKind::GetProviders || query.kind == QueryKind::GetClosestPeers) {
        for (const auto& peer : result.peers) {
            if (auto it = query.addresses.find(peer); it != query.addresses.end()) {
                result.addresses.emplace(peer, it->second);
            }
        }
    }
    QueryStats stats = query.stats;
    stats.duration = std::chrono::duration_cast<std::chrono::milliseconds>(now - query.started);
    // Result and stats are copied before this point because the erase below destroys the query.
    // Requests still waiting for a dial stay queued, and are skipped later since their ids are
    // gone from outstanding_.
    std::erase_if(outstanding_, [&](const auto& kv) { return kv.second.query == id; });
    queries_.erase(id);
    outbox_.emit(OutboundQueryProgressed{id, std::move(result), stats, true});
}

void Behaviour::fail_requests(const std::function<bool(const Outstanding&)>& which) {
    // Matching requests are taken out first and answered afterwards, so no response handling runs
    // while the map is being walked.
    std::vector<Outstanding> failed;
    for (auto it = outstanding_.begin(); it != outstanding_.end();) {
        if (which(it->second)) {
            failed.push_back(it->second);
            it = outstanding_.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& o : failed) on_response(o, fail(Errc::connection_closed));
}

// ---- Answers ------------------------------------------------------------------------------

std::vector<PeerInfo> Behaviour::closer_peers(const Bytes& key, const PeerId& source) const {
    std::vector<PeerInfo> out;
    // Only entries known reachable: a disconnected peer that may have left is checked first.
    const auto reachable = [](const Entry& e) { return e.reachable; };
    // One more than needed is fetched because the asker may be among them. With a replication
    // factor of 20, 21 entries less the asker leave 20; if the asker is not there, the size test
    // drops the 21st.
    for (const Entry* e :
         table_.closest(Key::from_bytes(key), config_.replication_factor + 1, reachable)) {
        if (e->peer == source || out.size() >= config_.replication_factor) continue;
        out.push_back(PeerInfo{
            e->peer, e->addresses,
            is_connected(e->peer) ? ConnectionType::Connected : ConnectionType::NotConnected});
    }
    return out;
}

// Builds the reply from the table and the store and notes its counts in the report. Requests that
// store something are handled by the caller and do not come here, so their cases add nothing.
Message Behaviour::answer(const PeerId& source, const Message& request, InboundRequest& report) {
    const auto now = Clock::now();
    Message response;
    response.type = request.type;
    response.key = request.key;
    switch (request.type) {
        case MessageType::FindNode:
            response.closer_peers = closer_peers(request.key, source);
            break;
        case MessageType::GetValue:
            if (auto found = store_.get(request.key, now)) {
                response.record = Record(found->key, found->value);
                response.time_received = rfc3339_now();
                report.record_found = true;
            }
            response.closer_peers = closer_peers(request.key, source);
            break;
        case MessageType::GetProviders:
            for (const auto& p : store_.providers(request.key, now)) {
                PeerInfo info{p.provider, p.addresses, ConnectionType::NotConnected};
                // A provider known without addresses is of little use to the asker, so those of
                // its table entry stand in when there are any.
                if (info.addresses.empty()) {
                    if (const Entry* e = table_.find(p.provider)) info.addresses = e->addresses;
                }
                if (is_connected(p.provider)) info.connection = ConnectionType::Connected;
                response.provider_peers.push_back(std::move(info));
            }
            response.closer_peers = closer_peers(request.key, source);
            break;
        case MessageType::PutValue:
        case MessageType::AddProvider:
        case MessageType::Ping:
            break;
    }
    report.num_closer_peers = response.closer_peers.size();
    report.num_provider_peers = response.provider_peers.size();
    return response;
}

// ---- NetworkBehaviour ---------------------------------------------------------------------

Handler Behaviour::make_handler(const ConnectionInfo& connection) {
    // The handler starts in the current mode, because update_mode reaches only connections that
    // already exist.
    return Handler(connection,
                   HandlerConfig{.request_timeout = config_.request_timeout,
                                 .max_inbound_streams = config_.max_inbound_streams,
                                 .max_pending_requests = config_.max_pending_requests},
                   mode_);
}

std::expected<Handler, ConnectionDenied> Behaviour::handle_established_inbound_connection(
    const ConnectionInfo& connection) {
    return make_handler(connection);
}

std::expected<Handler, ConnectionDenied> Behaviour::handle_established_outbound_connection(
    const ConnectionInfo& connection) {
    return make_handler(connection);
}

std::expected<std::vector<Multiaddr>, ConnectionDenied>
Behaviour::handle_pending_outbound_connection(const PendingOutbound& pending) {
    std::vector<Multiaddr> out;
    if (!pending.peer) return out;
    // Returns what this behaviour can add to the dial: addresses from the table and from all
    // running queries, without those the dial already has and without repeats.
    auto add = [&](const Multiaddr& a) {
        if (std::find(pending.addresses.begin(), pending.addresses.end(), a) ==
                pending.addresses.end() &&
            std::find(out.begin(), out.end(), a) == out.end()) {
            out.push_back(a);
        }
    };
    if (const Entry* e = table_.find(*pending.peer)) {
        for (const auto& a : e->addresses) add(a);
    }
    for (const auto& [id, q] : queries_) {
        if (auto it = q.addresses.find(*pending.peer); it != q.addresses.end()) {
            for (const auto& a : it->second) add(a);
        }
    }
    return out;
}

void Behaviour::on_swarm_event(const FromSwarm& notification) {
    if (auto* e = std::get_if<ConnectionEstablished>(&notification)) {
        connections_[e->peer].push_back(Connection{e->connection, e->endpoint});
        table_.set_connected(e->peer, true);
        checks_.erase(e->peer);
        // An inbound connection does not settle a dial of ours, so the mark stays until the dial
        // itself ends. Waiting requests, on the other hand, go out on whichever connection comes
        // first.
        if (e->endpoint.role == Role::Dialer) dialling_.erase(e->peer);
        auto waiting = waiting_for_dial_.find(e->peer);
        if (waiting != waiting_for_dial_.end()) {
            for (auto& send : waiting->second) {
                auto out = outstanding_.find(send.id);
                if (out == outstanding_.end()) continue;  // its query has finished
                // From here the request depends on this connection, and its closing will fail the
                // request.
                out->second.connection = e->connection;
                outbox_.push(NotifyHandler<In>{e->peer, e->connection, std::move(send)});
            }
            waiting_for_dial_.erase(waiting);
        }
    } else if (auto* e = std::get_if<ConnectionClosed>(&notification)) {
        auto it = connections_.find(e->peer);
        if (it != connections_.end()) {
            std::erase_if(it->second, [&](const Connection& c) { return c.id == e->connection; });
            // The peer counts as disconnected when its last connection has gone, not before.
            if (it->second.empty()) {
                connections_.erase(it);
                table_.set_connected(e->peer, false);
                // Only an idle end says the peer was still there; after any other it may
                // have left, so it is checked before we name it again.
                const bool idle = e->cause && e->cause->kind == ConnectionError::Kind::IdleTimeout;
                if (!idle && table_.set_reachable(e->peer, false) && table_.find(e->peer)) {
                    schedule_check(e->peer, Clock::now());
                }
            }
        }
        const ConnectionId closed = e->connection;
        // Done even if the peer has other connections left: an answer was expected on this one and
        // can no longer arrive.
        fail_requests([&](const Outstanding& o) { return o.connection == closed; });
    } else if (auto* e = std::get_if<OutgoingConnectionError>(&notification)) {
        if (!e->peer) return;
        dialling_.erase(*e->peer);
        // The table is corrected first. The waiting requests then fail together, after they have
        // been removed from both maps.
        on_dial_failure(*e->peer, e->error);
        auto waiting = waiting_for_dial_.find(*e->peer);
        if (waiting == waiting_for_dial_.end()) return;
        std::vector<RequestId> ids;
        for (const auto& send : waiting->second) ids.push_back(send.id);
        waiting_for_dial_.erase(waiting);
        std::vector<Outstanding> failed;
        for (RequestId id : ids) {
            auto out = outstanding_.find(id);
            if (out == outstanding_.end()) continue;
            failed.push_back(out->second);
            outstanding_.erase(out);
        }
        for (const auto& o : failed) on_response(o, fail(Errc::connection_refused));
    } else if (auto* e = std::get_if<NewListenAddr>(&notification)) {
        listen_addresses_.push_back(e->address);
        update_mode();
    } else if (auto* e = std::get_if<ExpiredListenAddr>(&notification)) {
        auto it = std::find(listen_addresses_.begin(), listen_addresses_.end(), e->address);
        if (it != listen_addresses_.end()) listen_addresses_.erase(it);
        update_mode();
    }
}

void Behaviour::on_connection_handler_event(const PeerId& peer, ConnectionId connection,
                                            Handler::ToBehaviour event) {
    if (auto* confirmed = std::get_if<ProtocolConfirmed>(&event)) {
        // A peer already in the table or waiting for a place needs no second report.
        if (table_.find(peer) || table_.find_pending(peer)) return;
        auto it = connections_.find(peer);
        // Only a server answers: a peer that merely asks us stays out of the table.
        if (it != connections_.end() && confirmed->answered) {
            for (const Connection& c : it->second) {
                // An address we dialled is known to work. The remote address of an inbound
                // connection is usually a temporary source port, so it is not put in the table.
                if (c.id == connection && c.endpoint.role == Role::Dialer) {
                    add_address(peer, c.endpoint.remote_address);
                    return;
                }
            }
        }
        outbox_.emit(UnroutablePeer{peer});
    } else if (auto* r = std::get_if<RequestReceived>(&event)) {
        InboundRequest report{peer, r->request.type, r->request.key, 0, 0, false, std::nullopt};
        std::optional<Message> response;
        const auto now = Clock::now();
        if (r->request.type == MessageType::PutValue) {
            // Stored when the record's key is the request's key; the answer echoes the
            // request. A refused record gets no answer, so the sender sees it was not put.
            const auto& rec = r->request.record;
            if (rec && !rec->key.empty() && rec->key == r->request.key) {
                Record record(rec->key, rec->value);
                record.publisher = peer;  // the sender answers for it in the store's quota
                record.expires = now + config_.record_ttl;
                if (auto stored = store_.put(std::move(record), now); stored) {
                    response = r->request;
                } else {
                    // Without a response set, the reply below stays empty, while the report tells
                    // the application why the record was refused.
                    report.store_error = stored.error();
                }
            }
        } else if (r->request.type == MessageType::AddProvider) {
            // Only the sender may name itself as a provider; no answer is sent.
            for (const auto& p : r->request.provider_peers) {
                if (p.id != peer) continue;
                auto added = store_.add_provider(ProviderRecord{r->request.key, peer, p.addresses,
                                                                now + config_.provider_record_ttl},
                                                 now);
                if (!added) report.store_error = added.error();
            }
        } else {
            response = answer(peer, r->request, report);
        }
        outbox_.emit(std::move(report));
        // Pushed even when there is no reply, so the handler learns in either case that this
        // request has been dealt with.
        outbox_.push(NotifyHandler<In>{peer, connection, Respond{r->id, std::move(response)}});
    } else {
        auto& received = std::get<ResponseReceived>(event);
        // A peer that does not answer (time-out, broken stream, Kademlia refused) leaves the
        // table; a request that never left because our own queue was full says nothing of it.
        if (!received.response && received.response.error() != Errc::too_many_streams) {
            evict(peer);
        }
        auto it = outstanding_.find(received.id);
        if (it == outstanding_.end()) return;
        // Copied because the erase destroys the entry, which on_response still needs.
        const Outstanding out = it->second;
        outstanding_.erase(it);
        on_response(out, std::move(received.response));
    }
}

// Does all the work that depends on time. Bootstrap comes before the queries are driven, so
// lookups started here send their first requests in the same tick.
void Behaviour::tick(Clock::time_point now) {
    for (auto& r : table_.apply_pending(now)) {
        const Entry* entry = table_.find(r.inserted);
        outbox_.emit(RoutingUpdated{r.inserted, true,
                                    entry ? entry->addresses : std::vector<Multiaddr>{}, r.bucket,
                                    r.evicted});
    }
    if (next_bootstrap_ && now >= *next_bootstrap_) {
        // Bucket refreshes are Bootstrap queries as well, so a new round waits until the whole
        // previous one is over. The next time is set even when this round is skipped.
        const bool running = std::any_of(queries_.begin(), queries_.end(), [](const auto& kv) {
            return kv.second.kind == QueryKind::Bootstrap;
        });
        if (!running && table_.size() > 0) {
            bootstrap();
            refresh_buckets(now);
        }
        // The interval can be dereferenced because next_bootstrap_ is first set only when one is
        // configured.
        next_bootstrap_ = now + *config_.periodic_bootstrap_interval;
    }
    run_checks(now);
    // The ids are collected first because drive may finish a query and erase it from the map,
    // which would invalidate an iterator over it.
    std::vector<QueryId> ids;
    for (const auto& [id, q] : queries_) ids.push_back(id);
    for (QueryId id : ids) {
        auto it = queries_.find(id);
        if (it != queries_.end()) drive(id, it->second, now);
    }
    if (now >= next_cleanup_) {
        store_.remove_expired(now);
        next_cleanup_ = now + cleanup_interval;
    }
}

// Random-key lookups in the buckets from our closest neighbour's outwards that saw no lookup
// within the bootstrap interval; unreachable entries get another check.
void Behaviour::refresh_buckets(Clock::time_point now) {
    const auto closest = table_.closest_bucket();
    if (!closest) return;
    const auto interval = *config_.periodic_bootstrap_interval;
    std::array<bool, RoutingTable::bucket_count> wanted{};
    std::size_t missing = 0;
    for (unsigned b = *closest; b < RoutingTable::bucket_count; ++b) {
        // A default time point means the bucket has had no lookup yet, so it is wanted. With an
        // interval of 5 minutes, a lookup 2 minutes ago excludes the bucket and one 6 minutes ago
        // does not.
        if (last_lookup_[b] != Clock::time_point{} && now - last_lookup_[b] < interval) continue;
        wanted[b] = true;
        ++missing;
    }
    static thread_local std::mt19937_64 random{std::random_device{}()};
    std::size_t started = 0;
    // A hash cannot be aimed at a bucket, so random keys are tried until they fall into wanted
    // ones. Half of them land in bucket 255; bucket 243 gets a share of 2^-13, about one key in
    // 8192 tries. Nearer buckets are mostly missed, and the try limit ends the loop.
    for (std::size_t i = 0; i < refresh_key_tries && missing > 0; ++i) {
        if (started >= config_.max_bucket_refreshes) break;
        Bytes key = random_peer_key(random);
        const auto b = table_.local_key().distance(Key::from_bytes(key)).bucket_index();
        if (!b || !wanted[*b]) continue;
        // One lookup per bucket and round: further keys that fall into this bucket are passed
        // over.
        wanted[*b] = false;
        --missing;
        ++started;
        start_query(QueryKind::Bootstrap, std::move(key), {});
    }
    const auto unreachable = [](const Entry& e) { return !e.reachable && !e.connected; };
    // Asking for as many entries as the table holds gives every match. schedule_check leaves the
    // table alone, so the entry pointers stay valid throughout the loop.
    for (const Entry* e : table_.closest(table_.local_key(), table_.size(), unreachable)) {
        schedule_check(e->peer, now);
    }
}

std::optional<Behaviour::Out> Behaviour::poll(PollContext& cx) {
    // The tick runs before the outbox is read, so whatever it produces can leave with this very
    // call.
    tick(cx.now);
    if (auto out = outbox_.pop()) return out;
    // The timer is set only when the outbox is empty and something depends on time, so an idle
    // node is not woken. Expired store entries are not a reason to wake; they go with the first
    // poll after next_cleanup_.
    const bool timed_work =
        !queries_.empty() || next_bootstrap_ || table_.has_pending() || !checks_.empty();
    if (timed_work) timer_.schedule(cx, tick_interval);
    return std::nullopt;
}

}  // namespace p2p::kad
