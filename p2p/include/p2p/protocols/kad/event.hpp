// What the Kademlia behaviour reports to the program. Each event has a diagnostic text
// (to_string) naming its kind and fields, for example
//   RoutingUpdated { peer: 12D3…, is_new_peer: true, addresses: [/ip4/…], bucket: 254,
//                    old_peer: None }
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/protocols/kad/record.hpp"
#include "p2p/protocols/kad/record_store.hpp"
#include "p2p/protocols/kad/wire.hpp"

namespace p2p::kad {

// Client: we send requests but answer none and do not offer the protocol. Server: we answer.
enum class Mode { Client, Server };

struct QueryId {
    std::uint64_t value = 0;
    friend auto operator<=>(const QueryId&, const QueryId&) = default;
};

// A peer entered the routing table, or a known one gained an address.
struct RoutingUpdated {
    PeerId peer;
    bool is_new_peer = false;
    std::vector<Multiaddr> addresses;  // all the table now holds for the peer
    unsigned bucket = 0;               // distances [2^bucket, 2^(bucket+1)) from us
    std::optional<PeerId> old_peer;    // the disconnected entry it replaced
};

// A peer that speaks Kademlia with us but whose listen address we do not know, so it cannot
// enter the routing table (until identify or a caller names an address through add_address).
struct UnroutablePeer {
    PeerId peer;
};

// A peer with a known address that could not enter the table: its bucket is full of connected
// peers and the bucket's pending slot is taken.
struct RoutablePeer {
    PeerId peer;
    Multiaddr address;
};

// A peer that waits in its full bucket's pending slot; it takes the place of the bucket's
// longest-disconnected entry when that one has not reconnected within the pending timeout.
struct PendingRoutablePeer {
    PeerId peer;
    Multiaddr address;
};

// A request we answered (server mode).
struct InboundRequest {
    PeerId source;
    MessageType type = MessageType::Ping;
    Bytes key;
    std::size_t num_closer_peers = 0;       // in our answer
    std::size_t num_provider_peers = 0;     // in our answer
    bool record_found = false;              // GET_VALUE: we had the record
    std::optional<StoreError> store_error;  // PUT_VALUE / ADD_PROVIDER refused by the store
};

enum class QueryKind {
    Bootstrap,
    GetClosestPeers,
    GetRecord,
    PutRecord,
    StartProviding,
    GetProviders
};
enum class QueryError { Timeout, NotFound, QuorumFailed };

const char* to_string(QueryKind kind);
const char* to_string(QueryError error);

struct QueryResult {
    QueryKind kind = QueryKind::GetClosestPeers;
    Bytes key;
    // Closest peers found; the peers that stored the record or provider (PutRecord,
    // StartProviding); the providers found (GetProviders).
    std::vector<PeerId> peers;
    std::optional<Record> record;  // GetRecord: the record found
    std::optional<QueryError> error;
    // GetClosestPeers, GetProviders: the addresses that the answers (or our own table and
    // store) named for the peers in `peers`, so the program can dial them after the query.
    std::map<PeerId, std::vector<Multiaddr>> addresses;
};

struct QueryStats {
    std::uint32_t requests = 0;
    std::uint32_t successes = 0;
    std::uint32_t failures = 0;
    std::chrono::milliseconds duration{0};
};

// A query we started has finished (every query reports once, with last = true).
struct OutboundQueryProgressed {
    QueryId id;
    QueryResult result;
    QueryStats stats;
    bool last = true;
};

struct ModeChanged {
    Mode new_mode = Mode::Client;
};

using Event = std::variant<RoutingUpdated, InboundRequest, OutboundQueryProgressed, UnroutablePeer,
                           RoutablePeer, PendingRoutablePeer, ModeChanged>;

const char* to_string(Mode mode);
std::string to_string(QueryId id);
std::string to_string(const Event& event);

}  // namespace p2p::kad
